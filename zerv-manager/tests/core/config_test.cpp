// The settings file and the manager's log file, on disk.

#include "file_writer.h"
#include "manager_config.h"
#include "manager_log.h"

#include "capture_log.h"
#include "test_world.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using zerv_test::ReadFile;

namespace {

namespace fs = std::filesystem;

// The writer's temporary file cannot be created (as in a folder the user may
// not write to).
int CannotCreate(FileWriteStep step, const std::string&) { return step == FileWriteStep::kCreated ? EACCES : 0; }

// Each test starts from an empty data folder made by CreateDataDirectory, so LoadConfig sees only
// what the test itself writes into m_file.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = fs::path(DataDirectory().ToStdString());
        // Removing the folder first means no settings file, moved-aside copy or temporary file
        // from earlier code is present when the test begins.
        fs::remove_all(m_folder);
        ASSERT_TRUE(CreateDataDirectory(m_folder.string()));
        m_file = m_folder / "zerv_manager.json";
    }
    // Restores normal writes after tests that install CannotCreate, also when such a test ends
    // early on a failed ASSERT.
    void TearDown() override { SetFileWriteHook(nullptr); }
    // Binary mode keeps the bytes exactly as given, so moved-aside copies can later be compared
    // byte for byte with this text.
    void Write(const std::string& text) { std::ofstream(m_file, std::ios::binary) << text; }
    fs::path m_folder, m_file;
};

TEST_F(SettingsTest, DataFolderIsTheUsersOwnOnly)
{
    // The folder lies directly under HOME and is named after the application name set at start-up,
    // with a leading dot.
    EXPECT_EQ(m_folder, fs::path(getenv("HOME")) / ".Ostrane Device Manager");
    struct stat st;
    ASSERT_EQ(stat(m_folder.c_str(), &st), 0);
    // Only the permission bits are compared: 0700 is read, write and search for the owner and
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // CreateDataDirectory must also return true when the folder is already there.
    EXPECT_TRUE(CreateDataDirectory(m_folder.string())) << "an existing folder is fine";
}

TEST_F(SettingsTest, FirstStartWritesTheDefaultsCompactlyWithSortedKeys)
{
    CConfig config;
    // With no file on disk LoadConfig keeps the defaults, and m_lastCheck is set to the time of
    // the load, so no update check is due right away.
    config.LoadConfig();
    EXPECT_TRUE(config.m_updateCheck);
    EXPECT_TRUE(config.m_pkcs11Lib.empty());
    EXPECT_FALSE(config.IsUpdateCheckDue()) << "the last check counts from now";
    // The flag is set by hand before saving, and a successful save clears it again.
    config.m_dirty = true;
    config.SaveConfig();
    EXPECT_FALSE(config.m_dirty);
    // The expected text shows keys in alphabetical order, no whitespace, an empty m_pkcs11Lib
    // stored as null, and lastCheck in local ISO form with seconds and no zone, e.g.
    // 2024-03-01T09:15:00.
    std::string expected = "{\"lastCheck\":\"" +
                           std::string(config.m_lastCheck.Format("%Y-%m-%dT%H:%M:%S").utf8_str()) +
                           "\",\"pkcs11_lib\":null,\"updateServer\":\"https://update.ostrane.com\","
                           "\"updateServerCA\":\"\",\"updatechk\":true}";
    EXPECT_EQ(ReadFile(m_file), expected);
    // The save writes a temporary file in the same folder before the settings file is replaced;
    // afterwards only the settings file may remain.
    for (const auto& entry : fs::directory_iterator(m_folder))
        EXPECT_EQ(entry.path().filename(), "zerv_manager.json") << "no temporary file is left";
}

