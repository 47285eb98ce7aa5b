// The one writer of every file the manager saves, on real files: a writing
// process killed at each step, a full disk (injected with strace, or a step
// made to fail), a file moved aside, and what the next write cleans up.

#include "test_world.h"
#include "file_reader.h"
#include "file_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

bool IsTemporary(const std::string& name) { return name.find(".zerv-partial-") != std::string::npos; }

using zerv_test::CommandResult;
using zerv_test::RunProgram;

class FileWriterTest : public ::testing::Test {
protected:
    void SetUp() override { m_dir = zerv_test::MakeTempDir("zerv-writer-test-"); }
    void TearDown() override
    {
        SetFileWriteHook(nullptr);
        fs::remove_all(m_dir);
    }
    fs::path m_dir;
};

// Every kind of file the manager writes, each through its own save path, with
// an old file that must survive (valid for the settings' readers).
struct Kind {
    const char* name;
    const char* file;
    const char* old;
};
const Kind kKinds[] = {
    {"backup", "device.zbk", "old backup image"},
    {"signature", "contract.pdf.p7s", "old signature"},
    {"csr", "request.csr", "-----BEGIN CERTIFICATE REQUEST-----\nold\n"},
    {"public-key", "public.pem", "-----BEGIN PUBLIC KEY-----\nold\n"},
    {"daemon-key", "daemon.pem", "-----BEGIN RSA PRIVATE KEY-----\nold\n"},
    {"settings", "zerv_manager.json", "{\"updatechk\":false}"},
    {"provider-config", "zervconfig.json", "{\n    \"logging\": {\"enabled\": false}\n}\n"},
};

// The helper's command line, the step to be killed at last when there is one.
std::vector<std::string> Helper(const Kind& kind, const fs::path& target, const char* step = nullptr)
{
    std::vector<std::string> command = {ZERV_FILE_WRITE_HELPER, kind.name, target.string()};
    if (step != nullptr)
        command.push_back(step);
    return command;
}

