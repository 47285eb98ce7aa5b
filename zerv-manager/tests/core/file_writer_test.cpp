// The one writer of every file the manager saves, on real files: a writing
// process killed at each step, a full disk (injected with strace, or a step
// made to fail), a file moved aside, and what the next write cleans up.

#include "test_world.h"
#include "file_reader.h"
#include "file_writer.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
    bool ownerOnly;  // a secret, or a file that names code the program runs
};
const Kind kKinds[] = {
    {"backup", "device.zbk", "old backup image", true},
    {"signature", "contract.pdf.p7s", "old signature", false},
    {"csr", "request.csr", "-----BEGIN CERTIFICATE REQUEST-----\nold\n", false},
    {"public-key", "public.pem", "-----BEGIN PUBLIC KEY-----\nold\n", false},
    {"daemon-key", "daemon.pem", "-----BEGIN RSA PRIVATE KEY-----\nold\n", true},
    {"settings", "zerv_manager.json", "{\"updatechk\":false}", true},
    {"provider-config", "zervconfig.json", "{\n    \"logging\": {\"enabled\": false}\n}\n", true},
};

mode_t ModeOf(const fs::path& file)
{
    struct stat st = {};
    EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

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

// A file kept with the user's other files (a settings file among the
// dotfiles, a backup on a USB disk) and named through a link: each kind,
// through its own save, writes the file the link names, and the link stays.
TEST_F(FileWriterTest, EveryKindSavedThroughALinkKeepsTheLinkAndWritesTheFileItNames)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        fs::path home = m_dir / kind.name / "home", dotfiles = m_dir / kind.name / "dotfiles",
                 usb = m_dir / kind.name / "usb";
        for (const fs::path& folder : {home, dotfiles, usb})
            fs::create_directories(folder);
        fs::path target = usb / kind.file;
        std::ofstream(target, std::ios::binary) << kind.old;
        fs::permissions(target, fs::perms(0644));
        // A relative link to a link that names the file by its full path.
        fs::create_symlink(target, dotfiles / kind.file);
        fs::path link = home / kind.file, named = fs::path("..") / "dotfiles" / kind.file;
        fs::create_symlink(named, link);

        CommandResult saved = RunProgram(Helper(kind, link));
        ASSERT_EQ(saved.status, 0) << saved.output;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), named);
        EXPECT_TRUE(fs::is_symlink(dotfiles / kind.file));
        std::string written = zerv_test::ReadFile(target);
        EXPECT_NE(written.find(std::string(1000, 'n')), std::string::npos) << "the new content is in the file named";
        EXPECT_EQ(ModeOf(target), kind.ownerOnly ? 0600u : 0644u);
        EXPECT_EQ(Names(home), std::set<std::string>{kind.file});
        EXPECT_EQ(Names(dotfiles), std::set<std::string>{kind.file});
        EXPECT_EQ(Names(usb), std::set<std::string>{kind.file}) << "no temporary file is left";
    }
}

// What is in the target's place and must stay there: what lstat shows of it.
struct Entry {
    mode_t type;
    dev_t device;  // of a device node
    ino_t inode;
};
Entry EntryAt(const fs::path& path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {static_cast<mode_t>(st.st_mode & S_IFMT), st.st_rdev, st.st_ino};
}

// A listening socket at path (closed at once: the name stays).
void MakeSocket(const fs::path& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    close(fd);
}