TEST_F(SettingsTest, KeysTheProgramDoesNotReadSurviveASave)
{
    // The file mixes unknown keys ("foo", "z"), a number where a path string is expected, and
    // escaped non-ASCII characters.
    Write(
        "{\"foo\":[1,2],\"pkcs11_lib\":5,\"updatechk\":false,\"updateServer\":\"https://localhost:8443\","
        "\"updateServerCA\":\"/tmp/ca.pem\",\"lastCheck\":\"2024-03-01T09:15:00\",\"z\":{\"\\u00fc\":\"\\u20ac\"}}");
    CConfig config;
    config.LoadConfig();
    EXPECT_FALSE(config.m_updateCheck);
    // A pkcs11_lib value that is not a string leaves the field empty, and the save then writes the
    // new path over the number.
    EXPECT_TRUE(config.m_pkcs11Lib.empty()) << "a number is no path";
    EXPECT_EQ(config.m_updateServer, "https://localhost:8443");
    EXPECT_EQ(config.m_updateServerCA, "/tmp/ca.pem");
    config.m_pkcs11Lib = "/opt/p\xc3\xbc/lib.so";
    config.SaveConfig();
    EXPECT_EQ(ReadFile(m_file),
              "{\"foo\":[1,2],\"lastCheck\":\"2024-03-01T09:15:00\",\"pkcs11_lib\":\"/opt/p\xc3\xbc/lib.so\","
              "\"updateServer\":\"https://localhost:8443\",\"updateServerCA\":\"/tmp/ca.pem\",\"updatechk\":false,"
              "\"z\":{\"\xc3\xbc\":\"\xe2\x82\xac\"}}");
}

TEST_F(SettingsTest, OnlyABooleanFalseSwitchesTheCheckOff)
{
    // Each pair is the JSON value of updatechk and the expected m_updateCheck: only the literal
    // false turns the check off, while the string "false", 0 or null keep the default true.
    const std::pair<const char*, bool> cases[] = {
        {"false", false}, {"true", true}, {"\"false\"", true}, {"0", true}, {"null", true}};
    for (const auto& [value, on] : cases) {
        SCOPED_TRACE(value);
        Write(std::string("{\"updatechk\":") + value + "}");
        CConfig config;
        config.LoadConfig();
        EXPECT_EQ(config.m_updateCheck, on);
    }
}

TEST_F(SettingsTest, ACheckIsDueOnlyMoreThanAWeekLater)
{
    CConfig config;
    config.LoadConfig();
    // A fixed time makes the result independent of the clock.
    wxDateTime now(1, wxDateTime::Mar, 2024, 9, 15, 0);
    config.m_lastCheck = now - wxDateSpan::Week();
    // The check is due only when strictly more than seven days have passed: at exactly seven days
    // it is not due, one second earlier it is.
    EXPECT_FALSE(config.IsUpdateCheckDue(now)) << "exactly one week";
    config.m_lastCheck -= wxTimeSpan::Second();
    EXPECT_TRUE(config.IsUpdateCheckDue(now));
    // With the check switched off it is never due, however old m_lastCheck is.
    config.m_updateCheck = false;
    EXPECT_FALSE(config.IsUpdateCheckDue(now));
}

