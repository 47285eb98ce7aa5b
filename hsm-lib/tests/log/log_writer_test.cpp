// The log target and the file and console writer, without the provider.

#include "log_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A file name of its own in the temporary folder, removed afterwards.
class TempFile {
public:
    // mkstemp fills in the XXXXXX with a unique suffix and creates the file. Only the name is
    // needed, so the descriptor is closed right away and the writer opens the path itself.
    TempFile()
    {
        char name[] = "/tmp/zerv-log-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        m_path = name;
    }
    // Removing the file in the destructor also cleans up when an ASSERT ends the test early.
    ~TempFile() { std::remove(m_path.c_str()); }
    const std::string& path() const { return m_path; }
    std::vector<std::string> lines() const
    {
        std::ifstream in(m_path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

private:
    std::string m_path;
};

// Records every (level, text) pair handed to log, so tests can inspect what the ILogTarget base's
// logf produced without any file or console.
class Collect : public ostra::ILogTarget {
public:
    void log(int level, const std::string& text) override { entries.emplace_back(level, text); }
    std::vector<std::pair<int, std::string>> entries;
};

// A nullptr name marks a case the DEBUG level must filter out (only LOG_TRACE). Level 45 passes
// but has no name, so its expected name is empty.
TEST(LogWriter, LinesFromTheLevelUpWithTheirNames)
{
    TempFile file;
    ostra::CLogWriter writer;
    writer.setLevel(ostra::LOG_DEBUG);
    writer.openFile(file.path());
    const std::vector<std::pair<int, const char*>> cases = {
        {ostra::LOG_TRACE, nullptr}, {ostra::LOG_DEBUG, "DEBUG"}, {ostra::LOG_INFO, "INFO"},
        {ostra::LOG_WARN, "WARN"},   {ostra::LOG_ERROR, "ERROR"}, {45, ""},
    };
    for (const auto& c : cases)
        writer.log(c.first, "text " + std::to_string(c.first));

    auto lines = file.lines();
    // One line fewer than cases: the LOG_TRACE line is filtered.
    ASSERT_EQ(lines.size(), cases.size() - 1);
    const std::regex format(R"(^\d+\.\d\d t:(\d+) ([A-Z]*) : (.*)$)");
    size_t i = 0;
    // Skipping the filtered case keeps i in step with the file lines, which appear in the order
    // the cases were logged.
    for (const auto& c : cases) {
        if (!c.second)
            continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, format)) << lines[i];
        EXPECT_EQ(m[2], c.second);
        EXPECT_EQ(m[3], "text " + std::to_string(c.first));
        ++i;
    }
}

TEST(LogWriter, FileIsAppendedToAndConsoleGetsTheSameLine)
{
    TempFile file;
    {
        // The temporary stream is destroyed at the end of the statement, and the block keeps it
        // apart from the writer. "earlier" is therefore on disk before openFile, so the test shows
        // that the writer appends.
        std::ofstream(file.path()) << "earlier\n";
    }
    ostra::CLogWriter writer;
    writer.openFile(file.path());
    writer.setConsole(true);
    testing::internal::CaptureStdout();
    writer.log(ostra::LOG_ERROR, "both");
    std::string console = testing::internal::GetCapturedStdout();
    auto lines = file.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_EQ(console, lines[1] + "\n");
}

// Four threads write 200 lines each, giving 800 lines. Every line must contain the whole
// 100-character payload, which fails if writes from different threads interleave within a line.
TEST(LogWriter, LinesFromSeveralThreadsStayWhole)
{
    TempFile file;
    ostra::CLogWriter writer;
    writer.openFile(file.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&writer] {
            for (int i = 0; i < 200; ++i)
                writer.log(ostra::LOG_ERROR, std::string(100, 'x'));
        });
    for (auto& thread : threads)
        thread.join();
    auto lines = file.lines();
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines)
        ASSERT_NE(line.find(" ERROR : " + std::string(100, 'x')), std::string::npos) << line;
}

// logf formats into a 2048-byte buffer. A 2047-character result is delivered as is, while a
// 2048-character result becomes an LOG_ERROR entry with a fixed message. An empty result is
// reported the same way.
TEST(LogTarget, FormattedTextAndItsBufferBoundary)
{
    Collect target;
    target.logf(ostra::LOG_INFO, "%s-%d", "a", 7);
    target.logf(ostra::LOG_INFO, "%s", std::string(2047, 'y').c_str());
    target.logf(ostra::LOG_INFO, "%s", std::string(2048, 'y').c_str());
    target.logf(ostra::LOG_INFO, "%s", "");
    ASSERT_EQ(target.entries.size(), 4u);
    EXPECT_EQ(target.entries[0], std::make_pair(int(ostra::LOG_INFO), std::string("a-7")));
    EXPECT_EQ(target.entries[1].second.size(), 2047u);
    for (size_t i : {2u, 3u})
        EXPECT_EQ(target.entries[i], std::make_pair(int(ostra::LOG_ERROR), std::string("log printbuf too small.")));
}

// OrSilent passes a real target through unchanged. For nullptr it returns a non-null target that
// writes nothing to stdout or stderr, so callers can log without checking for null.
TEST(LogTarget, NullMeansSilence)
{
    Collect target;
    EXPECT_EQ(ostra::OrSilent(&target), &target);
    ostra::ILogTarget* silent = ostra::OrSilent(nullptr);
    ASSERT_NE(silent, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    silent->log(ostra::LOG_ERROR, "dropped");
    silent->logf(ostra::LOG_ERROR, "%s", "dropped");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
