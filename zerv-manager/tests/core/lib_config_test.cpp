// The provider configuration editor on real files in the test's HOME: what a
// load and a save leave in "zervconfig.json", and the files it must not lose.

#include "test_world.h"
#include "file_writer.h"
#include "lib_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Log : ostra::ILogTarget {
    std::vector<std::string> lines;
    void log(int, const std::string& text) override { lines.push_back(text); }
    bool Has(const std::string& text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
};

fs::path Folder() { return fs::path(std::getenv("HOME")) / ".zerv"; }
fs::path File() { return Folder() / "zervconfig.json"; }

void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class LibConfigTest : public ::testing::Test {
protected:
    void SetUp() override { fs::remove_all(Folder()); }
    void TearDown() override { fs::remove_all(Folder()); }
};

const char* const kUsbAndNetwork =
    R"({"logging":{"enabled":false,"level":20},"transport":{"vid":1155,"pid":41644,"usagePage":65280,)"
    R"("address":"old.example","port":9000,"cacertbundle":"/old/ca.pem"}})";

struct SaveCase {
    const char* name;
    const char* file;  // nullptr: none
    bool clear;        // true: clear the network address; false: set the fields below
    const char* address;
    int32_t port;
    bool saved;
    const char* expected;  // the file after the save (nullptr: unchanged)
};

const SaveCase kSaveCases[] = {
    {"NoFileCleared", nullptr, true, "", 0, true, R"({"transport":null})"},
    {"ClearKeepsUsbIdentityAndOtherKeys", kUsbAndNetwork, true, "", 0, true,
     R"({"logging":{"enabled":false,"level":20},"transport":{"pid":41644,"usagePage":65280,"vid":1155}})"},
    {"NewAddressKeepsUsbIdentity", kUsbAndNetwork, false, "localhost", 9443, true,
     R"({"logging":{"enabled":false,"level":20},"transport":{"address":"localhost","cacertbundle":"/ca.pem",)"
     R"("pid":41644,"port":9443,"usagePage":65280,"vid":1155}})"},
    {"AddressIntoNoFile", nullptr, false, "localhost", 1, true,
     R"({"transport":{"address":"localhost","cacertbundle":"/ca.pem","port":1}})"},
    {"HighestPort", R"({"transport":null})", false, "h", 65535, true,
     R"({"transport":{"address":"h","cacertbundle":"/ca.pem","port":65535}})"},
    {"PortZeroRefused", kUsbAndNetwork, false, "localhost", 0, false, nullptr},
    {"PortAboveRangeRefused", kUsbAndNetwork, false, "localhost", 65536, false, nullptr},
    {"NegativePortRefused", kUsbAndNetwork, false, "localhost", -1, false, nullptr},
    {"TransportOfWrongTypeRefused", R"({"transport":[1,2]})", false, "localhost", 9000, false, nullptr},
};

class LibConfigSave : public LibConfigTest, public ::testing::WithParamInterface<SaveCase> {};

}  // namespace

