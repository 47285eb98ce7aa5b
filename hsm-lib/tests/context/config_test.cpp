// The configuration file, checked through what it changes: the log lines
// written, the log level, the transport pair and the timeouts.

#include "context.h"
#include "scripted_transport.h"
#include "work_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using zerv_test::WorkDir;

bool HasLine(const std::vector<std::string>& lines, const std::string& level, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(" " + level + " : " + text) != std::string::npos &&
               line.size() == line.find(" : ") + 3 + text.size();
    });
}

struct ConfigCase {
    const char* name;
    const char* json;
    int level;    // resulting log level
    int timeout;  // read timeout set on the slot transports
    int keyTimeout;
    bool networked;
    const char* expectLine;  // "LEVEL text" that must be in the log, or ""
    const char* absentLine;  // "LEVEL text" that must not be in the log, or ""
};

class ConfigFile : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFile, AppliesKeysAndTypeRules)
{
    const ConfigCase& c = GetParam();
    WorkDir dir(c.json);
    CContext* context = CContext::GetInstance();
    EXPECT_EQ(context->LogLevel(), c.level);
    EXPECT_EQ(context->KeyTimeout(), c.keyTimeout);
    EXPECT_EQ(context->IsNetworked(), c.networked);

    if (!c.networked) {
        zerv_test::UseScriptedSlots(1);
        ASSERT_EQ(context->Initialize(nullptr), CKR_OK);
        ASSERT_EQ(zerv_test::ScriptedTransports().size(), 1u);
        EXPECT_EQ(zerv_test::ScriptedTransports()[0]->getTimeout(), c.timeout);
        context->Finalize(nullptr);
    }

    auto lines = dir.lines("provider.log");
    auto check = [&](const std::string& line, bool present) {
        if (line.empty())
            return;
        size_t blank = line.find(' ');
        EXPECT_EQ(HasLine(lines, line.substr(0, blank), line.substr(blank + 1)), present) << line;
    };
    check(c.expectLine, true);
    check(c.absentLine, false);
}

#define LOGFILE R"("logfile": "provider.log")"

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFile,
    ::testing::Values(
        ConfigCase{"Empty", "{}", 50, 12000, 65000, false, "", ""},
        ConfigCase{"NullRoot", "null", 50, 12000, 65000, false, "", ""},
        ConfigCase{"DisabledWinsOverLevel", R"({"logging": {"enabled": false, "loglevel": 10, )" LOGFILE "}}", 1050,
                   12000, 65000, false, "", "DEBUG New Instance"},
        ConfigCase{"EnabledAsStringCountsAsOn", R"({"logging": {"enabled": "yes", "loglevel": 10, )" LOGFILE "}}", 10,
                   12000, 65000, false, "DEBUG New Instance", ""},
        ConfigCase{"FractionalLevelDropsFraction", R"({"logging": {"loglevel": 20.9, )" LOGFILE "}}", 20, 12000, 65000,
                   false, "DEBUG New Instance", "TRACE C_Initialize"},
        ConfigCase{"TimeoutsApplied", R"({"timeout": 5000, "keytimeout": 70000.7})", 50, 5000, 70000, false, "", ""},
        ConfigCase{"TimeoutOfWrongTypeIgnored", R"({"timeout": "5000"})", 50, 12000, 65000, false, "", ""},
        // No usable bound: 0, negative, or more than a day keep the defaults.
        ConfigCase{"ZeroTimeoutsKeepDefaults", R"({"timeout": 0, "keytimeout": 0})", 50, 12000, 65000, false, "", ""},
        ConfigCase{"NegativeTimeoutsKeepDefaults", R"({"timeout": -1, "keytimeout": -5000})", 50, 12000, 65000, false,
                   "", ""},
        ConfigCase{"TimeoutsBeyondADayKeepDefaults", R"({"timeout": 86400001, "keytimeout": 2000000000})", 50, 12000,
                   65000, false, "", ""},
        ConfigCase{"ADayIsAllowed", R"({"timeout": 86400000, "keytimeout": 1})", 50, 86400000, 1, false, "", ""},
        ConfigCase{"DaemonWithBundle",
                   R"({"logging": {"loglevel": 30, )" LOGFILE R"(}, "transport": {"address": "localhost", "port": 9000,
                       "cacertbundle": "ca.pem"}, "timeout": 3000})",
                   30, 3000, 65000, true, "INFO Connecting to IP transport.", ""},
        ConfigCase{"DaemonWithoutBundleStaysOnUsb",
                   R"({"logging": {"loglevel": 10, )" LOGFILE R"(}, "transport": {"address": "localhost", "port": 9000},
                       "timeout": 3000, "keytimeout": 1000})",
                   10, 12000, 65000, false, "WARN Failed to parse config", "INFO Connecting to IP transport."},
        ConfigCase{"PortAsStringStaysOnUsbSilently",
                   R"({"logging": {"loglevel": 10, )" LOGFILE
                   R"(}, "transport": {"address": "localhost", "port": "9000",
                       "cacertbundle": "ca.pem"}})",
                   10, 12000, 65000, false, "", "WARN Failed to parse config"},
        // A port is 1..65535; anything else is absent rather than wrapped (4294976296 is 9000 in 32 bits).
        ConfigCase{"PortAboveRangeIsAbsent",
                   R"({"transport": {"address": "localhost", "port": 70000, "cacertbundle": "ca.pem"}})", 50, 12000,
                   65000, false, "", ""},
        ConfigCase{"PortWrappingTo9000IsAbsent",
                   R"({"transport": {"address": "localhost", "port": 4294976296, "cacertbundle": "ca.pem"}})", 50,
                   12000, 65000, false, "", ""},
        ConfigCase{"PortZeroIsAbsent",
                   R"({"transport": {"address": "localhost", "port": 0, "cacertbundle": "ca.pem"}})", 50, 12000, 65000,
                   false, "", ""},
        ConfigCase{"PortAtTopOfRange",
                   R"({"transport": {"address": "localhost", "port": 65535.9, "cacertbundle": "ca.pem"}})", 50, 12000,
                   65000, true, "", ""},
        ConfigCase{"ArrayRootKeepsDefaults", R"([{"timeout": 1}])", 50, 12000, 65000, false, "", ""},
        ConfigCase{"SyntaxErrorKeepsEarlierDefaults", R"({"logging": {"loglevel": 10, )" LOGFILE "}, \"timeout\": }",
                   50, 12000, 65000, false, "", ""},
        ConfigCase{"TextAfterFirstValueIgnored", R"({"timeout": 4000} trailing words)", 50, 4000, 65000, false, "",
                   ""}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

