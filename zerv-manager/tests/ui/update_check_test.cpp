// "Check for Updates..." through the Help menu against the update-server
// emulator and emulated USB devices: what the user is told at each answer of
// the server, which device is asked about, and a whole firmware update on
// the worker, read back with pkcs11-tool and the device's own state.

#include "test_world.h"
#include "device_test_support.h"
#include "emulator_process.h"
#include "manager_harness.h"
#include "update_server.h"
#include "worker_thread.h"

#include <nlohmann/json.hpp>
#include <wx/bmpbuttn.h>
#include <wx/stopwatch.h>
#include <wx/utils.h>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace zerv_ui_test;
namespace fs = std::filesystem;

namespace {

const char* const kSerialA = "0F0000000071";
const char* const kSerialB = "0F0000000072";
const char* const kProgramQuestion =
    "A software update is required - do you want to download and install the new version?";

using zerv_test::Contains;

std::unique_ptr<zerv_test::EmulatorProcess> Device(const std::string& serial, const std::string& firmware = "2.0")
{
    zerv_test::EmulatorOptions options;
    options.serial = serial;
    options.framing = "channel";
    options.firmware = firmware;
    options.extraArgs = {"--initialize", std::string(kSoPin) + ":" + kUserPin + ":update"};
    return std::make_unique<zerv_test::EmulatorProcess>(options);
}

// The firmware version in the device's own state; empty while it runs the
// one it was started with.
std::string InstalledFirmware(const zerv_test::EmulatorProcess& device)
{
    std::ifstream in(device.stateFile() + ".system.json");
    nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
    return state.is_object() && state["firmware"].is_string() ? state["firmware"].get<std::string>() : "";
}

// The question names the device, the firmware it runs (the devices here run
// 2.0 unless a test starts one on another) and what the server offers (2.1
// in the scenario of most tests).
std::string FirmwareQuestion(const std::string& serial, const std::string& installed = "2.0",
                             const std::string& offered = "2.1")
{
    return "An updated version of the device firmware with serial no. " + serial +
           " is available - do you want to install it now?\nInstalled firmware: " + installed +
           "\nThe update server says: Firmware " + offered + " is available (the device runs " + installed + ").";
}

// What the window shows at each progress text of the update: the page as it
// is rendered once the window has handled the text, and whether the window,
// its refresh button and the device were held.
class ProgressRecorder {
public:
    struct Seen {
        std::string page;
        bool windowEnabled, refreshEnabled, deviceBusy;
    };
    explicit ProgressRecorder(CMainWindow* window) : m_window(window)
    {
        m_window->Bind(wxEVT_THREAD, &ProgressRecorder::OnEvent, this, ID_UPDATE_EVENT);
    }
    ~ProgressRecorder() { m_window->Unbind(wxEVT_THREAD, &ProgressRecorder::OnEvent, this, ID_UPDATE_EVENT); }
    std::vector<Seen> seen;

private:
    void OnEvent(wxThreadEvent& event)
    {
        if (m_inside) {
            event.Skip();  // on to the window's own handler
            return;
        }
        m_inside = true;
        std::unique_ptr<wxEvent> copy(event.Clone());
        m_window->ProcessWindowEvent(*copy);
        m_inside = false;
        seen.push_back({PageText(m_window), m_window->IsEnabled(), m_window->FindWindow(ID_REFRESH_BUTTON)->IsEnabled(),
                        m_window->DeviceBusy()});
    }
    CMainWindow* m_window;
    bool m_inside = false;
};

class UpdateCheckTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        m_dir = MakeTempDir("zerv-update-check-");
        m_server = std::make_unique<update_emu::UpdateServer>(m_dir + "/pki", 0, Offering("2.0"));
        WriteSettings(
            nlohmann::json{{"updateServer", m_server->baseAddress()}, {"updateServerCA", m_server->caFile()}}.dump());
        CMainWindow::s_openBrowser = [this](const wxString& address) {
            m_opened.push_back(std::string(address.utf8_str()));
            return true;
        };
    }
    void TearDown() override
    {
        ManagerTest::TearDown();
        CMainWindow::s_openBrowser = [](const wxString&) { return false; };
        WriteSettings();
        m_server.reset();
        fs::remove_all(m_dir);
    }

    // A server that offers this firmware; the program is current.
    static update_emu::Scenario Offering(const std::string& firmware)
    {
        update_emu::Scenario scenario;
        scenario.firmwareMajor = std::stoi(firmware.substr(0, firmware.find('.')));
        scenario.firmwareMinor = std::stoi(firmware.substr(firmware.find('.') + 1));
        return scenario;
    }

    CMainWindow* Open(const std::vector<const zerv_test::EmulatorProcess*>& devices)
    {
        zerv_test::UseHidEmulators(devices);
        return OpenMainWindow();
    }

    // The queries of the firmware sessions the server was asked for.
    std::vector<std::string> FirmwareSessions()
    {
        std::vector<std::string> queries;
        for (const auto& request : m_server->Requests())
            if (request.path == "/updates/update")
                queries.push_back(request.query);
        return queries;
    }

    void ExpectWindowUsable(CMainWindow* window)
    {
        EXPECT_FALSE(wxIsBusy()) << "the busy cursor stayed";
        EXPECT_TRUE(window->IsEnabled());
        EXPECT_TRUE(window->FindWindow(ID_REFRESH_BUTTON)->IsEnabled());
        EXPECT_FALSE(window->DeviceBusy());
        EXPECT_FALSE(window->JobRunning());
    }

    std::string m_dir;
    std::unique_ptr<update_emu::UpdateServer> m_server;
    std::vector<std::string> m_opened;
};

