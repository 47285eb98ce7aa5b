// The update check's body without windows, as the runner runs it (no provider
// scope), against the update-server emulator and an emulated USB device with
// a scripted user: what the user is told, which device the server is asked
// about, and that the provider is left as the next command needs it.

#include "check_updates_command.h"
#include "test_world.h"
#include "command_list.h"
#include "emulator_process.h"
#include "exception.h"
#include "provider_loader.h"
#include "scripted_user_interface.h"
#include "update_rpc.h"
#include "update_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

namespace {

const char* const kUpdateDeviceSerial = "0F0000000081";
const char* const kOther = "0F0000000082";
const char* const kAbsent = "0F00000000FF";

// The scripted user, with what the body handed to the browser and to the
// background update.
class UpdateUserInterface : public ScriptedUserInterface, public FirmwareUpdater {
public:
    UpdateUserInterface() { dialogs.Provide<FirmwareUpdater>(*this); }
    std::vector<std::string> opened, firmwareUpdates;

    void ShowStop(const wxString& text) override { shown.push_back("Stop: " + std::string(text.utf8_str())); }
    bool OpenInBrowser(const std::string& address) override
    {
        opened.push_back(address);
        return true;
    }
    bool RunFirmwareUpdate(const std::string& serial) override
    {
        firmwareUpdates.push_back(serial);
        return true;
    }
};

class UpdateCheckBody : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zerv_test::EmulatorOptions options;
        options.serial = kUpdateDeviceSerial;
        options.framing = "channel";
        options.firmware = "2.0";
        options.extraArgs = {"--initialize", zerv_test::kSoPin + ":" + zerv_test::kUserPin + ":update"};
        s_device = std::make_unique<zerv_test::EmulatorProcess>(options);
        options.serial = kOther;
        s_other = std::make_unique<zerv_test::EmulatorProcess>(options);
        zerv_test::UseHidEmulators({s_device.get(), s_other.get()});
        zerv_test::PrepareWorkDir();
        ASSERT_EQ(iLoadLib(&s_library, &pFunctionList, ZERV_PROVIDER), kLoadOk);
        s_dir = zerv_test::MakeTempDir("zerv-update-body-");
        s_server = std::make_unique<update_emu::UpdateServer>(s_dir + "/pki");
    }
    static void TearDownTestSuite()
    {
        s_server.reset();
        fs::remove_all(s_dir);
        vUnloadLib(s_library);
        s_device.reset();
        s_other.reset();
    }

    void SetUp() override
    {
        s_server->ClearRequests();
        s_server->ClearFaults();
    }

    // The body as the runner runs it: no provider scope of its own.
    CommandContext& Run(const std::string& serial)
    {
        m_context = std::make_unique<CommandContext>(m_ui);
        m_context->serial = serial;
        m_context->updateServer = s_server->baseAddress();
        m_context->updateServerCA = s_server->caFile();
        RunCheckUpdates(*m_context);
        return *m_context;
    }

    std::vector<std::string> Paths()
    {
        std::vector<std::string> paths;
        for (const auto& request : s_server->Requests())
            paths.push_back(request.path + "?" + request.query);
        return paths;
    }

    static update_emu::Scenario Offering(int minor, const std::string& latest = "3.2")
    {
        update_emu::Scenario scenario;
        scenario.firmwareMajor = 2;
        scenario.firmwareMinor = minor;
        scenario.latestVersion = latest;
        return scenario;
    }

    inline static std::unique_ptr<zerv_test::EmulatorProcess> s_device, s_other;
    inline static std::unique_ptr<update_emu::UpdateServer> s_server;
    inline static wxDllType s_library = nullptr;
    inline static std::string s_dir;
    UpdateUserInterface m_ui;
    std::unique_ptr<CommandContext> m_context;
};

// The most memory this process has held so far.
long MaxResidentKiB()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

const std::string kVersion = "/updates/version?version=3.2";
const std::string kCheck = std::string("/updates/update?version=3.2&sn=") + kUpdateDeviceSerial + "&checkOnly=true";
// A check session: the query, then the device's answer posted back.
const std::string kResults = "/updates/results?";
// It names the device, the firmware it runs and what the server offers.
const std::string kFirmwareQuestion = std::string(": An updated version of the device firmware with serial no. ") +
                                      kUpdateDeviceSerial +
                                      " is available - do you want to install it now?\nInstalled firmware: 2.0\n"
                                      "The update server says: Firmware 2.1 is available (the device runs 2.0).";