TEST_F(SettingsTest, UnreadableContentKeepsTheDefaults)
{
    // Each pair is the file text and the text expected in the log; a date with a trailing Z is
    // rejected like free text.
    const std::pair<const char*, const char*> cases[] = {
        {"{", "Failed to parse config"},
        {"{\"lastCheck\":\"yesterday\"}", "Failed to parse date"},
        {"{\"lastCheck\":\"2024-03-01T09:15:00Z\"}", "Failed to parse date"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        Write(text);
        CaptureLog log;
        CConfig config;
        config.LoadConfig();
        EXPECT_NE(log.text.find(message), std::string::npos) << log.text;
        // Whatever was unreadable, updatechk keeps its default.
        EXPECT_TRUE(config.m_updateCheck);
        config.SaveConfig();
        // The prefix test (rfind at position 0) shows the save wrote a complete object starting
        // with lastCheck, the first key in sorted order.
        EXPECT_EQ(ReadFile(m_file).rfind("{\"lastCheck\":", 0), 0u) << "rewritten whole";
    }
}

TEST_F(SettingsTest, ASaveThatCannotWriteLeavesTheOldFileWhole)
{
    // After the failed save this text must still be the file, byte for byte.
    const std::string old = "{\"pkcs11_lib\":\"/old/lib.so\",\"updatechk\":false}";
    Write(old);
    CConfig config;
    config.LoadConfig();
    config.m_pkcs11Lib = "/new/lib.so";
    config.m_dirty = true;
    // CannotCreate returns EACCES at the kCreated step, so the writer fails before the settings
    // file is touched; the EACCES text is what appears in the log and in m_failure.
    SetFileWriteHook(CannotCreate);
    {
        CaptureLog log;
        EXPECT_FALSE(config.SaveConfig()) << "the caller learns that nothing was written";
        EXPECT_NE(log.text.find("Failed to save config: Cannot create a file in " + m_folder.string() +
                                ": Permission denied."),
                  std::string::npos)
            << log.text;
        EXPECT_EQ(config.m_failure, "Cannot create a file in " + m_folder.string() + ": Permission denied.")
            << "the reason the window shows";
    }
    SetFileWriteHook(nullptr);
    EXPECT_EQ(ReadFile(m_file), old);
    // A failed save leaves m_dirty set, so the change is still pending for a later save.
    EXPECT_TRUE(config.m_dirty);
    // The settings file replaced by a folder: the save fails and nothing is left behind.
    fs::remove(m_file);
    // With a folder at the settings path the save cannot put its file there.
    fs::create_directory(m_file);
    EXPECT_FALSE(config.SaveConfig());
    EXPECT_TRUE(fs::is_directory(m_file));
    EXPECT_TRUE(config.m_dirty);
    // Only the folder with the settings file's name remains: the failed save removed its temporary
    // file.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 1);
}

// One unusable settings text, the text expected in the log, and whether the loader moves the file
// aside or uses it with one key falling back.
struct BrokenFileCase {
    const char* name;
    std::string text;
    const char* logged;  // the reason in the log
    bool movedAside;     // false: the file is used, the key falls back
};

TEST_F(SettingsTest, AnUnusableFileIsMovedAsideWholeAndTheProgramGoesOnWithDefaults)
{
    // The string value alone is 2 MiB, so the file is rejected on size although its JSON is valid.
    std::string big = "{\"foo\":\"" + std::string(2 * 1024 * 1024, 'x') + "\",\"updatechk\":false}";
    // Valid JSON well under the size cap, whose copy would recurse 100,000 deep.
    std::string deep = "{\"foo\":" + std::string(99999, '[') + std::string(99999, ']') + ",\"updatechk\":false}";
    // movedAside is true for the five files that cannot be used at all and false only for a known
    // key of the wrong type, where the rest of the file is kept.
    const BrokenFileCase cases[] = {
        {"truncated", "{\"foo\":[1,2],\"updatechk\":false,\"pkcs11_lib\":\"/opt/p",
         "Failed to parse config: [json.exception.parse_error.101]", true},
        {"one invalid UTF-8 byte", "{\"foo\":\"gr\xfc\xdf\",\"updatechk\":false,\"pkcs11_lib\":\"/opt/p.so\"}",
         "Failed to parse config: [json.exception.parse_error.101] parse error at line 1, column 11: syntax error "
         "while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"gr\\374'",
         true},
        {"not an object", "[1,2]", "Failed to parse config: the document is not a JSON object", true},
        {"2 MiB of valid JSON", big, " is larger than 1 MiB.", true},
        {"nested 100,000 deep", deep, "Failed to parse config: nested deeper than 64 levels", true},
        {"a known key of the wrong type", "{\"foo\":[1,2],\"updatechk\":\"no\",\"pkcs11_lib\":\"/opt/p.so\"}",
         "Config key \"updatechk\" is not a boolean: its default is used", false},
    };
    // The first moved-aside copy gets ".bad" appended; it is removed before each case so the name
    // is free and the copy found is this case's own.
    const fs::path bad = m_file.string() + ".bad";
    for (const BrokenFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(bad);
        Write(c.text);
        CConfig config;
        {
            CaptureLog log;
            config.LoadConfig();
            EXPECT_NE(log.text.find(c.logged), std::string::npos) << log.text;
        }
        // Every text sets updatechk to false, or to "no", yet the default true is in effect:
        // nothing is taken from a moved-aside file, and a non-boolean value falls back.
        EXPECT_TRUE(config.m_updateCheck) << "the default";
        if (c.movedAside) {
            EXPECT_TRUE(config.m_pkcs11Lib.empty());
            EXPECT_FALSE(fs::exists(m_file));
            EXPECT_TRUE(ReadFile(bad) == c.text) << "the copy is byte for byte the file";
        } else {
            EXPECT_EQ(config.m_pkcs11Lib, "/opt/p.so") << "the other keys are kept";
            EXPECT_FALSE(fs::exists(bad));
        }
        config.m_dirty = true;
        // With the file moved aside there is nothing to protect, and in the kept case the file was
        // read in full, so in both cases the save may write.
        EXPECT_TRUE(config.SaveConfig());
        EXPECT_FALSE(config.m_dirty);
        nlohmann::json saved = nlohmann::json::parse(ReadFile(m_file));
        EXPECT_EQ(saved["updatechk"], true);
        if (c.movedAside)
            EXPECT_TRUE(ReadFile(bad) == c.text) << "a save leaves the copy alone";
        else
            EXPECT_EQ(saved["foo"], nlohmann::json::parse("[1,2]")) << "the user's own key survives";
        CaptureLog again;
        CConfig next;
        next.LoadConfig();
        // Loading the file just saved logs no failure, so the save produced a usable file.
        EXPECT_EQ(again.text.find("Failed"), std::string::npos) << again.text;
    }
}

TEST_F(SettingsTest, EveryUnusableFileIsKept)
{
    // "[1]" is valid JSON but not an object, so it is moved aside.
    Write("[1]");
    CConfig first;
    first.LoadConfig();
    // m_movedAside holds the full path of the copy.
    EXPECT_EQ(first.m_movedAside, m_file.string() + ".bad") << "the window tells the user where";
    Write("[2]");
    CConfig second;
    second.LoadConfig();
    // An existing ".bad" copy is never overwritten: the next name adds ".1", and each copy keeps
    // its own text.
    EXPECT_EQ(second.m_movedAside, m_file.string() + ".bad.1");
    EXPECT_EQ(ReadFile(m_file.string() + ".bad"), "[1]");
    EXPECT_EQ(ReadFile(m_file.string() + ".bad.1"), "[2]");
    CConfig third;
    third.LoadConfig();
    // After both files were moved no settings file exists, so the third load moves nothing and
    // m_movedAside stays empty.
    EXPECT_EQ(third.m_movedAside, "") << "no file: nothing to tell";
}

TEST_F(SettingsTest, AFileNotReadWholeIsNeverReplaced)
{
    // Written by someone else after the load: the save leaves it.
    CConfig config;
    config.LoadConfig();
    // The file now differs from what the load saw (there was none), so a save must not replace it.
    Write("{\"pkcs11_lib\":\"/theirs.so\"}");
    config.m_dirty = true;
    {
        CaptureLog log;
        EXPECT_FALSE(config.SaveConfig());
        EXPECT_NE(log.text.find("Failed to save config: Cannot replace " + m_file.string() +
                                ": another program changed it since it was read."),
                  std::string::npos)
            << log.text;
    }
    EXPECT_EQ(ReadFile(m_file), "{\"pkcs11_lib\":\"/theirs.so\"}");
    // The refused save leaves the change pending.
    EXPECT_TRUE(config.m_dirty);
    // Replaced after a save: the next save leaves it too.
    config.LoadConfig();
    config.SaveConfig();
    Write("{\"pkcs11_lib\":\"/again.so\"}");
    config.SaveConfig();
    EXPECT_EQ(ReadFile(m_file), "{\"pkcs11_lib\":\"/again.so\"}");
    // Something that cannot be read (a folder) is moved aside, not written over.
    fs::remove(m_file);
    // A folder at the settings path cannot be read as a file; LoadConfig moves the whole folder,
    // contents included, to the ".bad" name.
    fs::create_directory(m_file);
    std::ofstream(m_file / "inside") << "kept";
    config.LoadConfig();
    EXPECT_EQ(ReadFile(m_file.string() + ".bad/inside"), "kept");
    config.SaveConfig();
    // With the folder moved aside, the save creates a plain file again.
    EXPECT_TRUE(fs::is_regular_file(m_file));
}

TEST_F(SettingsTest, TemporaryFilesOfKilledSavesAreRemoved)
{
    // The child exits at once and is reaped by waitpid, giving a process id whose process has
    // ended.
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    auto temporary = [this](pid_t pid) {
        // A temporary name carries the id of the process that writes it; the suffix after the id
        // is arbitrary here.
        return (m_folder / (".zerv_manager.json.zerv-partial-" + std::to_string(pid) + "-Ab12Cd")).string();
    };
    // Each pair is a process id and whether its temporary file survives: the ended child's and
    // this process's own are removed, the parent's, a running process, is kept.
    const std::pair<pid_t, bool> cases[] = {{child, false}, {getpid(), false}, {getppid(), true}};
    for (const auto& [pid, kept] : cases)
        std::ofstream(temporary(pid)) << "{";
    Write("{\"foo\":1}");
    CConfig config;
    // The temporary files are cleared during LoadConfig.
    config.LoadConfig();
    for (const auto& [pid, kept] : cases) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(fs::exists(temporary(pid)), kept) << "only a running process's save is left alone";
    }
    // The cleanup leaves the settings file itself unchanged.
    EXPECT_EQ(ReadFile(m_file), "{\"foo\":1}");
}