TEST_F(UpdateCheckTest, WhatTheUserIsToldAtEachAnswerOfTheServer)
{
    auto device = Device(kSerialA);
    CMainWindow* window = Open({device.get()});
    const std::string check = std::string("version=3.2&sn=") + kSerialA + "&checkOnly=true";
    struct Case {
        const char* what;
        const char* latest;     // the newest program version
        const char* url;        // where the server sends an outdated program
        const char* faultPath;  // a request answered with status 500, or null
        ExpectedDialog dialog;
        std::vector<std::string> opened;
        bool firmwareChecked;
    } cases[] = {
        {"all current", "3.2", "", nullptr, MessageBox("", "The device firmware 2.0 is up to date."), {}, true},
        {"outdated, https, taken",
         "3.3",
         "https://downloads.example/zerv.tar.gz",
         nullptr,
         MessageBox("Update available", kProgramQuestion, wxID_YES),
         {"https://downloads.example/zerv.tar.gz"},
         false},
        {"outdated, https, declined",
         "3.3",
         "https://downloads.example/zerv.tar.gz",
         nullptr,
         MessageBox("Update available", kProgramQuestion, wxID_NO),
         {},
         false},
        {"outdated, http",
         "3.3",
         "http://downloads.example/zerv.tar.gz",
         nullptr,
         MessageBox("Error", "Update check failed: the server's download address is not an https address."),
         {},
         false},
        {"version check fails",
         "3.2",
         "",
         "/updates/version",
         MessageBox("Error", "Update check failed - error 500 encountered while communicating with the server."),
         {},
         false},
        {"firmware check fails",
         "3.2",
         "",
         "/updates/update",
         MessageBox("Error", "Update failed, server error: 500"),
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        update_emu::Scenario scenario = Offering("2.0");
        scenario.latestVersion = c.latest;
        scenario.downloadUrl = c.url;
        m_server->SetScenario(scenario);
        if (c.faultPath)
            m_server->InjectFault(update_emu::Fault::Status500, 1, c.faultPath);
        m_server->ClearRequests();
        m_opened.clear();
        hook().Expect(c.dialog);
        ChooseMenu(window, ID_CHECK_UPDATES_MI);
        ASSERT_TRUE(hook().AllAnswered());
        EXPECT_EQ(m_opened, c.opened);
        EXPECT_EQ(FirmwareSessions(), c.firmwareChecked ? std::vector<std::string>{check} : std::vector<std::string>{});
        ExpectWindowUsable(window);
    }
    EXPECT_EQ(InstalledFirmware(*device), "") << "nothing was installed";
}

TEST_F(UpdateCheckTest, WithNoDeviceListedTheSoftwareIsUpToDate)
{
    CMainWindow* window = Open({});
    ASSERT_TRUE(DeviceSerials(window).empty());
    hook().Expect(MessageBox("Up to date", "Software is up to date"));
    ChooseMenu(window, ID_CHECK_UPDATES_MI);
    std::vector<std::string> paths;
    for (const auto& request : m_server->Requests())
        paths.push_back(request.path);
    EXPECT_EQ(paths, std::vector<std::string>{"/updates/version"});
    ExpectWindowUsable(window);
}

TEST_F(UpdateCheckTest, WithAnotherMakersProviderOnlyTheProgramIsChecked)
{
    auto device = Device(kSerialA);
    zerv_test::UseHidEmulators({device.get()});
    UseAnotherMakersProvider(m_server->baseAddress(), m_server->caFile());
    CMainWindow* window = OpenMainWindow();
    for (const char* latest : {"3.2", "3.3"}) {
        SCOPED_TRACE(latest);
        update_emu::Scenario scenario = Offering("2.1");
        scenario.latestVersion = latest;
        m_server->SetScenario(scenario);
        m_server->ClearRequests();
        // Current: nothing at all is shown; outdated: the program is offered.
        if (std::string(latest) == "3.3")
            hook().Expect(MessageBox("Update available", kProgramQuestion, wxID_NO));
        ChooseMenu(window, ID_CHECK_UPDATES_MI);
        ASSERT_TRUE(hook().AllAnswered());
        std::vector<std::string> paths;
        for (const auto& request : m_server->Requests())
            paths.push_back(request.path);
        EXPECT_EQ(paths, std::vector<std::string>{"/updates/version"});
        ExpectWindowUsable(window);
    }
    EXPECT_EQ(InstalledFirmware(*device), "");
}

TEST_F(UpdateCheckTest, OnlyTheSelectedDeviceIsAskedAbout)
{
    auto a = Device(kSerialA), b = Device(kSerialB);
    m_server->SetScenario(Offering("2.1"));
    CMainWindow* window = Open({a.get(), b.get()});
    for (const char* serial : {kSerialB, kSerialA}) {
        SCOPED_TRACE(serial);
        SelectDevice(window, serial);
        m_server->ClearRequests();
        hook().Expect(MessageBox("", FirmwareQuestion(serial), wxID_NO));
        ChooseMenu(window, ID_CHECK_UPDATES_MI);
        EXPECT_EQ(FirmwareSessions(),
                  std::vector<std::string>{std::string("version=3.2&sn=") + serial + "&checkOnly=true"});
        ExpectWindowUsable(window);
    }
    EXPECT_EQ(InstalledFirmware(*a), "");
    EXPECT_EQ(InstalledFirmware(*b), "");
}

// Enter answers No: nothing is installed, and the server is never asked for
// the installing session.
TEST_F(UpdateCheckTest, EnterOnTheFirmwareQuestionInstallsNothing)
{
    auto device = Device(kSerialA);
    m_server->SetScenario(Offering("2.1"));
    CMainWindow* window = Open({device.get()});
    m_server->ClearRequests();
    hook().Expect(MessageBox("", FirmwareQuestion(kSerialA), kPressEnter));
    ChooseMenu(window, ID_CHECK_UPDATES_MI);
    ASSERT_TRUE(hook().AllAnswered());
    ExpectWindowUsable(window);
    EXPECT_EQ(FirmwareSessions(),
              std::vector<std::string>{std::string("version=3.2&sn=") + kSerialA + "&checkOnly=true"});
    EXPECT_EQ(InstalledFirmware(*device), "");
    EXPECT_EQ(Pkcs11ToolTokens(zerv_test::ProviderPath()).at(0).at("firmware version"), "2.0");
}

TEST_F(UpdateCheckTest, AFirmwareUpdateShowsItsProgressAndTheDeviceThenReportsTheNewVersion)
{
    auto other = Device(kSerialA), device = Device(kSerialB);
    update_emu::Scenario scenario = Offering("2.1");
    // Text from the server, never markup of the page.
    scenario.firmwareNotes = " <b>Fixes</b> & <a href=\"file:///etc/passwd\">notes</a>";
    m_server->SetScenario(scenario);
    CMainWindow* window = Open({other.get(), device.get()});
    SelectDevice(window, kSerialB);
    ProgressRecorder progress(window);
    hook().Expect(MessageBox("", FirmwareQuestion(kSerialB), wxID_YES));
    hook().Expect(MessageBox("", "The device firmware was updated to 2.1."));
    ChooseMenu(window, ID_CHECK_UPDATES_MI);
    WaitForJob(window);
    ASSERT_TRUE(hook().AllAnswered());

    // Each text of the session replaced the page while the window was held.
    std::vector<std::string> pages;
    for (const auto& seen : progress.seen) {
        pages.push_back(seen.page);
        EXPECT_FALSE(seen.windowEnabled);
        EXPECT_FALSE(seen.refreshEnabled);
        EXPECT_TRUE(seen.deviceBusy);
    }
    EXPECT_EQ(pages, (std::vector<std::string>{"Reading the device's firmware version...",
                                               "Sending firmware 2.1 to the device... <b>Fixes</b> & <a "
                                               "href=\"file:///etc/passwd\">notes</a>",
                                               "Activating firmware 2.1..."}));
    ExpectWindowUsable(window);
    EXPECT_EQ(FirmwareSessions().back(), std::string("version=3.2&sn=") + kSerialB + "&checkOnly=false");

    // Other roads: the device's own state and a PKCS#11 client; the other
    // device is untouched.
    EXPECT_EQ(InstalledFirmware(*device), "2.1");
    EXPECT_EQ(InstalledFirmware(*other), "");
    std::map<std::string, std::string> firmware;
    for (auto& token : Pkcs11ToolTokens(zerv_test::ProviderPath()))
        firmware[token["serial num"]] = token["firmware version"];
    EXPECT_EQ(firmware, (std::map<std::string, std::string>{{kSerialA, "2.0"}, {kSerialB, "2.1"}}));

    // The window lists the device anew, and the next device command works.
    SelectDevice(window, kSerialB);
    EXPECT_EQ(PageFields(window)["Firmware Version:"], "2.1");
    hook().Expect(Dialog("Enter Password").Type(wxID_ANY, kSoPin).Press(wxID_OK));
    ChooseMenu(window, ID_READ_LOGS_MI);
    EXPECT_TRUE(Contains(std::string(window->PageText().utf8_str()), " Token initialized<br>")) << window->PageText();
    hook().Expect(MessageBox("", "The device firmware 2.1 is up to date."));
    ChooseMenu(window, ID_CHECK_UPDATES_MI);
}

nlohmann::json ReadJsonFile(const std::string& path)
{
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
}

// Whether the device's own event log records a backup.
bool LogsABackup(const zerv_test::EmulatorProcess& device)
{
    nlohmann::json state = ReadJsonFile(device.stateFile());
    if (!state.is_object() || !state["log"].is_array())
        return false;
    for (const auto& entry : state["log"])
        if (entry.value("text", std::string()) == "Backup")
            return true;
    return false;
}

// The update server's own offer (1.16): after the update the device is
// current, the notice ends, and the device that was updated stays selected
// for the next command.
TEST_F(UpdateCheckTest, AfterAnUpdateTheDeviceStaysSelectedAndIsCurrent)
{
    auto a = Device(kSerialA), b = Device(kSerialB, "1.6");
    m_server->SetScenario(update_emu::Scenario());
    hook().Expect(MessageBox("Firmware update available",
                             "A firmware upgrade is available for this device.\nYou can update the firmware by going "
                             "to Help->Check for updates..."));
    CMainWindow* window = Open({a.get(), b.get()});
    ASSERT_TRUE(hook().AllAnswered());
    SelectDevice(window, kSerialB);
    EXPECT_TRUE(Contains(PageText(window), "A firmware upgrade is available for this device.")) << PageText(window);

    // No notice after the update: its refresh lists only current devices.
    hook().Expect(MessageBox("", FirmwareQuestion(kSerialB, "1.6", "1.16"), wxID_YES));
    hook().Expect(MessageBox("", "The device firmware was updated to 1.16."));
    ChooseMenu(window, ID_CHECK_UPDATES_MI);
    WaitForJob(window);
    ASSERT_TRUE(hook().AllAnswered());
    EXPECT_EQ(InstalledFirmware(*b), "1.16");
    EXPECT_EQ(InstalledFirmware(*a), "");
    EXPECT_EQ(SelectedSerial(window), kSerialB);
    std::map<std::string, std::string> page = PageFields(window);
    EXPECT_EQ(page["Serial Number:"], kSerialB);
    EXPECT_EQ(page["Firmware Version:"], "1.16");
    EXPECT_FALSE(Contains(PageText(window), "firmware upgrade")) << PageText(window);
    // The same after a refresh of its own.
    Click(window, ID_REFRESH_BUTTON);
    EXPECT_EQ(SelectedSerial(window), kSerialB);

    // The next command acts on B: the backup is B's, by both devices' own records.
    std::string path = m_dir + "/b.zbk";
    hook().Expect(FileChooser("Save the device backup file", path));
    hook().Expect(MessageBox("", "Backup completed.\nFile: " + path));
    ChooseMenu(window, ID_BACKUP_MI);
    ASSERT_TRUE(hook().AllAnswered());
    EXPECT_TRUE(LogsABackup(*b));
    EXPECT_FALSE(LogsABackup(*a));
    std::string image = zerv_test::ReadFile(path);
    ASSERT_GE(image.size(), 24u);
    EXPECT_EQ(image.substr(0, 8), "ZERVIMG2");
    nlohmann::json system = ReadJsonFile(b->stateFile() + ".system.json");
    EXPECT_EQ(zerv_test::ToHex(image.substr(8, 16)), system.value("backupDomain", std::string()))
        << "sealed to B's backup domain";
}

// A server out of bounds while the window checks for a firmware update: the
// stop box with the client's message, within the bound, and the window
// usable afterwards.
TEST_F(UpdateCheckTest, AServerOutOfBoundsEndsTheCheckWithAMessage)
{
    auto device = Device(kSerialA);
    CMainWindow* window = Open({device.get()});
    struct Case {
        const char* name;
        update_emu::SessionTrick trick;
        bool deepNesting;
        const char* message;
        int withinSeconds;
    } cases[] = {
        {"nested 100,000 deep", update_emu::SessionTrick::None, true, "Update failed: unable to parse server response.",
         30},
        {"a huge delay", update_emu::SessionTrick::HugeDelay, false,
         "Update failed: the server asked for a delay of 4294967295 ms; at most 30000 ms are allowed.", 30},
        {"endless rounds", update_emu::SessionTrick::EndlessRounds, false,
         "Update failed: the server sent more than 100 rounds of device commands.", 30},
        {"a numeric command", update_emu::SessionTrick::NumericCommand, false,
         "Update failed: the server sent a device command that is not a text.", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        update_emu::Scenario scenario = Offering("2.1");
        scenario.trick = c.trick;
        m_server->SetScenario(scenario);
        m_server->ClearFaults();
        if (c.deepNesting)
            m_server->InjectFault(update_emu::Fault::DeepNesting, 1, "/updates/update");
        hook().Expect(MessageBox("Error", c.message));
        wxStopWatch watch;
        ChooseMenu(window, ID_CHECK_UPDATES_MI);
        ASSERT_TRUE(hook().AllAnswered());
        EXPECT_LT(watch.Time(), c.withinSeconds * 1000L);
        ExpectWindowUsable(window);
    }
    EXPECT_EQ(InstalledFirmware(*device), "");
    // The window works on: the next check is answered.
    m_server->SetScenario(Offering("2.0"));
    hook().Expect(MessageBox("", "The device firmware 2.0 is up to date."));
    ChooseMenu(window, ID_CHECK_UPDATES_MI);
}

TEST_F(UpdateCheckTest, ClosingTheWindowDuringAnUpdateWaitsForIt)
{
    auto device = Device(kSerialA);
    m_server->SetScenario(Offering("2.1"));
    CMainWindow* window = Open({device.get()});
    hook().Expect(MessageBox("", FirmwareQuestion(kSerialA), wxID_YES));
    ChooseMenu(window, ID_CHECK_UPDATES_MI);
    ASSERT_TRUE(window->JobRunning());
    // A device halfway through its update is not left behind: the window
    // closes once the session has ended, and nothing is shown.
    EXPECT_TRUE(window->Close());
    EXPECT_EQ(InstalledFirmware(*device), "2.1");
    EXPECT_EQ(m_server->OpenSessions(), 0u);
    Settle();
}

TEST_F(UpdateCheckTest, AThreadThatCannotBeCreatedLeavesTheWindowUsable)
{
    auto device = Device(kSerialA);
    m_server->SetScenario(Offering("2.1"));
    CMainWindow* window = Open({device.get()});
    std::string page = PageText(window);
    CWorkerThread::RefuseNextCreate();
    hook().Expect(MessageBox("", FirmwareQuestion(kSerialA), wxID_YES));
    hook().Expect(MessageBox("Error", "Can't create thread!"));
    ChooseMenu(window, ID_CHECK_UPDATES_MI);
    ASSERT_TRUE(hook().AllAnswered());
    ExpectWindowUsable(window);
    EXPECT_EQ(PageText(window), page);
    for (const std::string& query : FirmwareSessions())
        EXPECT_FALSE(Contains(query, "checkOnly=false")) << query;
    EXPECT_EQ(InstalledFirmware(*device), "");
    // The window works: the next check asks again.
    hook().Expect(MessageBox("", FirmwareQuestion(kSerialA), wxID_NO));
    ChooseMenu(window, ID_CHECK_UPDATES_MI);
}

}  // namespace
