// The backup domain dialog through the menu, against two emulated devices and
// the update-server emulator: a domain created on one device, a second one
// joined to it with the owner's question answered either way, the server's
// refusals, and the cases where the dialog must not act. What the devices
// hold is read back from their own state and by restoring one device's backup
// on the other through the provider.

#include "test_world.h"
#include "backup_domain_dlg.h"
#include "device_test_support.h"
#include "emulator_process.h"
#include "manager_harness.h"
#include "storage_through_provider.h"
#include "update_server.h"

#include <nlohmann/json.hpp>

#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

using namespace zerv_ui_test;
using zerv_test::EmulatorOptions;
using zerv_test::EmulatorProcess;
namespace fs = std::filesystem;

namespace {

const char* const kCaption = "Manage Zerv Backup Domain";
using zerv_test::kSoPin;
using zerv_test::kUserPin;
const char* const kFirst = "0A00000000A1";
const char* const kSecond = "0B00000000B2";
constexpr CK_RV kRvOtherDomain = 0x80000003;  // the device's "backup of another domain"

std::unique_ptr<EmulatorProcess> Device(const std::string& serial)
{
    EmulatorOptions options;
    options.serial = serial;
    options.framing = "channel";
    options.firmware = "2.0";  // no firmware update on offer
    options.extraArgs = {"--initialize", kSoPin + ":" + kUserPin + ":" + serial.substr(8)};
    return std::make_unique<EmulatorProcess>(options);
}

// The question before a new domain replaces the device's own: it names the
// device and what the user loses.
ExpectedDialog CreateQuestion(const std::string& serial, int answer)
{
    return MessageBox("Create a new backup domain",
                      "Create a new backup domain for the device with serial no. " + serial +
                          "?\nBackups made before can no longer be restored on this device.",
                      answer);
}

// The device's domain secret as the device keeps it beside its storage.
std::string DomainSecret(const EmulatorProcess& device)
{
    std::ifstream in(device.stateFile() + ".system.json", std::ios::binary);
    return nlohmann::json::parse(in).at("backupDomainSecret").get<std::string>();
}

// What the device holds, as its state file says: all but its event log and
// the clock offset that the provider sets whenever it opens the device.
std::string Holding(const EmulatorProcess& device)
{
    std::ifstream in(device.stateFile(), std::ios::binary);
    nlohmann::json state = nlohmann::json::parse(in);
    state.erase("log");
    state.erase("clockOffset");
    return state.dump(1);
}

// The server's question before a join, with the device whose domain it is.
std::string JoinQuestion(const std::string& owner)
{
    return update_emu::Scenario().joinPrompt + "\nThe backup domain is that of the device with serial no. " + owner +
           ".";
}

// The user plugging in the new device while the server's question is open:
// runs before the harness answers the box.
class PlugInWhileAsked : public wxModalDialogHook {
public:
    std::string question;
    std::function<void()> plug;

protected:
    int Enter(wxDialog* dialog) override
    {
        auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
        if (box && plug && std::string(box->GetMessage().utf8_str()).rfind(question, 0) == 0) {
            plug();
            plug = nullptr;
        }
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

class BackupDomainTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        m_dir = zerv_test::MakeTempDir("zerv-domain-");
        m_server = std::make_unique<update_emu::UpdateServer>(m_dir + "/pki");
        WriteSettings(
            nlohmann::json{{"updateServer", m_server->baseAddress()}, {"updateServerCA", m_server->caFile()}}.dump());
        m_plug.question = update_emu::Scenario().joinPrompt;
        m_plug.Register();
    }
    void TearDown() override
    {
        m_plug.Unregister();
        ManagerTest::TearDown();
        CloseMainWindows();
        WriteSettings();
        m_server.reset();
        fs::remove_all(m_dir);
    }

    // The requests that reached the server, as "METHOD path" lines.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const auto& request : m_server->Requests())
            sent.push_back(request.method + " " + request.path);
        return sent;
    }
    // The bodies of the results posts that carried the owner's answer.
    std::vector<nlohmann::json> Answers() const
    {
        std::vector<nlohmann::json> answers;
        for (const auto& request : m_server->Requests()) {
            nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
            if (body.is_object() && body.contains("promptResponse"))
                answers.push_back(body["promptResponse"]);
        }
        return answers;
    }

