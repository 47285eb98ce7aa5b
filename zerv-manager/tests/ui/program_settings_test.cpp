// Tools > Settings... as a user drives it: the networked device set, tested
// and cleared, the provider library changed to another maker's and back, and
// every refusal. What the dialog did is read back from the files it wrote
// and by pkcs11-tool, which reads the provider's configuration afresh.
//
// One device answers over USB HID with a USB identity of its own (so only a
// configuration that kept "vid" and "pid" finds it), another behind a
// network daemon. The provider reads its configuration when it is loaded;
// the tests remove the working directory's file, so the home folder's file is
// the one in force, the one the dialog edits and every later load reads
// (unless a test puts one in the working directory again).

#include "test_world.h"
#include "device_test_support.h"
#include "emulator_process.h"
#include "file_writer.h"
#include "manager_config.h"
#include "manager_harness.h"
#include "provider_loader.h"
#include "resource_paths.h"
#include "settings_dlg.h"

#include <nlohmann/json.hpp>
#include <wx/filepicker.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using namespace zerv_ui_test;
using zerv_test::EmulatorProcess;

namespace {

const char* const kHidSerial = "5E7700000001";
const char* const kTlsSerial = "5E7700000002";
// The HID device's USB identity, not the provider's default one.
constexpr int kVid = 0x1234, kPid = 0x5678, kUsagePage = 0xFF00;

std::unique_ptr<EmulatorProcess> g_hid, g_daemon;

std::string ProviderConfigPath() { return HomeDirectory() + "/.zerv/zervconfig.json"; }
std::string SettingsPath() { return std::string(DataDirectory().utf8_str()) + "/zerv_manager.json"; }

// The provider's configuration before each test: the USB identity, the fast
// HID waits of the emulated devices and a key this program never reads.
nlohmann::json InitialProviderConfig()
{
    return {{"transport", {{"vid", kVid}, {"pid", kPid}, {"usagePage", kUsagePage}}},
            {"hidwaits", {{"settle", 0}, {"probe", 100}}},
            {"logging", {{"enabled", true}, {"loglevel", 10}, {"logfile", HomeDirectory() + "/zerv.log"}}}};
}

nlohmann::json ReadJson(const std::string& path) { return nlohmann::json::parse(zerv_test::ReadFile(path)); }

// A file as it is on disk: unchanged means not even rewritten.
struct FileState {
    std::string bytes;
    ino_t inode = 0;
    long long modified = 0;
    bool operator==(const FileState& o) const { return bytes == o.bytes && inode == o.inode && modified == o.modified; }
};

FileState StateOf(const std::string& path)
{
    FileState state;
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0)
        return state;
    state.bytes = zerv_test::ReadFile(path);
    state.inode = st.st_ino;
    state.modified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return state;
}

// The serial numbers pkcs11-tool finds through the provider with the
// configuration as it is on disk now.
std::vector<std::string> ProviderSerials()
{
    std::vector<std::string> serials;
    for (const auto& token : Pkcs11ToolTokens(zerv_test::ProviderPath()))
        serials.push_back(token.count("serial num") ? token.at("serial num") : "");
    return serials;
}

// Whether this process has the library mapped (loaded) now.
bool Mapped(const std::string& library)
{
    std::string maps = zerv_test::ReadFile("/proc/self/maps");
    return maps.find(std::filesystem::canonical(library).string()) != std::string::npos;
}

// The provider the window loads by default (beside the program).
std::string OurProvider() { return std::string(DefaultLibraryPath().utf8_str()); }

void SetCaFile(wxDialog& dialog, const std::string& path)
{
    if (auto* picker = FindControl<wxFilePickerCtrl>(dialog, CSettingsDlg::ID_CA_FILE))
        picker->SetPath(wxString::FromUTF8(path));
}

std::string Text(wxDialog& dialog, int id)
{
    auto* field = FindControl<wxTextCtrl>(dialog, id);
    return field ? std::string(field->GetValue().utf8_str()) : std::string();
}

bool Ticked(wxDialog& dialog, int id)
{
    auto* box = FindControl<wxCheckBox>(dialog, id);
    return box && box->GetValue();
}

