// The provider log: line format, level filter, console and append-mode file,
// and the formatting buffer's boundary.

#include "context.h"
#include "work_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

using zerv_test::WorkDir;

// Three lines are expected: the "New Instance" debug line the context writes when it is created,
// then "information" and "between levels". The line at level 5 is dropped because it falls below
// the level TraceLogConfig sets.
TEST(ProviderLog, LineFormatAndLevelNames)
{
    WorkDir dir(zerv_test::TraceLogConfig());
    CContext* context = CContext::GetInstance();
    context->log(ostra::LOG_INFO, "information");
    context->log(15, "between levels");
    context->log(5, "below the level");
    auto lines = dir.lines("provider.log");
    ASSERT_EQ(lines.size(), 3u);
    const std::regex line(R"(^(\d+)\.(\d\d) t:(\d+) ([A-Z]*) : (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
    // Field 1 is whole seconds since the context was created and field 2 its two-digit fraction. A
    // test that starts logging at once therefore sees 0.
    EXPECT_EQ(m[1], "0");  // seconds since the context was created
    EXPECT_EQ(m[4], "DEBUG");
    EXPECT_EQ(m[5], "New Instance");
    ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
    EXPECT_EQ(m[4], "INFO");
    // Field 3 is the kernel thread id of the thread that logged, not a library-assigned counter.
    EXPECT_EQ(std::stol(m[3]), static_cast<long>(gettid()));
    // A level between two named levels (15) still passes the filter but gets an empty name, which
    // leaves two spaces before the colon.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(^\d+\.\d\d t:\d+  : between levels$)"))) << lines[2];
}

// With no "loglevel" in the config, only LOG_ERROR passes. The loop's levels 10 to 40 are all
// dropped, and so is the "New Instance" debug line, so the file holds exactly one line.
TEST(ProviderLog, DefaultLevelWritesOnlyErrors)
{
    WorkDir dir(R"({"logging": {"logfile": "provider.log"}})");
    CContext* context = CContext::GetInstance();
    for (int level : {10, 20, 30, 40})
        context->log(level, "quiet");
    context->log(ostra::LOG_ERROR, "loud");
    auto lines = dir.lines("provider.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR : loud"), std::string::npos);
}

// "enabled": false wins over a level of 10, a log file and the console together, so not even an
// error reaches either output.
TEST(ProviderLog, DisabledWritesNotEvenErrors)
{
    WorkDir dir(R"({"logging": {"enabled": false, "loglevel": 10, "logfile": "provider.log", "logconsole": true}})");
    testing::internal::CaptureStdout();
    CContext::GetInstance()->log(ostra::LOG_ERROR, "must not appear");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(dir.lines("provider.log").empty());
}

// The log file is created before the config is written. The test then checks that opening it for
// logging appends rather than truncates, and that the console receives exactly the line written to
// the file.
TEST(ProviderLog, FileIsAppendedAndConsoleGetsTheSameLine)
{
    WorkDir dir("");
    std::ofstream(dir.file("provider.log")) << "earlier run\n";
    std::ofstream(dir.file("zervconfig.json"))
        << R"({"logging": {"loglevel": 40, "logfile": "provider.log", "logconsole": true}})";
    testing::internal::CaptureStdout();
    CContext::GetInstance()->log(ostra::LOG_WARN, "both places");
    std::string console = testing::internal::GetCapturedStdout();
    auto lines = dir.lines("provider.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_EQ(console, lines[1] + "\n");
}

// The formatting buffer is 2048 bytes including the terminator, so 2047 characters fit and 2048 do
// not. An oversized result is replaced by an error line that carries none of the text. An empty
// formatted result is reported the same way.
TEST(ProviderLog, FormattingBufferBoundary)
{
    WorkDir dir(zerv_test::TraceLogConfig());
    CContext* context = CContext::GetInstance();
    const std::string fits(2047, 'a');
    const std::string tooLong(2048, 'b');
    context->logf(ostra::LOG_INFO, "%s", fits.c_str());
    context->logf(ostra::LOG_INFO, "%s", tooLong.c_str());
    context->logf(ostra::LOG_INFO, "%s", "");
    auto lines = dir.lines("provider.log");
    ASSERT_EQ(lines.size(), 4u);  // "New Instance" first
    EXPECT_NE(lines[1].find("INFO : " + fits), std::string::npos);
    EXPECT_NE(lines[2].find("ERROR : log printbuf too small."), std::string::npos);
    EXPECT_NE(lines[3].find("ERROR : log printbuf too small."), std::string::npos);
    EXPECT_EQ(lines[2].find("bbbb"), std::string::npos);
}

// A level without "logfile" or "logconsole" gives the log nowhere to write, so even an error
// produces no console output.
TEST(ProviderLog, NoOutputConfiguredHasNoEffect)
{
    WorkDir dir(R"({"logging": {"loglevel": 10}})");
    testing::internal::CaptureStdout();
    CContext::GetInstance()->log(ostra::LOG_ERROR, "nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