    std::string m_dir;
    std::unique_ptr<update_emu::UpdateServer> m_server;
    PlugInWhileAsked m_plug;
};

// What the dialog says it acts on, its line breaks read as blanks.
std::string DeviceText(wxDialog& dialog)
{
    auto* text = FindControl<wxStaticText>(dialog, CBackupDomainDlg::ID_DEVICE_TEXT);
    std::string label = text ? std::string(text->GetLabel().utf8_str()) : std::string();
    std::replace(label.begin(), label.end(), '\n', ' ');
    return label;
}

const char* const kMoreThanOne = "More than one device was found - ensure that only one device is plugged in.";
// What the dialog says up front with two devices plugged in, the first selected.
const std::string kOneDeviceOnly = std::string(
                                       "More than one device is plugged in. Creating or joining a backup "
                                       "domain needs one device only: unplug every device but the one to "
                                       "act on, ") +
                                   kFirst + " (selected in the main window), before pressing a button.";

TEST_F(BackupDomainTest, ADomainCreatedOnOneDeviceIsJoinedByAnotherOnlyWhenTheOwnerSaysYes)
{
    for (bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "Yes" : "No, by Enter");
        m_server->ClearRequests();
        auto first = Device(kFirst), second = Device(kSecond);
        const std::string firstFactory = DomainSecret(*first), secondFactory = DomainSecret(*second);
        ASSERT_NE(firstFactory, secondFactory) << "each device leaves the factory in a domain of its own";

        zerv_test::UseHidEmulators({first.get()});
        CMainWindow* window = OpenMainWindow();
        ASSERT_EQ(SelectedSerial(window), kFirst);

        std::string image;
        std::string firstCreated;
        hook().Expect(Dialog(kCaption)
                          .Do([](wxDialog& dialog) {
                              EXPECT_EQ(
                                  DeviceText(dialog),
                                  std::string("The buttons act on the device selected in the main window: ") + kFirst);
                          })
                          .Press(CBackupDomainDlg::ID_CREATE_BUTTON)
                          .Do([&](wxDialog&) {
                              // A backup of the new domain: the second device, of its own
                              // domain, refuses it and keeps what it holds.
                              firstCreated = DomainSecret(*first);
                              ASSERT_EQ(zerv_test::BackupStorage(*first, image), CKR_OK);
                              std::string held = Holding(*second);
                              EXPECT_EQ(zerv_test::RestoreStorage(*second, image), kRvOtherDomain);
                              EXPECT_EQ(Holding(*second), held);
                              // The domain's device alone again for the join.
                              zerv_test::UseHidEmulators({first.get()});
                          })
                          .Press(CBackupDomainDlg::ID_JOIN_BUTTON)
                          .Press(wxID_OK));
        hook().Expect(CreateQuestion(kFirst, wxID_YES));
        hook().Expect(MessageBox("", "New backup domain created."));
        m_plug.plug = [&] { zerv_test::UseHidEmulators({first.get(), second.get()}); };
        // The question and the outcome name the devices.
        hook().Expect(MessageBox("", JoinQuestion(kFirst), yes ? wxID_YES : kPressEnter));
        if (yes)
            hook().Expect(MessageBox("", std::string("Backup domain join succeeded.\nThe device with serial no. ") +
                                             kSecond + " joined the backup domain of the device with serial no. " +
                                             kFirst + "."));
        ChooseMenu(window, ID_BACKUP_DOMAIN_MI);
        EXPECT_TRUE(hook().AllAnswered());

        // The sessions finalized the provider under the window: its next
        // device work still lists both devices, now plugged in.
        Click(window, ID_REFRESH_BUTTON);
        EXPECT_EQ(DeviceSerials(window), (std::vector<std::string>{kFirst, kSecond}));

        EXPECT_NE(firstCreated, firstFactory) << "a new domain is a new secret";
        EXPECT_EQ(DomainSecret(*first), firstCreated);
        EXPECT_EQ(m_server->CreatedDomains().count(kFirst), 1u);
        EXPECT_EQ(Answers(), std::vector<nlohmann::json>{yes});
        if (yes) {
            EXPECT_EQ(DomainSecret(*second), firstCreated);
            EXPECT_EQ(zerv_test::RestoreStorage(*second, image), CKR_OK);
            zerv_test::UseHidEmulators({second.get()});
            std::string label = Pkcs11ToolTokens(zerv_test::ProviderPath()).at(0).at("token label");
            EXPECT_EQ(label, "00A1") << "the second device holds the first one's storage";
        } else {
            EXPECT_EQ(DomainSecret(*second), secondFactory);
            EXPECT_EQ(zerv_test::RestoreStorage(*second, image), kRvOtherDomain);
        }
        CloseMainWindows();
    }
}