void Type(wxDialog& dialog, int id, const std::string& text)
{
    if (auto* field = FindControl<wxTextCtrl>(dialog, id))
        field->SetValue(wxString::FromUTF8(text));
}

// The networked device's fields ticked and filled in, as a user does.
void FillNetwork(wxDialog& dialog, const std::string& address, const std::string& port, const std::string& ca)
{
    Tick(dialog, CSettingsDlg::ID_NETWORK_CHECK, true);
    Type(dialog, CSettingsDlg::ID_DAEMON_ADDRESS, address);
    Type(dialog, CSettingsDlg::ID_DAEMON_PORT, port);
    SetCaFile(dialog, ca);
}

std::string DaemonPort() { return std::to_string(g_daemon->tlsPort()); }

// A JSON object nested depth levels deep (the root included), well under
// the settings files' size cap: a recursive copy of it overflows the stack.
std::string NestedObject(int depth)
{
    return "{\"deep\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

class ProgramSettingsTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        std::filesystem::remove("zervconfig.json");  // the working directory's: see above
        std::filesystem::create_directories(HomeDirectory() + "/.zerv");
        std::ofstream(ProviderConfigPath()) << InitialProviderConfig().dump(4) << "\n";
        // An earlier test's provider may still hold the configuration it read.
        CloseMainWindows();
        ASSERT_EQ(iReloadLib(&CMainWindow::s_library, ""), kLoadOk);
    }
    void OpenSettings(CMainWindow* window, ExpectedDialog dialog)
    {
        hook().Expect(std::move(dialog));
        ChooseMenu(window, ID_PREFERENCES_MI);
        Settle();
    }
};

TEST_F(ProgramSettingsTest, NetworkedDeviceIsSetTestedAndClearedKeepingTheUsbIdentity)
{
    CMainWindow* window = OpenMainWindow();
    EXPECT_EQ(ProviderSerials(), (std::vector<std::string>{kHidSerial}));
    const FileState settings = StateOf(SettingsPath());

    // Opened on a file without an address: the network fields are off.
    OpenSettings(window, Dialog("Settings")
                             .Do([](wxDialog& d) {
                                 EXPECT_FALSE(Ticked(d, CSettingsDlg::ID_NETWORK_CHECK));
                                 for (int id : {CSettingsDlg::ID_DAEMON_ADDRESS, CSettingsDlg::ID_DAEMON_PORT,
                                                CSettingsDlg::ID_CA_FILE, CSettingsDlg::ID_TEST_CONNECTION_BUTTON})
                                     EXPECT_FALSE(d.FindWindow(id)->IsEnabled()) << id;
                                 FillNetwork(d, "localhost", DaemonPort(), g_daemon->caFile());
                                 hook().Expect(MessageBox("Success", "TLS Connection succeeded."));
                             })
                             .Press(CSettingsDlg::ID_TEST_CONNECTION_BUTTON)
                             .Press(wxID_OK));
    nlohmann::json expected = InitialProviderConfig();
    expected["transport"]["address"] = "localhost";
    expected["transport"]["port"] = g_daemon->tlsPort();
    expected["transport"]["cacertbundle"] = g_daemon->caFile();
    EXPECT_EQ(ReadJson(ProviderConfigPath()), expected);
    EXPECT_EQ(ProviderSerials(), (std::vector<std::string>{kTlsSerial}));
    EXPECT_EQ(DeviceSerials(window), (std::vector<std::string>{kTlsSerial})) << "the window's provider reloaded";
    EXPECT_TRUE(StateOf(SettingsPath()) == settings) << "the program's settings did not change";

    // Opened again it shows what is set; cleared, only the network keys go.
    OpenSettings(window, Dialog("Settings")
                             .Do([](wxDialog& d) {
                                 EXPECT_TRUE(Ticked(d, CSettingsDlg::ID_NETWORK_CHECK));
                                 EXPECT_EQ(Text(d, CSettingsDlg::ID_DAEMON_ADDRESS), "localhost");
                                 EXPECT_EQ(Text(d, CSettingsDlg::ID_DAEMON_PORT), DaemonPort());
                                 auto* picker = FindControl<wxFilePickerCtrl>(d, CSettingsDlg::ID_CA_FILE);
                                 if (picker) {
                                     EXPECT_EQ(std::string(picker->GetPath().utf8_str()), g_daemon->caFile());
                                 }
                                 Tick(d, CSettingsDlg::ID_NETWORK_CHECK, false);
                             })
                             .Press(wxID_OK));
    EXPECT_EQ(ReadJson(ProviderConfigPath()), InitialProviderConfig());
    EXPECT_EQ(ProviderSerials(), (std::vector<std::string>{kHidSerial}));
    EXPECT_EQ(DeviceSerials(window), (std::vector<std::string>{kHidSerial}));
}