// Every save aimed at a FIFO, a device node or a socket, or at a link to one
// of them, is refused with its reason before anything is made, and leaves
// the thing in the target's place as it was.
TEST_F(FileWriterTest, EveryKindRefusesWhatIsNotAFileAndLeavesItInPlace)
{
    struct Target {
        const char* what;
        const char* reason;
    };
    const Target targets[] = {{"fifo", "a pipe (FIFO), not a file."},
                              {"device", "a device, not a file."},
                              {"socket", "a socket, not a file."}};
    for (const Kind& kind : kKinds) {
        for (const Target& t : targets) {
            for (bool throughLink : {false, true}) {
                SCOPED_TRACE(std::string(kind.name) + " over " + (throughLink ? "a link to " : "") + t.what);
                fs::path folder = m_dir / kind.name / (std::string(t.what) + (throughLink ? "-link" : ""));
                fs::create_directories(folder);
                fs::path thing = folder / kind.file;
                if (std::string(t.what) == "fifo")
                    ASSERT_EQ(mkfifo(thing.c_str(), 0600), 0);
                else if (std::string(t.what) == "socket")
                    MakeSocket(thing);
                else
                    thing = "/dev/null";  // a user makes no device node; a link to this one shows the fault
                fs::path target = thing;
                if (throughLink) {
                    target = folder / (std::string("link-") + kind.file);
                    fs::create_symlink(thing, target);
                }
                const Entry before = EntryAt(thing);
                const std::set<std::string> names = Names(folder);

                CommandResult saved = RunProgram(Helper(kind, target));
                EXPECT_EQ(saved.status, 1) << saved.output;
                EXPECT_NE(saved.output.find(target.string()), std::string::npos) << saved.output;
                EXPECT_NE(saved.output.find(t.reason), std::string::npos) << saved.output;
                const Entry after = EntryAt(thing);
                EXPECT_EQ(after.type, before.type);
                EXPECT_EQ(after.inode, before.inode);
                EXPECT_EQ(after.device, before.device);
                EXPECT_EQ(Names(folder), names) << "nothing made, nothing moved aside";
                if (throughLink) {
                    EXPECT_EQ(fs::read_symlink(target), thing);
                }
            }
        }
    }
}

// The mode of the temporary file at each part written, to show that the
// content is never readable by more than the finished file allows.
std::vector<mode_t> g_modesWhileWritten;
int RecordTemporaryModes(FileWriteStep step, const std::string& target)
{
    if (step != FileWriteStep::kWrotePart)
        return 0;
    fs::path folder = fs::path(target).parent_path();
    for (const auto& entry : fs::directory_iterator(folder))
        if (IsTemporary(entry.path().filename().string()))
            g_modesWhileWritten.push_back(ModeOf(entry.path()));
    return 0;
}

TEST_F(FileWriterTest, AReplacedFileKeepsItsModeAndASecretIsNeverLooserThanOwnerOnly)
{
    struct Case {
        const char* what;
        FileAccess access;
        int old;  // the mode of the file in place; -1: there is none
        mode_t expected;
    };
    const Case cases[] = {
        {"an enveloping signature over an owner-only file", FileAccess::kShared, 0600, 0600},
        {"a request over a file its group may read", FileAccess::kShared, 0640, 0640},
        {"a public key over a read-only file", FileAccess::kShared, 0444, 0444},
        {"a new public key", FileAccess::kShared, -1, 0644},
        {"a backup over a file all may read", FileAccess::kOwnerOnly, 0644, 0600},
        {"a key over an owner-only read-only file", FileAccess::kOwnerOnly, 0400, 0400},
        {"a new backup", FileAccess::kOwnerOnly, -1, 0600},
    };
    mode_t umaskBefore = umask(022);
    SetFileWriteHook(RecordTemporaryModes);
    const std::string content(200 * 1024, 'c');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path target = m_dir / "file";
        fs::remove(target);
        if (c.old >= 0) {
            std::ofstream(target) << "old";
            ASSERT_EQ(chmod(target.c_str(), static_cast<mode_t>(c.old)), 0);
        }
        g_modesWhileWritten.clear();
        std::string why;
        ASSERT_TRUE(WriteFileAtomically(target.string(), content.data(), content.size(), c.access, why)) << why;
        EXPECT_EQ(ModeOf(target), c.expected);
        EXPECT_EQ(zerv_test::ReadFile(target), content);
        ASSERT_FALSE(g_modesWhileWritten.empty());
        for (mode_t mode : g_modesWhileWritten)
            EXPECT_EQ(mode, c.expected) << "the temporary file while it was written";
    }
    SetFileWriteHook(nullptr);
    umask(umaskBefore);
}