TEST(ManagerLog, OneFilePerStartNumberedFromOne)
{
    zerv_test::TempDir logs("zerv-log-");
    const fs::path folder = logs.path();
    wxDateTime day(5, wxDateTime::Jun, 2025, 10, 0, 0);
    // ChooseLogFileName returns a full path in the folder; only the file name is compared.
    auto next = [&] { return fs::path(ChooseLogFileName(folder.string(), day).ToStdString()).filename().string(); };
    // The first file of a day has no number; each existing name pushes to the next number, -1, -2
    // and so on.
    EXPECT_EQ(next(), "zerv-manager-2025-06-05.log");
    std::ofstream(folder / "zerv-manager-2025-06-05.log");
    EXPECT_EQ(next(), "zerv-manager-2025-06-05-1.log");
    std::ofstream(folder / "zerv-manager-2025-06-05-1.log");
    EXPECT_EQ(next(), "zerv-manager-2025-06-05-2.log");
    std::ofstream(folder / "zerv-manager-2025-06-05-2.log");
    fs::remove(folder / "zerv-manager-2025-06-05-1.log");
    // The lowest free number is taken, not one past the highest: with -1 removed and -2 present,
    // -1 is chosen again.
    EXPECT_EQ(next(), "zerv-manager-2025-06-05-1.log");
}