// Opening Settings and cancelling leaves the provider's configuration byte
// for byte as it was, whether the provider reads it (text after the first
// JSON value, as the provider ignores it) or not; the provider goes on
// finding the device it names.
TEST_F(ProgramSettingsTest, OpeningAndCancellingLeavesTheProviderConfigurationAsItWas)
{
    const std::string object = InitialProviderConfig().dump();
    struct Case {
        const char* name;
        std::string text;
        bool providerReadsIt;
    };
    const Case cases[] = {
        {"a stray brace after the object", object + "\n}\n", true},
        {"two JSON values", object + "\n{\"transport\": {}}\n", true},
        {"no JSON", "{\"transport\": {\"vid\": 4660,", false},
        {"nested 100,000 deep", NestedObject(100000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(ProviderConfigPath(), std::ios::trunc) << c.text;
        const FileState before = StateOf(ProviderConfigPath());
        if (c.providerReadsIt) {
            EXPECT_EQ(ProviderSerials(), std::vector<std::string>{kHidSerial});
        }
        CMainWindow* window = OpenMainWindow();
        OpenSettings(window, Dialog("Settings")
                                 .Do([&c](wxDialog& d) {
                                     auto& settings = dynamic_cast<CSettingsDlg&>(d);
                                     EXPECT_EQ(settings.m_providerConfigNote != nullptr, !c.providerReadsIt)
                                         << "a file it cannot use is shown as such";
                                     EXPECT_FALSE(Ticked(d, CSettingsDlg::ID_NETWORK_CHECK));
                                 })
                                 .Press(wxID_CANCEL));
        EXPECT_TRUE(StateOf(ProviderConfigPath()) == before) << "not even rewritten";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(HomeDirectory() + "/.zerv"),
                                std::filesystem::directory_iterator()),
                  1)
            << "nothing moved aside";
        if (c.providerReadsIt) {
            EXPECT_EQ(ProviderSerials(), std::vector<std::string>{kHidSerial}) << "the provider reads it still";
        } else {
            // The provider refuses it too, on its defaults (which find no
            // device of this USB identity), and does not crash on it.
            zerv_test::CommandResult listed =
                zerv_test::RunProgram({"pkcs11-tool", "--module", zerv_test::ProviderPath(), "-L"});
            EXPECT_EQ(listed.signal, 0) << listed.output;
            EXPECT_NE(listed.output.find("No slots."), std::string::npos) << listed.output;
        }
        CloseMainWindows();
    }
}