TEST(ConfigFileVendorIds, StringVidIsIgnoredNumbersAreRead)
{
    WorkDir dir(R"({"transport": {"vid": "1155", "pid": 4660, "usagePage": 65280.5}})");
    CContext* context = CContext::GetInstance();
    EXPECT_EQ(context->VendorId(), 0x0483);
    EXPECT_EQ(context->ProductId(), 4660);
    EXPECT_EQ(context->UsagePage(), 0xFF00);
}

TEST(ConfigFileErrors, ParseFailureLogsWarningAndParserText)
{
    // The logging keys come first, so the failure further on is visible in the log.
    WorkDir dir(R"({"logging": {"loglevel": 10, "logfile": "provider.log"}, "transport": {"address": "h", "port": 1,
                   "cacertbundle": 7}})");
    CContext::GetInstance();
    auto lines = dir.lines("provider.log");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(HasLine(lines, "WARN", "Failed to parse config"));
    auto warn = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("WARN : Failed to parse config") != std::string::npos;
    });
    ASSERT_NE(warn + 1, lines.end());
    EXPECT_NE((warn + 1)->find(" DEBUG : "), std::string::npos);
    EXPECT_NE((warn + 1)->find("type must be string"), std::string::npos);
    EXPECT_FALSE(CContext::GetInstance()->IsNetworked());
}

class ConfigLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_home = std::filesystem::path(m_cwd.path()) / "home";
        m_profile = std::filesystem::path(m_cwd.path()) / "profile";
        std::filesystem::create_directories(m_home);
        std::filesystem::create_directories(m_profile / ".zerv");
        std::ofstream(m_profile / ".zerv" / "zervconfig.json") << "{}";
    }
    WorkDir m_cwd{""};
    std::filesystem::path m_home, m_profile;
};

TEST_F(ConfigLookup, CurrentDirectoryHidesHomeFolder)
{
    std::filesystem::create_directories(m_home / ".zerv");
    std::ofstream(m_home / ".zerv" / "zervconfig.json") << "{}";
    setenv("HOME", m_home.c_str(), 1);
    EXPECT_EQ(GetConfigDir("zervconfig.json"), m_home.string() + "/.zerv/");
    std::ofstream(m_cwd.file("zervconfig.json")) << "{}";
    EXPECT_EQ(GetConfigDir("zervconfig.json"), std::filesystem::canonical(m_cwd.path()).string() + "/");
}

TEST_F(ConfigLookup, UserProfileOnlyWhenHomeIsUnset)
{
    setenv("HOME", m_home.c_str(), 1);
    setenv("USERPROFILE", m_profile.c_str(), 1);
    // HOME is set but holds no .zerv: the program's own folder is next, not USERPROFILE.
    std::string exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
    EXPECT_EQ(GetConfigDir("zervconfig.json"), exeDir);
    unsetenv("HOME");
    EXPECT_EQ(GetConfigDir("zervconfig.json"), m_profile.string() + "/.zerv/");
}