TEST_F(FileWriterTest, AWriteKilledAtAnyStepLeavesTheOldFileWholeAndTheNextWriteCleansUp)
{
    for (const Kind& kind : kKinds) {
        for (const char* step : {"created", "part", "rename"}) {
            SCOPED_TRACE(std::string(kind.name) + " killed at " + step);
            fs::path folder = m_dir / (std::string(kind.name) + "-" + step);
            fs::create_directories(folder);
            fs::path target = folder / kind.file;
            std::ofstream(target, std::ios::binary) << kind.old;

            CommandResult killed = RunProgram(Helper(kind, target, step));
            ASSERT_EQ(killed.signal, SIGKILL) << "exit " << killed.status << ": " << killed.output;
            EXPECT_EQ(zerv_test::ReadFile(target), kind.old);
            std::set<std::string> left = Names(folder);
            EXPECT_EQ(left.size(), 2u) << "the killed write's temporary file is there";
            for (const std::string& name : left)
                EXPECT_TRUE(name == kind.file || IsTemporary(name)) << name;

            CommandResult next = RunProgram(Helper(kind, target));
            EXPECT_EQ(next.status, 0) << next.output;
            EXPECT_EQ(Names(folder), std::set<std::string>{kind.file}) << "the next write removed it";
            std::string written = zerv_test::ReadFile(target);
            EXPECT_NE(written, kind.old);
            EXPECT_NE(written.find(std::string(1000, 'n')), std::string::npos) << "the new content, whole";
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define ZERV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZERV_ADDRESS_SANITIZER 1
#endif
#endif

// The disk fills at the first write: strace makes that write fail with
// ENOSPC, as a full file system does.
TEST_F(FileWriterTest, AFullDiskLeavesTheOldFileWholeAndSaysWhy)
{
    if (RunProgram({"strace", "-V"}).status != 0)
        GTEST_SKIP() << "strace is not installed";
#ifdef ZERV_ADDRESS_SANITIZER
    // The sanitizer runtime probes memory with writes of its own and stops
    // when one fails otherwise than it expects; strace cannot tell those
    // writes from the helper's. The normal build runs this test.
    GTEST_SKIP() << "an injected write error would hit the sanitizer runtime's own writes";
#endif
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        fs::path folder = m_dir / kind.name;
        fs::create_directories(folder);
        fs::path target = folder / kind.file;
        std::ofstream(target, std::ios::binary) << kind.old;
        std::vector<std::string> command = {
            "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:error=ENOSPC:when=1"};
        for (const std::string& word : Helper(kind, target))
            command.push_back(word);
        CommandResult full = RunProgram(command);
        EXPECT_EQ(full.status, 1) << full.output;
        EXPECT_NE(full.output.find("No space left on device"), std::string::npos) << full.output;
        EXPECT_NE(full.output.find(target.string()), std::string::npos) << "the file is named: " << full.output;
        EXPECT_EQ(zerv_test::ReadFile(target), kind.old);
        EXPECT_EQ(Names(folder), std::set<std::string>{kind.file});
    }
}

// The same in this process: each step made to fail, the reason given.
int g_failStep = -1;
int g_failError = 0;
int FailStep(FileWriteStep step, const std::string&) { return static_cast<int>(step) == g_failStep ? g_failError : 0; }

TEST_F(FileWriterTest, AFailingStepIsReportedWithItsReason)
{
    struct Case {
        FileWriteStep step;
        int error;
        const char* reason;
    };
    const Case cases[] = {
        {FileWriteStep::kCreated, EACCES, "Cannot create a file in "},
        {FileWriteStep::kWrotePart, ENOSPC, "Cannot write "},
        {FileWriteStep::kBeforeRename, EIO, "Cannot replace "},
    };
    fs::path target = m_dir / "file.pem";
    SetFileWriteHook(FailStep);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::ofstream(target) << "old";
        g_failStep = static_cast<int>(c.step);
        g_failError = c.error;
        std::string why;
        std::string content(100 * 1024, 'x');
        EXPECT_FALSE(WriteFileAtomically(target.string(), content.data(), content.size(), FileAccess::kShared, why));
        EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
        EXPECT_NE(why.find(std::string(": ") + std::strerror(c.error)), std::string::npos) << why;
        EXPECT_EQ(zerv_test::ReadFile(target), "old");
        EXPECT_EQ(Names(m_dir), std::set<std::string>{"file.pem"});
    }
    SetFileWriteHook(nullptr);
    std::string why;
    ASSERT_TRUE(WriteFileAtomically(target.string(), "new", 3, FileAccess::kOwnerOnly, why)) << why;
    EXPECT_EQ(zerv_test::ReadFile(target), "new");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A folder in the target's place is not replaced.
    EXPECT_FALSE(WriteFileAtomically(m_dir.string(), "x", 1, FileAccess::kShared, why));
}

// Only temporary files of writes that can no longer finish are removed.
TEST_F(FileWriterTest, OnlyAbandonedTemporaryFilesAreRemoved)
{
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    auto name = [](pid_t pid) { return ".a.zbk.zerv-partial-" + std::to_string(pid) + "-Ab12Cd"; };
    const std::vector<std::string> files = {name(ended),
                                            name(getpid()),
                                            name(getppid()),
                                            "a.zbk",
                                            ".a.zbk.zerv-partial-x-Ab12Cd",
                                            "b.zerv-partial-1-Ab12Cd"};
    for (const std::string& file : files)
        std::ofstream(m_dir / file) << "x";
    EXPECT_EQ(RemoveAbandonedTemporaryFiles(m_dir.string()), 2);
    EXPECT_EQ(Names(m_dir), (std::set<std::string>{name(getppid()), "a.zbk", ".a.zbk.zerv-partial-x-Ab12Cd",
                                                   "b.zerv-partial-1-Ab12Cd"}))
        << "a running process's write, the user's files and names that only look alike stay";
}

TEST_F(FileWriterTest, FilesMovedAsideNeverReplaceAnEarlierCopy)
{
    fs::path file = m_dir / "zerv_manager.json";
    for (const char* text : {"first", "second", "third"}) {
        std::ofstream(file) << text;
        std::string aside, why;
        ASSERT_TRUE(MoveFileAside(file.string(), aside, why)) << why;
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(zerv_test::ReadFile(aside), text);
    }
    EXPECT_EQ(zerv_test::ReadFile(m_dir / "zerv_manager.json.bad"), "first");
    EXPECT_EQ(zerv_test::ReadFile(m_dir / "zerv_manager.json.bad.1"), "second");
    EXPECT_EQ(zerv_test::ReadFile(m_dir / "zerv_manager.json.bad.2"), "third");
}

}  // namespace