TEST(ManagerLog, LinesCarryTimeIntervalThreadAndLevel)
{
    zerv_test::TempDir folder("zerv-log-line-");
    const fs::path file = folder.file("manager.log");
    // The start time bounds the interval field of every line.
    wxLongLong started = wxGetLocalTimeMillis();
    {
        wxLog* previous = wxLog::GetActiveTarget();
        // The messages below reach this file although SetActiveTarget is not called here; the
        // previous target is put back before the object is deleted.
        LogToStream* log = new LogToStream(new wxFileOutputStream(file.string()));
        wxLogLevel level = wxLog::GetLogLevel();
        // At the info level wxLogInfo is written; the old level is restored afterwards.
        wxLog::SetLogLevel(wxLOG_Info);
        wxLogError("first");
        wxLogWarning("second %d", 2);
        wxLogMessage("third");
        wxLogInfo("fourth");
        // A status message is written without a level tag.
        wxLogStatus("status");
        // The numeric levels map as the expected lines show: 10 and 20 are dropped at the info
        // level, 60 is information, 50 error and 40 warning; the text is not used as a format, so
        // "%d" stays.
        LogLibraryText(20, "debug is dropped");
        LogLibraryText(10, "trace is dropped at the info level");
        LogLibraryText(60, "sixty is information");
        LogLibraryText(50, "keeps %d as it is");
        LogLibraryText(40, "a warning");
        wxLog::SetLogLevel(level);
        wxLog::SetActiveTarget(previous);
        delete log;
    }
    unsigned long elapsed = static_cast<unsigned long>((wxGetLocalTimeMillis() - started).GetValue());
    std::istringstream lines(ReadFile(file));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    const char* expected[] = {"(E): first",
                              "(W): second 2",
                              "(M): third",
                              "(I): fourth",
                              "status",
                              "(I): sixty is information",
                              "(E): keeps %d as it is",
                              "(W): a warning"};
    ASSERT_EQ(got.size(), std::size(expected)) << ReadFile(file);
    std::string tid = std::to_string(getpid());  // the GUI thread's kernel id
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(got[i]);
        // "14:02:11:16 T:4312 (I): message"
        ASSERT_GE(got[i].size(), 9u);
        // The time takes the first eight characters with colons at positions 2, 5 and 8; the
        // interval runs from position 9 up to " T:".
        EXPECT_EQ(got[i][2], ':');
        EXPECT_EQ(got[i][5], ':');
        EXPECT_EQ(got[i][8], ':');
        size_t t = got[i].find(" T:" + tid + " ");
        ASSERT_NE(t, std::string::npos);
        // The interval counts milliseconds since the previous line, so it can never exceed the
        // time the whole block took.
        EXPECT_LE(std::stoul(got[i].substr(9, t - 9)), elapsed) << "milliseconds since the previous line";
        // The offset skips the space, "T:", the id and the space after it, e.g. id 4312 gives t +
        // 8, leaving the level tag and message.
        EXPECT_EQ(got[i].substr(t + 4 + tid.size()), expected[i]);
    }
}

}  // namespace