TEST_F(BackupDomainTest, AServerRefusalShowsTheServersMessageAndTheDialogStaysUsable)
{
    const std::string failedJoin = "Failed to complete domain join: ";
    struct Case {
        const char* name;
        std::function<void(update_emu::UpdateServer&, EmulatorProcess& first)> arrange;
        bool plugInSecond;
        int button;
        std::vector<ExpectedDialog> boxes;  // after the dialog's button
    } cases[] = {
        {"the owner's button not pressed",
         [](update_emu::UpdateServer&, EmulatorProcess& first) { first.control("button released"); },
         true,
         CBackupDomainDlg::ID_JOIN_BUTTON,
         {MessageBox("", JoinQuestion(kFirst), wxID_YES),
          MessageBox("Error", failedJoin + "The button on device " + kFirst + " was not pressed: device " + kSecond +
                                  " did not join the backup domain.")}},
        {"no new device plugged in",
         [](update_emu::UpdateServer&, EmulatorProcess&) {},
         false,
         CBackupDomainDlg::ID_JOIN_BUTTON,
         {MessageBox("", JoinQuestion(kFirst), wxID_YES),
          MessageBox("Error", failedJoin + "No new device was found - insert the device to join and try again.")}},
        {"a first reply without a question",
         [](update_emu::UpdateServer& server, EmulatorProcess&) {
             update_emu::Scenario answering;
             answering.immediateAnswer = "Joining is not offered for this device.";
             server.SetScenario(answering);
         },
         false,
         CBackupDomainDlg::ID_JOIN_BUTTON,
         {MessageBox("Error", "Failed to initiate domain join: Joining is not offered for this device.")}},
        {"device work without a session",
         [](update_emu::UpdateServer& server, EmulatorProcess&) {
             server.InjectFault(update_emu::Fault::MissingSession, 1, "joindomain");
         },
         false,
         CBackupDomainDlg::ID_JOIN_BUTTON,
         {MessageBox("Error", "Update failed: the server sent device commands without a session.")}},
        {"the outcome's error as a string",
         [](update_emu::UpdateServer& server, EmulatorProcess&) {
             update_emu::Scenario wrongType;
             wrongType.finalFields = {{"error", "true"}};
             server.SetScenario(wrongType);
         },
         false,
         CBackupDomainDlg::ID_CREATE_BUTTON,
         {CreateQuestion(kFirst, wxID_YES),
          MessageBox("Error",
                     "Update failed: unable to parse server response: \"error\" is a string, not a boolean.")}},
        {"the server failing",
         [](update_emu::UpdateServer& server, EmulatorProcess&) {
             server.InjectFault(update_emu::Fault::Status500, 1, "createdomain");
         },
         false,
         CBackupDomainDlg::ID_CREATE_BUTTON,
         {CreateQuestion(kFirst, wxID_YES), MessageBox("Error", "Update failed, server error: 500")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = Device(kFirst), second = Device(kSecond);
        const std::string firstDomain = DomainSecret(*first), secondDomain = DomainSecret(*second);
        zerv_test::UseHidEmulators({first.get()});
        CMainWindow* window = OpenMainWindow();
        c.arrange(*m_server, *first);
        if (c.plugInSecond)
            m_plug.plug = [&] { zerv_test::UseHidEmulators({first.get(), second.get()}); };

        // After the refusal the same dialog still creates a domain.
        hook().Expect(Dialog(kCaption)
                          .Press(c.button)
                          .Do([&](wxDialog&) {
                              zerv_test::UseHidEmulators({first.get()});
                              first->control("button pressed");
                              m_server->SetScenario(update_emu::Scenario());
                          })
                          .Press(CBackupDomainDlg::ID_CREATE_BUTTON)
                          .Press(wxID_OK));
        for (const ExpectedDialog& box : c.boxes)
            hook().Expect(box);
        hook().Expect(CreateQuestion(kFirst, wxID_YES));
        hook().Expect(MessageBox("", "New backup domain created."));
        ChooseMenu(window, ID_BACKUP_DOMAIN_MI);
        EXPECT_TRUE(hook().AllAnswered());

        EXPECT_EQ(DomainSecret(*second), secondDomain) << "the second device did not join";
        EXPECT_NE(DomainSecret(*first), firstDomain) << "the later create went through";
        m_plug.plug = nullptr;
        m_server->ClearFaults();
        CloseMainWindows();
    }
}

TEST_F(BackupDomainTest, WithoutItsOneSelectedDeviceTheDialogSaysWhyAndSendsNothing)
{
    auto first = Device(kFirst), second = Device(kSecond);
    struct Case {
        const char* name;
        std::vector<const EmulatorProcess*> listed;   // when the window opens
        std::vector<const EmulatorProcess*> present;  // when the button is pressed
        std::string deviceText;
        std::string message;
    } cases[] = {
        {"no device listed",
         {},
         {},
         "No device is plugged in: plug in the one device to act on before pressing a button.",
         "No devices found."},
        {"two devices", {first.get(), second.get()}, {first.get(), second.get()}, kOneDeviceOnly, kMoreThanOne},
        {"the selected device replaced by another",
         {first.get()},
         {second.get()},
         std::string("The buttons act on the device selected in the main window, ") + kFirst +
             ", which is not plugged in: the device plugged in is " + kSecond + ".",
         "The selected device is no longer connected."},
        {"nothing listed, then one plugged in",
         {},
         {second.get()},
         std::string("The buttons act on the one device plugged in: ") + kSecond,
         "New backup domain created."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server->ClearRequests();
        const std::string firstDomain = DomainSecret(*first), secondDomain = DomainSecret(*second);
        zerv_test::UseHidEmulators(c.listed);
        CMainWindow* window = OpenMainWindow();
        ASSERT_EQ(DeviceSerials(window).size(), c.listed.size());
        zerv_test::UseHidEmulators(c.present);
        const bool acts = c.message == "New backup domain created.";
        hook().Expect(Dialog(kCaption)
                          .Do([&](wxDialog& dialog) { EXPECT_EQ(DeviceText(dialog), c.deviceText); })
                          .Press(CBackupDomainDlg::ID_CREATE_BUTTON)
                          .Press(CBackupDomainDlg::ID_JOIN_BUTTON)
                          .Press(wxID_CANCEL));
        if (acts)
            hook().Expect(CreateQuestion(kSecond, wxID_YES));
        hook().Expect(MessageBox(acts ? "" : "Error", c.message));
        if (acts)
            hook().Expect(MessageBox("", JoinQuestion(kSecond), wxID_NO));
        else
            hook().Expect(MessageBox("Error", c.message));
        ChooseMenu(window, ID_BACKUP_DOMAIN_MI);
        EXPECT_TRUE(hook().AllAnswered());
        if (acts) {
            EXPECT_NE(DomainSecret(*second), secondDomain);
        } else {
            EXPECT_EQ(Sent(), std::vector<std::string>{}) << "nothing reached the server";
            EXPECT_EQ(DomainSecret(*second), secondDomain);
        }
        EXPECT_EQ(DomainSecret(*first), firstDomain);
        CloseMainWindows();
    }
}

// Two devices listed: before any button is pressed the dialog says that only
// the device to act on may be plugged in, which is what a button then
// answers; with the other one unplugged, the same dialog acts on the selected one.
TEST_F(BackupDomainTest, WithTwoDevicesListedTheDialogSaysUpFrontThatOnlyOneMayBePluggedIn)
{
    auto first = Device(kFirst), second = Device(kSecond);
    const std::string firstDomain = DomainSecret(*first), secondDomain = DomainSecret(*second);
    zerv_test::UseHidEmulators({first.get(), second.get()});
    CMainWindow* window = OpenMainWindow();
    ASSERT_EQ(DeviceSerials(window), (std::vector<std::string>{kFirst, kSecond}));
    ASSERT_EQ(SelectedSerial(window), kFirst);
    m_server->ClearRequests();
    hook().Expect(
        Dialog(kCaption)
            .Do([](wxDialog& dialog) { EXPECT_EQ(DeviceText(dialog), kOneDeviceOnly) << "before any button"; })
            .Press(CBackupDomainDlg::ID_CREATE_BUTTON)
            .Do([&](wxDialog& dialog) {
                EXPECT_EQ(DeviceText(dialog), kOneDeviceOnly) << "after the refusal";
                EXPECT_EQ(Sent(), std::vector<std::string>{}) << "nothing reached the server";
                zerv_test::UseHidEmulators({first.get()});  // the user unplugs the other one
            })
            .Press(CBackupDomainDlg::ID_CREATE_BUTTON)
            .Do([](wxDialog& dialog) {
                EXPECT_EQ(DeviceText(dialog),
                          std::string("The buttons act on the device selected in the main window: ") + kFirst);
            })
            .Press(wxID_OK));
    hook().Expect(MessageBox("Error", kMoreThanOne));
    hook().Expect(CreateQuestion(kFirst, wxID_YES));
    hook().Expect(MessageBox("", "New backup domain created."));
    ChooseMenu(window, ID_BACKUP_DOMAIN_MI);
    EXPECT_TRUE(hook().AllAnswered());
    EXPECT_NE(DomainSecret(*first), firstDomain);
    EXPECT_EQ(DomainSecret(*second), secondDomain);
    EXPECT_EQ(m_server->CreatedDomains().count(kFirst), 1u);
}

// Enter on the question answers No: the device keeps its domain, so its
// earlier backup still restores, and the server is never asked.
TEST_F(BackupDomainTest, EnterOnTheCreateQuestionLeavesTheDeviceInItsDomain)
{
    auto first = Device(kFirst);
    const std::string domain = DomainSecret(*first);
    // The backup goes through the provider that the window loads: before it
    // opens, the loaded one is whatever an earlier test's window left.
    zerv_test::UseHidEmulators({first.get()});
    CMainWindow* window = OpenMainWindow();
    std::string image;
    ASSERT_EQ(zerv_test::BackupStorage(*first, image), CKR_OK);
    m_server->ClearRequests();
    hook().Expect(Dialog(kCaption).Press(CBackupDomainDlg::ID_CREATE_BUTTON).Press(wxID_OK));
    hook().Expect(CreateQuestion(kFirst, kPressEnter));
    ChooseMenu(window, ID_BACKUP_DOMAIN_MI);
    EXPECT_TRUE(hook().AllAnswered());
    EXPECT_EQ(Sent(), std::vector<std::string>{}) << "nothing reached the server";
    EXPECT_EQ(DomainSecret(*first), domain);
    EXPECT_EQ(zerv_test::RestoreStorage(*first, image), CKR_OK);
}

TEST_F(BackupDomainTest, AnotherMakersProviderOpensTheDialogButCannotAct)
{
    auto first = Device(kFirst);
    zerv_test::UseHidEmulators({first.get()});
    UseAnotherMakersProvider(m_server->baseAddress(), m_server->caFile());
    CMainWindow* window = OpenMainWindow();
    const std::string notOurs = "Function not available - not an Ostrane device.";
    hook().Expect(Dialog(kCaption)
                      .Press(CBackupDomainDlg::ID_CREATE_BUTTON)
                      .Press(CBackupDomainDlg::ID_JOIN_BUTTON)
                      .Press(wxID_OK));
    hook().Expect(MessageBox("Error", notOurs));
    hook().Expect(MessageBox("Error", notOurs));
    ChooseMenu(window, ID_BACKUP_DOMAIN_MI);
    EXPECT_TRUE(hook().AllAnswered());
    EXPECT_EQ(Sent(), std::vector<std::string>{});
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