// A provider configuration that is no JSON is replaced only when the user
// agrees; the old one is kept whole beside the new one, and a second one
// too.
TEST_F(ProgramSettingsTest, AnUnusableProviderConfigurationIsReplacedOnlyWhenTheUserAgrees)
{
    const std::string path = ProviderConfigPath();
    const std::string question = "The provider configuration " + path +
                                 " cannot be used ([json.exception.parse_error.101] parse error at line 1, column 28: "
                                 "syntax error while parsing object key - unexpected end of input; expected string "
                                 "literal). Replace it with these settings? The old file is kept as a copy.";
    const std::string broken = "{\"transport\": {\"vid\": 4660,";
    std::ofstream(path, std::ios::trunc) << broken;
    const FileState before = StateOf(path);
    CMainWindow* window = OpenMainWindow();
    OpenSettings(window, Dialog("Settings")
                             .Do([&](wxDialog& d) {
                                 FillNetwork(d, "localhost", DaemonPort(), g_daemon->caFile());
                                 hook().Expect(MessageBox("Replace provider configuration", question, kPressEnter));
                             })
                             .Press(wxID_OK)
                             .Press(wxID_CANCEL));
    EXPECT_TRUE(StateOf(path) == before) << "Enter answers No";

    for (const std::string& copy : {path + ".bad", path + ".bad.1"}) {
        SCOPED_TRACE(copy);
        OpenSettings(window,
                     Dialog("Settings")
                         .Do([&](wxDialog& d) {
                             FillNetwork(d, "localhost", DaemonPort(), g_daemon->caFile());
                             hook().Expect(MessageBox("Replace provider configuration", question, wxID_YES));
                             hook().Expect(MessageBox("", "The unusable file " + path + " was kept as " + copy + "."));
                         })
                         .Press(wxID_OK));
        EXPECT_EQ(zerv_test::ReadFile(copy), broken);
        nlohmann::json written = ReadJson(path);
        EXPECT_EQ(written["transport"]["address"], "localhost");
        EXPECT_EQ(written["transport"]["port"], g_daemon->tlsPort());
        std::ofstream(path, std::ios::trunc) << broken;  // broken again, for the second round
    }
    EXPECT_EQ(zerv_test::ReadFile(path + ".bad"), broken) << "the first copy is still there";
}

// Fields the dialog refuses: the message, and nothing written anywhere.
TEST_F(ProgramSettingsTest, RefusedNetworkFieldsLeaveEveryFileAlone)
{
    struct Case {
        std::string address, port;
        int button;
        std::string caption, message;
    };
    const std::string range = "The daemon port must be a number from 1 to 65535.";
    const Case cases[] = {
        {"localhost", "0", wxID_OK, "Error", range},
        {"localhost", "65536", wxID_OK, "Error", range},
        {"localhost", "99999", CSettingsDlg::ID_TEST_CONNECTION_BUTTON, "Error", range},
        {"localhost", "80a", wxID_OK, "Validation conflict", "'80a' contains invalid character(s)"},
        {"", "4433", wxID_OK, "Validation conflict", "Required information entry is empty."},
        {"localhost", "", CSettingsDlg::ID_TEST_CONNECTION_BUTTON, "Validation conflict",
         "Required information entry is empty."},
    };
    CMainWindow* window = OpenMainWindow();
    const FileState provider = StateOf(ProviderConfigPath()), settings = StateOf(SettingsPath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + ":" + c.port);
        OpenSettings(window, Dialog("Settings")
                                 .Do([c](wxDialog& d) {
                                     FillNetwork(d, c.address, c.port, g_daemon->caFile());
                                     hook().Expect(MessageBox(c.caption, c.message));
                                 })
                                 .Press(c.button)
                                 .Press(wxID_CANCEL));
        EXPECT_TRUE(StateOf(ProviderConfigPath()) == provider);
        EXPECT_TRUE(StateOf(SettingsPath()) == settings);
    }
    // Without a CA file the connection test does not start (and says nothing).
    OpenSettings(window, Dialog("Settings")
                             .Do([](wxDialog& d) { FillNetwork(d, "localhost", DaemonPort(), ""); })
                             .Press(CSettingsDlg::ID_TEST_CONNECTION_BUTTON)
                             .Press(wxID_CANCEL));
    EXPECT_TRUE(StateOf(ProviderConfigPath()) == provider);
}