TEST_P(LibConfigSave, WritesOnlyTheTransportKeys)
{
    const SaveCase& c = GetParam();
    if (c.file)
        WriteText(File(), c.file);
    std::string before = c.file ? zerv_test::ReadFile(File()) : std::string();
    Log log;
    CLibConfig config(&log);
    EXPECT_EQ(config.m_path, File().string());
    config.Load();
    if (c.clear) {
        config.m_address.clear();
    } else {
        config.m_address = c.address;
        config.m_port = c.port;
        config.m_caBundle = "/ca.pem";
    }
    EXPECT_EQ(config.Save(), c.saved);
    if (!c.saved) {
        EXPECT_TRUE(log.Has("Failed to save lib config"));
        EXPECT_EQ(zerv_test::ReadFile(File()), before);
        return;
    }
    std::string text = zerv_test::ReadFile(File());
    EXPECT_EQ(json::parse(text), json::parse(c.expected));
    EXPECT_EQ(text, json::parse(c.expected).dump(4) + "\n");  // 4 spaces, sorted keys, a line end
    EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& entry : fs::directory_iterator(Folder()))  // no temporary file left
        EXPECT_EQ(entry.path().filename(), "zervconfig.json");

    CLibConfig again(nullptr);  // the next action reads what was written
    again.Load();
    EXPECT_EQ(again.m_address, c.clear ? "" : c.address);
    if (!c.clear) {
        EXPECT_EQ(again.m_port, c.port);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LibConfigSave, ::testing::ValuesIn(kSaveCases),
                         [](const ::testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

struct LoadCase {
    const char* name;
    const char* file;
    const char* address;
    int32_t port;
    const char* ca;
    bool unusable;
};

// Nested depth levels deep (the root object included), naming a daemon.
std::string Nested(int depth)
{
    return R"({"transport":{"address":"a.example","port":443},"deep":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
}
const std::string kAtTheBound = Nested(64), kBeyondTheBound = Nested(65), kHundredThousandDeep = Nested(100000);

// Read as the provider reads the file: its first JSON value counts.
const LoadCase kLoadCases[] = {
    {"Network", R"({"transport":{"address":"a.example","port":443,"cacertbundle":"/ca.pem"}})", "a.example", 443,
     "/ca.pem", false},
    {"StrayBraceAfterTheObject", "{\"transport\":{\"address\":\"a.example\",\"port\":443}}\n}\n", "a.example", 443, "",
     false},
    {"TwoValues", R"({"transport":{"address":"a.example","port":443}} {"transport":{"address":"b"}})", "a.example", 443,
     "", false},
    {"PortAsText", R"({"transport":{"address":"a.example","port":"443"}})", "", -1, "", false},
    {"UsbOnly", R"({"transport":{"vid":1155}})", "", -1, "", false},
    {"Empty", "", "", -1, "", true},
    {"NotJson", "{\"transport\": {", "", -1, "", true},
    {"RootIsArray", "[1]", "", -1, "", true},
    {"CaBundleIsANumber", R"({"transport":{"address":"a.example","port":443,"cacertbundle":5}})", "", -1, "", true},
    // Nesting is bounded before the parser runs: a copy of the document recurses.
    {"NestedAtTheBound", kAtTheBound.c_str(), "a.example", 443, "", false},
    {"NestedBeyondTheBound", kBeyondTheBound.c_str(), "", -1, "", true},
    {"NestedAHundredThousandDeep", kHundredThousandDeep.c_str(), "", -1, "", true},
};

class LibConfigLoad : public LibConfigTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LibConfigLoad, ReadsTheFieldsAndNeverTouchesTheFile)
{
    const LoadCase& c = GetParam();
    WriteText(File(), c.file);
    Log log;
    CLibConfig config(&log);
    config.Load();
    EXPECT_EQ(config.m_address, c.address);
    EXPECT_EQ(config.m_port, c.port);
    EXPECT_EQ(config.m_caBundle, c.ca);
    EXPECT_EQ(log.Has("Failed to parse lib config"), c.unusable);
    EXPECT_EQ(config.Unusable().empty(), !c.unusable);
    EXPECT_EQ(zerv_test::ReadFile(File()), c.file) << "a load leaves the file as it is";
    EXPECT_EQ(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()), 1);
    if (!c.unusable)
        return;
    // Replaced only on the user's word, and then kept beside the new file.
    config.m_address = "localhost";
    config.m_port = 9000;
    EXPECT_FALSE(config.Save());
    EXPECT_EQ(zerv_test::ReadFile(File()), c.file);
    config.m_replaceUnusable = true;
    EXPECT_TRUE(config.Save()) << config.m_failure;
    EXPECT_EQ(config.m_movedAside, File().string() + ".bad");
    EXPECT_EQ(zerv_test::ReadFile(File().string() + ".bad"), c.file);
    EXPECT_EQ(json::parse(zerv_test::ReadFile(File()))["transport"]["address"], "localhost");
}