TEST_F(UpdateCheckBody, EachAnswerEndsWhereTheUserExpects)
{
    struct Case {
        const char* what;
        update_emu::Scenario scenario;
        std::string serial;
        std::deque<bool> answers;
        std::vector<std::string> shown, questions, requests, firmwareUpdates, opened;
        bool gone;
    } cases[] = {
        {"current",
         Offering(0),
         kUpdateDeviceSerial,
         {},
         {"Notice (): The device firmware 2.0 is up to date."},
         {},
         {kVersion, kCheck, kResults},
         {},
         {},
         false},
        {"no device listed",
         Offering(1),
         "",
         {},
         {"Notice (Up to date): Software is up to date"},
         {},
         {kVersion},
         {},
         {},
         false},
        {"the device went away",
         Offering(1),
         kAbsent,
         {},
         {"Error: The selected device is no longer connected."},
         {},
         {kVersion},
         {},
         {},
         true},
        {"firmware declined",
         Offering(1),
         kUpdateDeviceSerial,
         {false},
         {},
         {kFirmwareQuestion},
         {kVersion, kCheck, kResults},
         {},
         {},
         false},
        {"firmware taken",
         Offering(1),
         kUpdateDeviceSerial,
         {true},
         {},
         {kFirmwareQuestion},
         {kVersion, kCheck, kResults},
         {kUpdateDeviceSerial},
         {},
         false},
        {"newer program taken",
         Offering(1, "3.3"),
         kUpdateDeviceSerial,
         {true},
         {},
         {"Update available: A software update is required - do you want to download and install the new "
          "version?"},
         {kVersion},
         {},
         {update_emu::Scenario().downloadUrl},
         false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_server->SetScenario(c.scenario);
        s_server->ClearRequests();
        m_ui = UpdateUserInterface();
        m_ui.answers = c.answers;
        CommandContext& context = Run(c.serial);
        EXPECT_EQ(m_ui.shown, c.shown);
        EXPECT_EQ(m_ui.questions, c.questions);
        // Enter answers No where the device would be rewritten, and only there.
        ASSERT_EQ(m_ui.destructive.size(), m_ui.questions.size());
        for (size_t i = 0; i < m_ui.questions.size(); ++i)
            EXPECT_EQ(m_ui.destructive[i], m_ui.questions[i] == kFirmwareQuestion) << m_ui.questions[i];
        EXPECT_EQ(Paths(), c.requests);
        EXPECT_EQ(m_ui.firmwareUpdates, c.firmwareUpdates);
        EXPECT_EQ(m_ui.opened, c.opened);
        EXPECT_EQ(context.deviceGone, c.gone);

        // The session let go of the provider and no scope is left open: the
        // next command starts its own and finds the device.
        EXPECT_FALSE(CProviderScope::IsOpen());
        CProviderScope next;
        EXPECT_EQ(next.InitializeResult(), CKR_OK);
        CK_SLOT_ID slot = 0;
        CK_TOKEN_INFO info = {};
        EXPECT_TRUE(FindSlotBySerial(kUpdateDeviceSerial, slot, info));
    }
}

TEST_F(UpdateCheckBody, FailuresOfTheServerAreShownWithTheClientsText)
{
    struct Case {
        const char* what;
        update_emu::Fault fault;
        const char* path;
        std::string shown;
    } cases[] = {
        {"version check answered 500", update_emu::Fault::Status500, "/updates/version",
         "Stop: Update check failed - error 500 encountered while communicating with the server."},
        {"version check not JSON", update_emu::Fault::NotJson, "/updates/version",
         "Stop: Update check failed: unable to parse server response."},
        {"firmware check answered 500", update_emu::Fault::Status500, "/updates/update",
         "Stop: Update failed, server error: 500"},
        {"firmware check in an array", update_emu::Fault::JsonArray, "/updates/update",
         "Stop: Update failed: unable to parse server response."},
        // Neither is "no update".
        {"firmware check's device work without a session", update_emu::Fault::MissingSession, "/updates/update",
         "Stop: Update failed: the server sent device commands without a session."},
        {"firmware check's answer in arrays", update_emu::Fault::WrongFieldTypes, "/updates/results",
         "Stop: Update failed: unable to parse server response: \"updateAvailable\" is an array, not a boolean."},
    };
    s_server->SetScenario(Offering(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_ui.shown.clear();
        s_server->ClearFaults();
        s_server->InjectFault(c.fault, 1, c.path);
        Run(kUpdateDeviceSerial);
        EXPECT_EQ(m_ui.shown, std::vector<std::string>{c.shown});
        EXPECT_TRUE(m_ui.questions.empty());
        EXPECT_FALSE(CProviderScope::IsOpen());
    }
}

TEST_F(UpdateCheckBody, ASessionDrivesOnlyTheDeviceItIsAbout)
{
    // A server that sends the device work to another device than the one
    // asked about, or to none in particular (the first one found).
    const std::optional<std::string> named[] = {std::string(kOther), std::string()};
    const std::string refused =
        std::string("Update failed: the server asked for a device other than ") + kUpdateDeviceSerial + ".";
    for (const auto& serial : named) {
        SCOPED_TRACE(*serial);
        update_emu::Scenario scenario = Offering(1);
        scenario.commandSerial = serial;
        s_server->SetScenario(scenario);
        m_ui.shown.clear();
        Run(kUpdateDeviceSerial);
        EXPECT_EQ(m_ui.shown, std::vector<std::string>{"Stop: " + refused});
        EXPECT_TRUE(m_ui.questions.empty());
        // The firmware update itself is kept to its device the same way, and
        // nothing reaches the other device (the provider is not in use here).
        size_t otherBefore = s_other->tracedRequests().size();
        UpdateRPC rpc(0, s_server->baseAddress(), s_server->caFile());
        std::string message;
        try {
            rpc.UpdateFirmware(kUpdateDeviceSerial, message);
            ADD_FAILURE() << "the update ran: " << message;
        } catch (const qorutil::Exception& e) {
            EXPECT_EQ(std::string(e.what()), refused);
        }
        EXPECT_EQ(s_other->tracedRequests().size(), otherBefore) << "the other device was driven";
    }
}

TEST_F(UpdateCheckBody, ACaBundleThatIsNoFileEndsTheCheckAtOnceNamingIt)
{
    // A FIFO nobody writes would hold the check (and the window) for ever,
    // a huge file would be read whole into memory.
    zerv_test::TempDir dir("zerv-update-ca-");
    ASSERT_EQ(mkfifo(dir.file("fifo.pem").c_str(), 0600), 0);
    fs::create_directory(dir.file("folder.pem"));
    std::ofstream(dir.file("huge.pem")).close();
    fs::resize_file(dir.file("huge.pem"), uint64_t(2) << 30);
    const std::pair<std::string, std::string> cases[] = {{"fifo.pem", "is a pipe (FIFO), not a file."},
                                                         {"folder.pem", "is a folder, not a file."},
                                                         {"huge.pem", "is larger than 16 MiB."}};
    s_server->SetScenario(Offering(1));
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        s_server->ClearRequests();
        m_ui = UpdateUserInterface();
        long before = MaxResidentKiB();
        auto check = std::async(std::launch::async, [&] {
            m_context = std::make_unique<CommandContext>(m_ui);
            m_context->serial = kUpdateDeviceSerial;
            m_context->updateServer = s_server->baseAddress();
            m_context->updateServerCA = dir.file(name);
            RunCheckUpdates(*m_context);
        });
        if (check.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the check still runs after 60 s";
            int fd = open(dir.file("fifo.pem").c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked read end
            if (fd >= 0)
                close(fd);
        }
        check.get();
        EXPECT_EQ(m_ui.shown, std::vector<std::string>{"Stop: Update check failed: The CA bundle is refused: " +
                                                       dir.file(name) + " " + reason});
        EXPECT_TRUE(Paths().empty()) << "the server was asked";
        EXPECT_LT(MaxResidentKiB() - before, 256 * 1024) << "the bundle was read into memory";
    }
}

TEST_F(UpdateCheckBody, AHeldProviderIsNeverFinalizedUnderItsHolder)
{
    // As while a background job holds the device: the session would end
    // the provider under it, so nothing is asked of the device.
    s_server->SetScenario(Offering(1));
    CProviderScope job;
    ASSERT_EQ(job.InitializeResult(), CKR_OK);
    Run(kUpdateDeviceSerial);
    EXPECT_EQ(m_ui.shown,
              std::vector<std::string>{"Error: The device is busy - please wait until the running job has ended."});
    EXPECT_EQ(Paths(), std::vector<std::string>{kVersion});
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info = {};
    EXPECT_TRUE(FindSlotBySerial(kUpdateDeviceSerial, slot, info)) << "the holder's provider was finalized";
}

}  // namespace