// Started in a folder holding a zervconfig.json, the provider reads that
// file: the dialog shows its device and its path, and a save changes that
// file and the device list, never the home folder's.
TEST_F(ProgramSettingsTest, TheDialogEditsTheConfigurationTheProviderReads)
{
    const std::string here = (std::filesystem::current_path() / "zervconfig.json").string();
    nlohmann::json config = InitialProviderConfig();
    config["transport"]["address"] = "localhost";
    config["transport"]["port"] = g_daemon->tlsPort();
    config["transport"]["cacertbundle"] = g_daemon->caFile();
    std::ofstream(here) << config.dump(4) << "\n";
    ASSERT_EQ(iReloadLib(&CMainWindow::s_library, ""), kLoadOk);
    const FileState home = StateOf(ProviderConfigPath());
    CMainWindow* window = OpenMainWindow();
    ASSERT_EQ(DeviceSerials(window), (std::vector<std::string>{kTlsSerial}));

    OpenSettings(window, Dialog("Settings")
                             .Do([&here](wxDialog& d) {
                                 auto& settings = dynamic_cast<CSettingsDlg&>(d);
                                 ASSERT_NE(settings.m_providerConfigPath, nullptr);
                                 EXPECT_EQ(std::string(settings.m_providerConfigPath->GetLabel().utf8_str()), here);
                                 EXPECT_TRUE(Ticked(d, CSettingsDlg::ID_NETWORK_CHECK));
                                 EXPECT_EQ(Text(d, CSettingsDlg::ID_DAEMON_ADDRESS), "localhost");
                                 EXPECT_EQ(Text(d, CSettingsDlg::ID_DAEMON_PORT), DaemonPort());
                                 Tick(d, CSettingsDlg::ID_NETWORK_CHECK, false);
                             })
                             .Press(wxID_OK));
    EXPECT_EQ(ReadJson(here), InitialProviderConfig()) << "only the network keys went";
    EXPECT_EQ(DeviceSerials(window), (std::vector<std::string>{kHidSerial}));
    EXPECT_EQ(ProviderSerials(), (std::vector<std::string>{kHidSerial}));
    EXPECT_TRUE(StateOf(ProviderConfigPath()) == home) << "the home folder's file is not the one in force";

    // With none in force the home folder's file is made, and named so.
    std::filesystem::remove(here);
    std::filesystem::remove(ProviderConfigPath());
    OpenSettings(window, Dialog("Settings")
                             .Do([](wxDialog& d) {
                                 auto& settings = dynamic_cast<CSettingsDlg&>(d);
                                 ASSERT_NE(settings.m_providerConfigPath, nullptr);
                                 EXPECT_EQ(std::string(settings.m_providerConfigPath->GetLabel().utf8_str()),
                                           ProviderConfigPath() + " (made when saved)");
                                 FillNetwork(d, "localhost", DaemonPort(), g_daemon->caFile());
                             })
                             .Press(wxID_OK));
    EXPECT_EQ(ReadJson(ProviderConfigPath())["transport"]["port"], g_daemon->tlsPort());
    EXPECT_EQ(DeviceSerials(window), (std::vector<std::string>{kTlsSerial}));
}

// A settings file that would crash a recursive step (valid JSON nested
// 100,000 deep) is refused before it is parsed: the program starts, the file
// is kept whole aside, and the window says so once.
TEST_F(ProgramSettingsTest, ASettingsFileNestedTooDeepIsMovedAsideAndTheWindowSaysSo)
{
    const std::string deep = NestedObject(100000);
    std::ofstream(SettingsPath(), std::ios::trunc) << deep;
    hook().Expect(MessageBox("Settings", "The settings file " + SettingsPath() +
                                             " could not be used. It was moved to " + SettingsPath() +
                                             ".bad; the program goes on with its default settings."));
    CMainWindow* window = OpenMainWindow();
    Settle();
    EXPECT_TRUE(hook().AllAnswered());
    EXPECT_TRUE(zerv_test::ReadFile(SettingsPath() + ".bad") == deep) << "kept byte for byte";
    EXPECT_FALSE(ReadJson(SettingsPath()).contains("deep")) << "the defaults were written";
    EXPECT_EQ(DeviceSerials(window), (std::vector<std::string>{kHidSerial}));
}

// The program's data folder on a tmpfs of its own, mounted for the test and
// filled to the last byte.
class FullDisk {
public:
    explicit FullDisk(const std::string& folder) : m_folder(folder)
    {
        if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
            m_error = std::strerror(errno);
            return;
        }
        m_mounted = true;
    }
    ~FullDisk()
    {
        if (m_mounted)
            umount2(m_folder.c_str(), MNT_DETACH);
    }
    // Fills what is left with one file.
    void Fill()
    {
        std::FILE* filler = std::fopen((m_folder + "/filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        std::setvbuf(filler, nullptr, _IONBF, 0);
        const char block[512] = {};
        while (std::fwrite(block, 1, sizeof block, filler) == sizeof block) {
        }
        std::fwrite(block, 1, 1, filler);
        std::fclose(filler);
    }
    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; }

private:
    std::string m_folder;
    bool m_mounted = false;
    std::string m_error;
};