TEST(ConfigFileSize, LargerThanOneMebibyteIsNotRead)
{
    std::string text = R"({"keytimeout": 1000})";
    text.resize(1024 * 1024 + 1, ' ');
    WorkDir dir(text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CContext::GetInstance()->KeyTimeout(), 65000);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("larger than 1 MiB"), std::string::npos);
}

// The nesting is bounded before the file is parsed: at the bound it is read,
// one level deeper (or a hundred thousand, which a recursive step would not
// survive) it is refused with the reason and the defaults stay.
TEST(ConfigFileDepth, NestedDeeperThanTheBoundIsRefusedBeforeParsing)
{
    struct Case {
        int depth;  // arrays and objects, the root included
        bool read;
    };
    for (const Case& c : {Case{64, true}, Case{65, false}, Case{100000, false}}) {
        SCOPED_TRACE(c.depth);
        std::string inner(static_cast<size_t>(c.depth - 1), '[');
        inner += std::string(static_cast<size_t>(c.depth - 1), ']');
        WorkDir dir(R"({"keytimeout": 1000, "deep": )" + inner + "}");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(CContext::GetInstance()->KeyTimeout(), c.read ? 1000 : 65000);
        std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(errors.find("zervconfig.json: nested deeper than 64 levels") != std::string::npos, !c.read) << errors;
    }
}

// A file in the current directory decides where the PIN is sent: it is used
// only when nobody but the user (or root) could have put it there.
class ConfigTrust : public ConfigLookup {
protected:
    void SetUp() override
    {
        ConfigLookup::SetUp();
        std::filesystem::create_directories(m_home / ".zerv");
        std::ofstream(m_home / ".zerv" / "zervconfig.json") << "{}";
        setenv("HOME", m_home.c_str(), 1);
        std::ofstream(m_cwd.file("zervconfig.json")) << "{}";
        chmod(m_cwd.file("zervconfig.json").c_str(), 0644);
    }
    // The folder chosen, and what was written to standard error meanwhile.
    std::pair<std::string, std::string> Lookup()
    {
        ::testing::internal::CaptureStderr();
        std::string dir = GetConfigDir("zervconfig.json");
        return {dir, ::testing::internal::GetCapturedStderr()};
    }
    std::string home() const { return m_home.string() + "/.zerv/"; }
};

TEST_F(ConfigTrust, OwnFileInOwnFolderIsUsed)
{
    auto [dir, errors] = Lookup();
    EXPECT_EQ(dir, std::filesystem::canonical(m_cwd.path()).string() + "/");
    EXPECT_EQ(errors, "");
}

TEST_F(ConfigTrust, FileInWorldWritableFolderIsSkipped)
{
    chmod(m_cwd.path().c_str(), 01777);  // as /tmp: sticky does not make it trusted
    auto [dir, errors] = Lookup();
    EXPECT_EQ(dir, home());
    EXPECT_NE(errors.find("zervconfig.json: in a folder that others may write"), std::string::npos) << errors;
}

// The rule holds for the file opened: a link in the user's own folder that
// points into a folder others may write is skipped as that file would be.
TEST_F(ConfigTrust, ALinkIntoAWorldWritableFolderIsSkipped)
{
    std::filesystem::remove(m_cwd.file("zervconfig.json"));
    const std::filesystem::path shared = m_home / "shared";
    std::filesystem::create_directories(shared);
    chmod(shared.c_str(), 01777);
    std::ofstream(shared / "zervconfig.json") << "{}";
    chmod((shared / "zervconfig.json").c_str(), 0644);
    const std::filesystem::path link = m_home / ".zerv" / "zervconfig.json";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(shared / "zervconfig.json", link);
    auto [dir, errors] = Lookup();
    EXPECT_NE(dir, home());
    EXPECT_NE(errors.find(link.string() + ": in a folder that others may write"), std::string::npos) << errors;

    // The same link into a folder of the user's own is followed.
    chmod(shared.c_str(), 0755);
    auto [trusted, none] = Lookup();
    EXPECT_EQ(trusted, home());
    EXPECT_EQ(none, "");
}

TEST_F(ConfigTrust, FileWritableByOthersIsSkipped)
{
    for (mode_t mode : {0664, 0646}) {
        chmod(m_cwd.file("zervconfig.json").c_str(), mode);
        auto [dir, errors] = Lookup();
        EXPECT_EQ(dir, home()) << std::oct << mode;
        EXPECT_NE(errors.find("writable by others"), std::string::npos) << errors;
    }
}

TEST_F(ConfigTrust, FileOfAnotherUserIsSkipped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_EQ(chown(m_cwd.file("zervconfig.json").c_str(), 65534, 65534), 0);
    auto [dir, errors] = Lookup();
    EXPECT_EQ(dir, home());
    EXPECT_NE(errors.find("not owned by the user or root"), std::string::npos) << errors;
}

}  // namespace