// A file shared with a group (a daemon's key its service reads) keeps that
// group when it is replaced, though the new file is made with the writer's
// own group.
TEST_F(FileWriterTest, AReplacedFileKeepsItsGroup)
{
    gid_t other = static_cast<gid_t>(-1);
    if (geteuid() == 0) {
        other = getegid() == 1 ? 2 : 1;  // root may give any group ("daemon")
    } else {
        std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
        int n = getgroups(static_cast<int>(groups.size()), groups.data());
        for (int i = 0; i < n; ++i)
            if (groups[static_cast<size_t>(i)] != getegid())
                other = groups[static_cast<size_t>(i)];
    }
    if (other == static_cast<gid_t>(-1))
        GTEST_SKIP() << "the user is in no group but its own";
    for (FileAccess access : {FileAccess::kShared, FileAccess::kOwnerOnly}) {
        fs::path target = m_dir / (access == FileAccess::kShared ? "shared.pem" : "daemon.pem");
        std::ofstream(target) << "old";
        ASSERT_EQ(chown(target.c_str(), static_cast<uid_t>(-1), other), 0) << std::strerror(errno);
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        std::string why;
        ASSERT_TRUE(WriteFileAtomically(target.string(), "new", 3, access, why)) << why;
        struct stat st = {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(zerv_test::ReadFile(target), "new");
        EXPECT_EQ(st.st_gid, other) << target;
        EXPECT_EQ(st.st_mode & 0777, access == FileAccess::kShared ? 0640u : 0600u) << target;
    }
}

TEST_F(FileWriterTest, ALinkToNothingBackToItselfOrTooLongIsRefusedWithItsReason)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // name, what it names
        std::string reason;                                      // after "Cannot write DIR/saved.p7m: "
    };
    // saved.p7m and then links link1.p7m ... link44.p7m, the last naming
    // last: a chain of 45 links, more than the system follows (40).
    auto chain = [](const std::string& last) {
        std::vector<std::pair<std::string, std::string>> links{{"saved.p7m", "link1.p7m"}};
        for (int i = 1; i < 45; ++i)
            links.push_back(
                {"link" + std::to_string(i) + ".p7m", i == 44 ? last : "link" + std::to_string(i + 1) + ".p7m"});
        return links;
    };
    const Case cases[] = {
        {"dangling", {{"saved.p7m", "usb/gone.p7m"}}, "it is a link to usb/gone.p7m, which does not exist."},
        {"to itself", {{"saved.p7m", "saved.p7m"}}, "it is a link that leads back to itself"},
        {"through another link back to itself",
         {{"saved.p7m", "other.p7m"}, {"other.p7m", "saved.p7m"}},
         "it is a link that leads back to itself"},
        {"a chain of 45 links, no loop", chain("usb/end.p7m"),
         "it is the start of a chain of links longer than the system follows"},
        {"a loop of 45 links", chain("saved.p7m"), "it is a link that leads back to itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "usb");
        for (const auto& [name, named] : c.links)
            fs::create_symlink(named, m_dir / name);
        const std::set<std::string> before = Names(m_dir);
        std::string why;
        fs::path link = m_dir / "saved.p7m";
        EXPECT_FALSE(WriteFileAtomically(link.string(), "signed", 6, FileAccess::kShared, why));
        EXPECT_EQ(why.rfind("Cannot write " + link.string() + ": " + c.reason, 0), 0u) << why;
        EXPECT_EQ(Names(m_dir), before) << "nothing made, nothing replaced";
        EXPECT_TRUE(fs::is_empty(m_dir / "usb"));
        EXPECT_EQ(fs::read_symlink(link), c.links.front().second);
    }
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