// Saving onto a full disk: the message carries the writer's reason, and the
// file on disk stays as it was.
TEST_F(ProgramSettingsTest, SettingsSavedOntoAFullDiskNameTheReason)
{
    const std::string folder = std::string(DataDirectory().utf8_str());
    const std::string before = zerv_test::ReadFile(SettingsPath());
    FullDisk disk(folder);
    if (!disk.mounted())
        GTEST_SKIP() << "a full disk is made by mounting a small tmpfs, which needs root: " << disk.error();
    std::ofstream(SettingsPath()) << before;
    disk.Fill();
    const FileState settings = StateOf(SettingsPath());
    CMainWindow* window = OpenMainWindow();
    OpenSettings(window, Dialog("Settings")
                             .Do([](wxDialog& d) {
                                 Tick(d, CSettingsDlg::ID_UPDATE_CHECK, true);
                                 hook().Expect(MessageBox("Error", "Failed to save the settings.\nCannot write " +
                                                                       SettingsPath() + ": No space left on device."));
                             })
                             .Press(wxID_OK));
    EXPECT_TRUE(StateOf(SettingsPath()) == settings) << "the old file stays whole";
    CloseMainWindows();
}

// A TCP port that accepts connections and never says a word.
class SilentServer {
public:
    SilentServer()
    {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(m_socket, 4) != 0 ||
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no silent server";
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer() { close(m_socket); }
    int port() const { return m_port; }

private:
    int m_socket = -1;
    int m_port = 0;
};

TEST_F(ProgramSettingsTest, ConnectionTestReportsWhyItFailedWithinItsTimeLimit)
{
    SilentServer silent;
    struct Case {
        std::string address, port, ca, message;
    };
    const Case cases[] = {
        // The system's trust store does not know the daemon's CA.
        {"localhost", DaemonPort(), "/etc/ssl/certs/ca-certificates.crt",
         "TLS Connection failed: Certificate verification failed: The certificate is not correctly signed by the "
         "trusted CA."},
        {"127.0.0.1", std::to_string(silent.port()), g_daemon->caFile(),
         "TLS Connection failed: Last error was: -26624 - SSL - The operation timed out."},
    };
    CMainWindow* window = OpenMainWindow();
    const FileState provider = StateOf(ProviderConfigPath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + ":" + c.port);
        auto started = std::chrono::steady_clock::now();
        OpenSettings(window, Dialog("Settings")
                                 .Do([c](wxDialog& d) {
                                     FillNetwork(d, c.address, c.port, c.ca);
                                     hook().Expect(MessageBox("Error", c.message));
                                 })
                                 .Press(CSettingsDlg::ID_TEST_CONNECTION_BUTTON)
                                 .Press(wxID_CANCEL));
        auto elapsed = std::chrono::steady_clock::now() - started;
        // The test's limit is a second; without it a silent daemon is waited
        // on for ever. The margin is for a loaded machine.
        EXPECT_LT(elapsed, std::chrono::seconds(10));
        EXPECT_TRUE(StateOf(ProviderConfigPath()) == provider);
    }
}