INSTANTIATE_TEST_SUITE_P(Cases, LibConfigLoad, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// A file the provider reads, with keys this editor does not own, saved: every
// such key stays.
TEST_F(LibConfigTest, ASaveKeepsEveryKeyTheEditorDoesNotOwn)
{
    const char* text = R"({"logging":{"enabled":true,"loglevel":10},"timeout":3000,"hidwaits":{"settle":0},)"
                       R"("transport":{"vid":1155,"address":"a","port":1}} })";
    WriteText(File(), text);
    CLibConfig config(nullptr);
    config.Load();
    ASSERT_TRUE(config.Unusable().empty());
    config.m_address = "b.example";
    config.m_port = 8443;
    ASSERT_TRUE(config.Save()) << config.m_failure;
    json saved = json::parse(zerv_test::ReadFile(File()));
    EXPECT_EQ(saved["logging"], json::parse(R"({"enabled":true,"loglevel":10})"));
    EXPECT_EQ(saved["timeout"], 3000);
    EXPECT_EQ(saved["hidwaits"], json::parse(R"({"settle":0})"));
    EXPECT_EQ(saved["transport"]["vid"], 1155);
    EXPECT_EQ(saved["transport"]["address"], "b.example");
    EXPECT_FALSE(fs::exists(File().string() + ".bad")) << "a usable file is not moved";
}

// Two unusable files replaced in turn: both copies are kept.
TEST_F(LibConfigTest, EveryReplacedUnusableFileIsKept)
{
    for (const char* text : {"[1]", "{broken"}) {
        WriteText(File(), text);
        CLibConfig config(nullptr);
        config.Load();
        config.m_address = "localhost";
        config.m_port = 9000;
        config.m_replaceUnusable = true;
        ASSERT_TRUE(config.Save()) << config.m_failure;
    }
    EXPECT_EQ(zerv_test::ReadFile(File().string() + ".bad"), "[1]");
    EXPECT_EQ(zerv_test::ReadFile(File().string() + ".bad.1"), "{broken");
}

TEST_F(LibConfigTest, NeverReplacesAFileItDidNotReadWhole)
{
    WriteText(File(), kUsbAndNetwork);
    CLibConfig config(nullptr);
    config.Load();
    WriteText(File(), R"({"transport":{"vid":1}})");  // another program wrote it since
    config.m_address.clear();
    EXPECT_FALSE(config.Save());
    EXPECT_EQ(zerv_test::ReadFile(File()), R"({"transport":{"vid":1}})");

    CLibConfig unread(nullptr);  // saved without a load
    unread.m_address = "localhost";
    unread.m_port = 9000;
    EXPECT_FALSE(unread.Save());
    EXPECT_EQ(zerv_test::ReadFile(File()), R"({"transport":{"vid":1}})");
}

// A ~/.zerv that is a link to nothing is refused for what it is, not as a
// folder others may write.
TEST_F(LibConfigTest, AHomeFolderLinkToNothingIsRefusedForWhatItIs)
{
    fs::create_symlink(Folder().string() + "-gone", Folder());
    CLibConfig config(nullptr);
    config.Load();
    config.m_address = "localhost";
    config.m_port = 9000;
    EXPECT_FALSE(config.Save());
    EXPECT_EQ(config.m_failure,
              "the provider would not read " + File().string() + ": in a folder named by a link to nothing");
    EXPECT_TRUE(fs::is_symlink(Folder()));
    EXPECT_FALSE(fs::exists(Folder().string() + "-gone"));
}

// With only the program folder's file in force, the editor edits it when the
// user may replace it, and otherwise the home folder's file, which the
// provider reads first. The program runs from a folder of the test's own,
// made read-only for that one process by a private mount.
TEST_F(LibConfigTest, AProgramFolderFileTheUserMayNotReplaceGivesWayToTheHomeFolders)
{
    using zerv_test::RunProgram;
    if (RunProgram({"unshare", "-m", "true"}).status != 0)
        GTEST_SKIP() << "no mount namespace can be made here (it takes root)";
    zerv_test::TempDir dir("zerv-program-folder-");
    const std::string program = dir.file("provider_config_choice"), beside = dir.file("zervconfig.json");
    ASSERT_TRUE(fs::copy_file(ZERV_PROVIDER_CONFIG_CHOICE, program));
    WriteText(beside, R"({"transport":{"address":"installed.example","port":9000}})");
    fs::permissions(beside, fs::perms(0644));
    const std::string cwd = dir.file("elsewhere");  // holds no file of its own
    fs::create_directories(cwd);
    fs::create_directories(Folder());
    struct Case {
        bool readOnly;
        std::string edited, overridden;
    };
    const Case cases[] = {{false, beside, ""}, {true, File().string(), beside}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.readOnly ? "read-only" : "writable");
        std::string run = "exec \"$1\"";
        if (c.readOnly)
            run = "mount --make-rprivate / && mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" && " + run;
        zerv_test::CommandResult chosen =
            RunProgram({"unshare", "-m", "sh", "-c", run, dir.path(), program}, zerv_test::StdErr::kInherited, cwd);
        ASSERT_EQ(chosen.status, 0) << chosen.output;
        EXPECT_EQ(chosen.output, c.edited + "\n" + c.overridden + "\n");
    }
}

TEST_F(LibConfigTest, AFailedWriteIsReported)
{
    CLibConfig config(nullptr);
    config.Load();
    // The disk is full.
    SetFileWriteHook([](FileWriteStep, const std::string&) { return ENOSPC; });
    config.m_address = "localhost";
    config.m_port = 9000;
    Log log;
    config.m_log = &log;
    EXPECT_FALSE(config.Save());
    SetFileWriteHook(nullptr);
    EXPECT_TRUE(log.Has("Failed to save lib config"));
    EXPECT_EQ(config.m_failure, "Cannot create a file in " + Folder().string() + ": No space left on device.");
    EXPECT_FALSE(fs::exists(File()));
    EXPECT_TRUE(fs::is_empty(Folder()));
}