TEST_F(ProgramSettingsTest, AnotherMakersLibraryReplacesOursAndOursComesBack)
{
    PrepareSoftHsmToken("otherMaker");
    CMainWindow* window = OpenMainWindow();
    ASSERT_EQ(DeviceSerials(window), (std::vector<std::string>{kHidSerial}));
    ASSERT_TRUE(Mapped(OurProvider()));

    // Chosen with "Browse", together with the update check turned on.
    OpenSettings(window, Dialog("Settings")
                             .Do([](wxDialog& d) {
                                 EXPECT_FALSE(Ticked(d, CSettingsDlg::ID_USE_EXTERNAL_LIB_CHECK));
                                 EXPECT_FALSE(d.FindWindow(CSettingsDlg::ID_BROWSE_BUTTON)->IsEnabled());
                                 EXPECT_FALSE(Ticked(d, CSettingsDlg::ID_UPDATE_CHECK));
                                 Tick(d, CSettingsDlg::ID_USE_EXTERNAL_LIB_CHECK, true);
                                 Tick(d, CSettingsDlg::ID_UPDATE_CHECK, true);
                                 hook().Expect(FileChooser("Select the shared library", kSoftHsmLibrary));
                             })
                             .Press(CSettingsDlg::ID_BROWSE_BUTTON)
                             .Press(wxID_OK));
    nlohmann::json settings = ReadJson(SettingsPath());
    EXPECT_EQ(settings["pkcs11_lib"], kSoftHsmLibrary);
    EXPECT_EQ(settings["updatechk"], true);
    std::vector<std::string> softhsm;
    // Its serial numbers fill all 16 bytes: the list shows them whole.
    for (const auto& t : Pkcs11ToolTokens(kSoftHsmLibrary))
        softhsm.push_back(t.count("serial num") ? t.at("serial num") : "");
    EXPECT_EQ(DeviceSerials(window), softhsm);
    EXPECT_FALSE(Mapped(OurProvider())) << "the old provider is unloaded";
    EXPECT_EQ(vendorFunctions.count, 0);

    // Back to the program's own provider.
    OpenSettings(window, Dialog("Settings")
                             .Do([](wxDialog& d) {
                                 EXPECT_TRUE(Ticked(d, CSettingsDlg::ID_USE_EXTERNAL_LIB_CHECK));
                                 EXPECT_EQ(Text(d, CSettingsDlg::ID_LIBRARY_PATH), kSoftHsmLibrary);
                                 Tick(d, CSettingsDlg::ID_USE_EXTERNAL_LIB_CHECK, false);
                             })
                             .Press(wxID_OK));
    settings = ReadJson(SettingsPath());
    EXPECT_TRUE(settings["pkcs11_lib"].is_null()) << settings;
    EXPECT_EQ(settings["updatechk"], true);
    EXPECT_EQ(DeviceSerials(window), (std::vector<std::string>{kHidSerial}));
    EXPECT_TRUE(Mapped(OurProvider()));
    EXPECT_FALSE(Mapped(kSoftHsmLibrary)) << "the other maker's library is unloaded";
    EXPECT_EQ(vendorFunctions.count, kVendorFunctionCount);
    EXPECT_EQ(ProviderSerials(), (std::vector<std::string>{kHidSerial}));
}

TEST_F(ProgramSettingsTest, LibraryThatDoesNotLoadChangesNothing)
{
    const std::string notALibrary = HomeDirectory() + "/not-a-library.so";
    std::ofstream(notALibrary) << "text\n";
    const std::string libz = "/usr/lib/x86_64-linux-gnu/libz.so.1";  // a library, but no PKCS#11 provider
    const std::pair<std::string, std::string> paths[] = {
        {notALibrary, " cannot be loaded: file too short."},
        {HomeDirectory() + "/missing.so",
         " cannot be loaded: cannot open shared object file: No such file or directory."},
        {libz, " is not a PKCS#11 library: it has no C_GetFunctionList."},
    };
    CMainWindow* window = OpenMainWindow();
    const FileState provider = StateOf(ProviderConfigPath()), settings = StateOf(SettingsPath());
    const CK_FUNCTION_LIST_PTR loaded = pFunctionList;
    for (const auto& [path, why] : paths) {
        SCOPED_TRACE(path);
        OpenSettings(window,
                     Dialog("Settings")
                         .Do([path = path, why = why](wxDialog& d) {
                             Tick(d, CSettingsDlg::ID_USE_EXTERNAL_LIB_CHECK, true);
                             Tick(d, CSettingsDlg::ID_UPDATE_CHECK, true);
                             Type(d, CSettingsDlg::ID_LIBRARY_PATH, path);
                             hook().Expect(MessageBox("Error", "Failed to load the shared library.\n" + path + why));
                         })
                         .Press(wxID_OK)
                         .Press(wxID_CANCEL));
        EXPECT_TRUE(StateOf(SettingsPath()) == settings);
        EXPECT_TRUE(StateOf(ProviderConfigPath()) == provider);
        EXPECT_EQ(pFunctionList, loaded);
        EXPECT_EQ(vendorFunctions.count, kVendorFunctionCount);
        EXPECT_FALSE(window->Config().m_updateCheck);
    }
    // The provider in use still answers.
    Click(window, ID_REFRESH_BUTTON);
    EXPECT_EQ(DeviceSerials(window), (std::vector<std::string>{kHidSerial}));
}

TEST_F(ProgramSettingsTest, SaveWithNothingChangedWritesNothing)
{
    WriteSettings(R"({"updatechk": false, "unknown": [1, 2]})");
    CMainWindow* window = OpenMainWindow();
    const FileState provider = StateOf(ProviderConfigPath()), settings = StateOf(SettingsPath());
    OpenSettings(window, Dialog("Settings")
                             .Do([](wxDialog& d) { EXPECT_FALSE(Ticked(d, CSettingsDlg::ID_UPDATE_CHECK)); })
                             .Press(wxID_OK));
    EXPECT_TRUE(StateOf(SettingsPath()) == settings);
    EXPECT_TRUE(StateOf(ProviderConfigPath()) == provider);

    // The next window reads the check off, as it was.
    window = OpenMainWindow();
    EXPECT_FALSE(window->Config().m_updateCheck);
    EXPECT_EQ(ReadJson(SettingsPath())["unknown"], nlohmann::json::array({1, 2}));
}

// The disk is full for this one file.
std::string g_blockedFile;
int FailBlockedFile(FileWriteStep step, const std::string& target)
{
    return step == FileWriteStep::kWrotePart && target == g_blockedFile ? ENOSPC : 0;
}

// A write that fails is said, and the dialog's other changes are not taken
// for done: the provider's file failing leaves the program's settings alone.
TEST_F(ProgramSettingsTest, FailedWritesAreReported)
{
    struct Case {
        std::string blockedFile;  // its temporary file cannot be made
        bool changeNetwork;
        std::string message;
        bool dialogStaysOpen;
    };
    const Case cases[] = {
        {ProviderConfigPath(), true,
         "Failed to save library config.\nCannot write " + ProviderConfigPath() + ": No space left on device.", true},
        {SettingsPath(), false,
         "Failed to save the settings.\nCannot write " + SettingsPath() + ": No space left on device.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CMainWindow* window = OpenMainWindow();
        const FileState provider = StateOf(ProviderConfigPath()), settings = StateOf(SettingsPath());
        g_blockedFile = c.blockedFile;
        SetFileWriteHook(FailBlockedFile);
        ExpectedDialog dialog = Dialog("Settings")
                                    .Do([c](wxDialog& d) {
                                        Tick(d, CSettingsDlg::ID_UPDATE_CHECK, true);
                                        if (c.changeNetwork)
                                            FillNetwork(d, "localhost", DaemonPort(), g_daemon->caFile());
                                        hook().Expect(MessageBox("Error", c.message));
                                    })
                                    .Press(wxID_OK);
        if (c.dialogStaysOpen)
            dialog.Press(wxID_CANCEL);
        OpenSettings(window, std::move(dialog));
        SetFileWriteHook(nullptr);
        EXPECT_TRUE(StateOf(ProviderConfigPath()) == provider);
        EXPECT_TRUE(StateOf(SettingsPath()) == settings);
        EXPECT_EQ(window->Config().m_updateCheck, !c.dialogStaysOpen);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return RunGuiTests(argc, argv, [] {
        zerv_test::EmulatorOptions hid;
        hid.serial = kHidSerial;
        hid.firmware = "2.0";
        hid.extraArgs = {"--initialize", std::string(kSoPin) + ":" + kUserPin + ":usb",
                         "--vid",        std::to_string(kVid),
                         "--pid",        std::to_string(kPid),
                         "--usage-page", std::to_string(kUsagePage)};
        g_hid = std::make_unique<EmulatorProcess>(hid);
        zerv_test::UseHidEmulators({g_hid.get()});
        g_daemon =
            std::make_unique<EmulatorProcess>(zerv_test::InitializedTlsDevice(kTlsSerial, kSoPin, kUserPin, "daemon"));
        // The first provider the window loads reads the working directory's
        // file, which the tests remove afterwards.
        return nlohmann::json({{"transport", {{"vid", kVid}, {"pid", kPid}, {"usagePage", kUsagePage}}}}).dump();
    });
}