// With no file in force the home folder's is edited: "$HOME/.zerv", else
// "$USERPROFILE/.zerv" when HOME is unset.
TEST(LibConfigPaths, HomeFolder)
{
    std::string saved = std::getenv("HOME");
    EXPECT_EQ(CLibConfig(nullptr).m_path, saved + "/.zerv/zervconfig.json");
    EXPECT_TRUE(DirectoryExists(saved + "/.zerv")) << "made for the save";
    zerv_test::TempDir profile("zerv-profile-");
    unsetenv("HOME");
    setenv("USERPROFILE", profile.path().c_str(), 1);
    EXPECT_EQ(CLibConfig(nullptr).m_path, profile.path() + "/.zerv/zervconfig.json");
    unsetenv("USERPROFILE");
    setenv("HOME", saved.c_str(), 1);
    EXPECT_FALSE(DirectoryExists(saved + "/no-such-folder"));
}

// The file edited is the one the provider reads: the working folder's when
// the trust rule accepts it, else the home folder's; a file the provider
// skips is not the one in force, and the dialog is told which it passed over.
class LibConfigInForce : public LibConfigTest {
protected:
    void SetUp() override
    {
        LibConfigTest::SetUp();
        m_previous = fs::current_path();
        fs::current_path(m_work.path());
    }
    void TearDown() override
    {
        fs::current_path(m_previous);
        LibConfigTest::TearDown();
    }
    fs::path Here() const { return fs::canonical(m_work.path()) / "zervconfig.json"; }
    zerv_test::TempDir m_work{"zerv-work-"};
    fs::path m_previous;
};

TEST_F(LibConfigInForce, TheWorkingFoldersTrustedFileComesFirst)
{
    const std::string mine = R"({"transport":{"address":"here.example","port":4433,"cacertbundle":"/here.pem"}})";
    WriteText(File(), R"({"transport":{"address":"home.example","port":443}})");
    WriteText(Here(), mine);
    fs::permissions(Here(), fs::perms::owner_read | fs::perms::owner_write);
    CLibConfig config(nullptr);
    EXPECT_EQ(config.m_path, Here().string());
    EXPECT_EQ(ProviderConfigInForce(), Here().string());
    config.Load();
    EXPECT_TRUE(config.Exists());
    EXPECT_EQ(config.m_address, "here.example");
    config.m_address = "new.example";
    ASSERT_TRUE(config.Save()) << config.m_failure;
    EXPECT_EQ(json::parse(zerv_test::ReadFile(Here()))["transport"]["address"], "new.example");
    EXPECT_EQ(zerv_test::ReadFile(File()), R"({"transport":{"address":"home.example","port":443}})")
        << "the home folder's file is not touched";
}

TEST_F(LibConfigInForce, AFileTheProviderSkipsIsNotTheOneInForce)
{
    const std::string home = R"({"transport":{"address":"home.example","port":443}})";
    WriteText(Here(), R"({"transport":{"address":"planted.example","port":443}})");
    fs::permissions(Here(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    WriteText(File(), home);
    fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write);
    {
        CLibConfig config(nullptr);
        EXPECT_EQ(config.m_path, File().string());
        EXPECT_EQ(config.m_notUsed, std::vector<std::string>{Here().string() + ": writable by others"});
        config.Load();
        EXPECT_EQ(config.m_address, "home.example");
    }

    // The home folder's file skipped too: none is in force. The home
    // folder's is edited, shown as one the provider does not read, and
    // replaced only on the user's word (a fresh file the provider reads).
    fs::permissions(File(), fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(ProviderConfigInForce(), "");
    CLibConfig config(nullptr);
    EXPECT_EQ(config.m_path, File().string());
    config.Load();
    EXPECT_EQ(config.Unusable(), "the provider does not read it: writable by others");
    EXPECT_EQ(config.m_address, "");
    config.m_address = "localhost";
    config.m_port = 9000;
    EXPECT_FALSE(config.Save());
    config.m_replaceUnusable = true;
    ASSERT_TRUE(config.Save()) << config.m_failure;
    EXPECT_EQ(zerv_test::ReadFile(File().string() + ".bad"), home);
    EXPECT_EQ(ProviderConfigInForce(), File().string()) << "the provider reads the new file";

    // A folder others may write in: the provider would read no file there.
    fs::permissions(Folder(), fs::perms::others_write, fs::perm_options::add);
    CLibConfig inOpenFolder(nullptr);
    inOpenFolder.Load();
    inOpenFolder.m_address = "other.example";
    inOpenFolder.m_port = 9000;
    inOpenFolder.m_replaceUnusable = true;
    EXPECT_FALSE(inOpenFolder.Save());
    EXPECT_EQ(inOpenFolder.m_failure,
              "the provider would not read " + File().string() + ": in a folder that others may write");
    EXPECT_EQ(json::parse(zerv_test::ReadFile(File()))["transport"]["address"], "localhost");
}
