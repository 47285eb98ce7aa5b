// The passwords that go to the device, in the real windows against emulated
// USB HID devices: re-initializing asks first and takes the current admin
// password, and no prompt spends a try of the device's failure counts on an
// entry the program refuses itself. Each result is read back by other roads:
// the emulator's state file and pkcs11-tool (objects, label, token flags).

#include "test_world.h"
#include "change_password_dlg.h"
#include "device_settings_dlg.h"
#include "device_test_support.h"
#include "emulator_process.h"
#include "initialize_dlg.h"
#include "manager_harness.h"

#include <nlohmann/json.hpp>
#include <wx/stattext.h>

#include <algorithm>
#include <fstream>
#include <memory>

using namespace zerv_ui_test;
using zerv_test::Contains;
using zerv_test::EmulatorOptions;
using zerv_test::EmulatorProcess;

namespace {

const char* const kSerial = "0A00000000D1";
const char* const kLabel = "keep";
// The lengths the device of each test takes, set before the window lists it.
const CK_ULONG kMinLength = 6;
const CK_ULONG kMaxLength = 12;

const char* const kReinitializeIntro =
    "This device is initialized already. Re-initializing erases every key, certificate and one-time-code secret on "
    "it and sets its label and a new user password. The admin (SO) password asked for here is the device's current "
    "one: the device checks it, counts a wrong one as a failed admin login, and keeps it as its admin password.";
const char* const kReinitializeQuestion =
    "Re-initializing the device 0A00000000D1 (label \"keep\") erases every key, certificate and one-time-code secret "
    "on it. This cannot be undone.\nDo you want to re-initialize it?";
const char* const kWrongCurrentAdmin =
    "Failed to initialize the HSM - the admin (SO) password is not the device's current one. Re-initializing needs "
    "the current admin password, and the device counts each wrong one as a failed admin login.";

// What a refused length says, for the password named so.
std::string Refusal(const std::string& name, bool tooShort)
{
    return "The " + name + (tooShort ? " is too short" : " is too long") +
           " - this device takes passwords of 6 to 12 bytes (in UTF-8 a character beyond ASCII takes more than one "
           "byte). Nothing was sent to the device.";
}

nlohmann::json State(const EmulatorProcess& device)
{
    std::ifstream in(device.stateFile());
    return nlohmann::json::parse(in);
}

// The token as pkcs11-tool -T reports it.
std::map<std::string, std::string> Token()
{
    auto tokens = Pkcs11ToolTokens(zerv_test::ProviderPath());
    EXPECT_EQ(tokens.size(), 1u);
    return tokens.empty() ? std::map<std::string, std::string>() : tokens[0];
}
std::string Flags() { return Token()["token flags"]; }

// The objects pkcs11-tool lists after a login with this user password.
std::string Objects(const std::string& userPin = kUserPin)
{
    return Pkcs11Tool("--login --pin " + userPin + " --list-objects");
}

// The texts of a dialog's static texts, each on a line of its own (the
// line breaks of a wrapped text are blanks again).
std::string StaticTexts(wxWindow& dialog)
{
    std::string texts;
    for (wxWindow* child : dialog.GetChildren())
        if (auto* text = dynamic_cast<wxStaticText*>(child)) {
            std::string label(text->GetLabel().utf8_str());
            std::replace(label.begin(), label.end(), '\n', ' ');
            texts += label + "\n";
        }
    return texts;
}

ExpectedDialog Settings() { return Dialog("Device Settings"); }

// Each test has a device of its own, initialized with the test passwords and
// the label "keep", holding a key pair made by another program, with lengths
// of 6 to 12 and an admin login limit of 3; and a window listing it.
class DevicePasswordsTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        EmulatorOptions options;
        options.serial = kSerial;
        options.firmware = "2.0";
        options.extraArgs = {"--initialize", kSoPin + ":" + kUserPin + ":" + kLabel};
        m_device = std::make_unique<EmulatorProcess>(options);
        zerv_test::UseHidEmulators({m_device.get()});
        m_window = OpenMainWindow();  // the provider is loaded
        ASSERT_EQ(DeviceSerials(m_window), std::vector<std::string>{kSerial});
        EXPECT_EQ(AsAdmin(
                      [](CK_SLOT_ID slot) {
                          CK_RV rv = vendorFunctions.u32SetPasswordLengths(slot, kMinLength, kMaxLength);
                          return rv == CKR_OK ? vendorFunctions.u32SetMaxLoginFailCnt(slot, CKU_SO, 3) : rv;
                      },
                      m_window->GetSelectedSlot()),
                  CKR_OK);
        Pkcs11Tool("--login --pin " + kUserPin + " --keypairgen --key-type EC:prime256v1 --id 01 --label pair");
        m_objects = Objects();
        ASSERT_TRUE(Contains(m_objects, "pair"));
        Click(m_window, ID_REFRESH_BUTTON);  // the window lists the device with its new lengths
        ASSERT_EQ(PageFields(m_window)["Maximum PIN length:"], "12");
    }

    // True when the device takes the test's admin password (a login by the
    // provider in this process).
    bool AdminPasswordKept()
    {
        return AsAdmin([](CK_SLOT_ID) { return CKR_OK; }, m_window->GetSelectedSlot()) == CKR_OK;
    }

    // The device as the test left it: its objects and label, no failed login
    // counted, in the state file and in the token's flags.
    void ExpectDeviceUntouched()
    {
        nlohmann::json state = State(*m_device);
        EXPECT_EQ(state["userFailures"].get<int>(), 0);
        EXPECT_EQ(state["soFailures"].get<int>(), 0);
        std::map<std::string, std::string> token = Token();
        EXPECT_EQ(token["token label"], kLabel);
        EXPECT_FALSE(Contains(token["token flags"], "count low")) << token["token flags"];
        EXPECT_EQ(Objects(), m_objects);
    }

    // The re-initialize dialog filled in and confirmed with OK; before that,
    // its texts say that the admin password is the current one.
    ExpectedDialog Reinitialize(const std::string& adminPassword, const std::string& userPassword)
    {
        return Dialog("Initialize the device")
            .Do([](wxDialog& d) {
                std::string texts = StaticTexts(d);
                EXPECT_TRUE(Contains(texts, kReinitializeIntro)) << texts;
                EXPECT_TRUE(Contains(texts, "Current admin (SO) password\n")) << texts;
            })
            .Type(CInitializeDlg::ID_LABEL, "renamed")
            .Type(CInitializeDlg::ID_SO_PASSWORD, adminPassword)
            .Type(CInitializeDlg::ID_USER_PASSWORD, userPassword)
            .Press(wxID_OK);
    }

    std::unique_ptr<EmulatorProcess> m_device;
    std::string m_objects;
    CMainWindow* m_window = nullptr;
};

TEST_F(DevicePasswordsTest, EnterOnTheReInitializeQuestionLeavesEveryObjectAndTheLabel)
{
    hook().Expect(Settings().Press(CZERVSettings::ID_REINITIALIZE_BUTTON).Press(wxID_CANCEL));
    hook().Expect(Reinitialize(kSoPin, "fresh-user"));
    hook().Expect(MessageBox("Re-Initialize Zerv", kReinitializeQuestion, kPressEnter));
    Click(m_window, ID_SETTINGS_BUTTON);
    ExpectDeviceUntouched();
    EXPECT_TRUE(State(*m_device)["initialized"].get<bool>());
}

TEST_F(DevicePasswordsTest, ReInitializeTakesOnlyTheCurrentAdminPasswordAndSaysTheDeviceCountsWrongOnes)
{
    // Each wrong one is refused as not the current one, counted by the
    // device, and changes nothing else; the text follows the token's flags.
    const char* const counted[] = {"\nThe device reports failed admin logins since the last correct one.",
                                   "\nThe device reports that the next wrong admin password is the last try it "
                                   "allows."};
    const char* const flag[] = {"SO PIN count low", "final SO PIN try"};
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt + 1);
        hook().Expect(Settings().Press(CZERVSettings::ID_REINITIALIZE_BUTTON).Press(wxID_CANCEL));
        hook().Expect(Reinitialize("new-admin-1", "fresh-user"));
        hook().Expect(MessageBox("Re-Initialize Zerv", kReinitializeQuestion, wxID_YES));
        hook().Expect(MessageBox("Error", std::string(kWrongCurrentAdmin) + counted[attempt]));
        Click(m_window, ID_SETTINGS_BUTTON);
        EXPECT_EQ(State(*m_device)["soFailures"].get<int>(), attempt + 1);
        EXPECT_TRUE(Contains(Flags(), flag[attempt])) << Flags();
        EXPECT_EQ(Token()["token label"], kLabel);
        EXPECT_EQ(Objects(), m_objects);
        EXPECT_EQ(PageFields(m_window)["Initialized:"], "Yes");
    }

    // The current one re-initializes: new label, no objects, the new user
    // password, the admin password kept, the failed admin logins forgotten.
    hook().Expect(Settings().Press(CZERVSettings::ID_REINITIALIZE_BUTTON).Press(wxID_CANCEL));
    hook().Expect(Reinitialize(kSoPin, "fresh-user"));
    hook().Expect(MessageBox("Re-Initialize Zerv", kReinitializeQuestion, wxID_YES));
    hook().Expect(MessageBox("Success", "Device Initialized."));
    Click(m_window, ID_SETTINGS_BUTTON);
    std::map<std::string, std::string> token = Token();
    EXPECT_EQ(token["token label"], "renamed");
    EXPECT_FALSE(Contains(token["token flags"], "SO PIN")) << token["token flags"];
    EXPECT_EQ(State(*m_device)["soFailures"].get<int>(), 0);
    EXPECT_FALSE(Contains(Objects("fresh-user"), "pair"));
    int status = -1;
    Pkcs11Tool("--login --pin " + kUserPin + " --list-objects", &status);
    EXPECT_NE(status, 0) << "the old user password is gone";
    EXPECT_TRUE(AdminPasswordKept());
    EXPECT_EQ(PageFields(m_window)["Label:"], "renamed");
}

struct UserEntryCase {
    const char* name;
    std::string typed;
    const char* refusal;  // nullptr: nothing is shown (an empty entry is a Cancel)
    bool tooShort;
};

// Enter on the "User password required" box, empty, or with a length the
// device refuses anyway: nothing is sent and no failed login is counted. A
// wrong password of a length the device takes is tried, and counted: the
// roads that read the counts see a try.
TEST_F(DevicePasswordsTest, EnterOnAnEmptyOrOutOfRangeUserPasswordCountsNoFailedLogin)
{
    const UserEntryCase cases[] = {
        {"empty", "", nullptr, false},
        {"shorter than the minimum", "12345", "user password", true},
        {"longer than the maximum", "1234567890123", "user password", false},
    };
    for (const UserEntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        hook().Expect(Dialog("User password required").Type(wxID_ANY, c.typed).Press(wxID_OK));
        if (c.refusal)
            hook().Expect(MessageBox("Error", Refusal(c.refusal, c.tooShort)));
        ChooseMenu(m_window, ID_BROWSE_OBJECTS_MI);
        EXPECT_TRUE(hook().AllAnswered());
        ExpectDeviceUntouched();
        EXPECT_EQ(PageFields(m_window)["Wrong user PIN entered:"], "No");
    }

    hook().Expect(Dialog("User password required").Type(wxID_ANY, "wrong-pin").Press(wxID_OK));
    hook().Expect(MessageBox("Error", "Zerv Login failed."));
    ChooseMenu(m_window, ID_BROWSE_OBJECTS_MI);
    EXPECT_EQ(State(*m_device)["userFailures"].get<int>(), 1);
    EXPECT_TRUE(Contains(Flags(), "user PIN count low")) << Flags();
}

// The admin password step, the settings' Save prompt, the password dialogs
// and the re-initialize dialog: an empty entry ends like Cancel, a length the
// device refuses is refused here; the device counts nothing and keeps all.
TEST_F(DevicePasswordsTest, AnEmptyOrOutOfRangeAdminPasswordReachesNoDevice)
{
    // Retrieve device logs: the admin password step.
    hook().Expect(Dialog("Enter Password").Press(wxID_OK));
    ChooseMenu(m_window, ID_READ_LOGS_MI);
    hook().Expect(Dialog("Enter Password").Type(wxID_ANY, "12345").Press(wxID_OK));
    hook().Expect(MessageBox("Error", Refusal("admin (SO) password", true)));
    ChooseMenu(m_window, ID_READ_LOGS_MI);
    ExpectDeviceUntouched();

    // The device settings: Save's prompt, then each password dialog, each
    // refusal shown in its dialog, which stays open with what was typed.
    auto change = [](const std::string& caption, const std::string& current, const std::string& fresh) {
        return Dialog(caption)
            .Type(ChangePasswordDlg::ID_CURRENT_PASSWORD, current)
            .Type(ChangePasswordDlg::ID_NEW_PASSWORD, fresh)
            .Type(ChangePasswordDlg::ID_CONFIRM_PASSWORD, fresh)
            .Press(wxID_OK);
    };
    hook().Expect(Settings()
                      .Press(wxID_OK)
                      .Press(wxID_OK)
                      .Press(CZERVSettings::ID_CHANGE_SO_PW_BUTTON)
                      .Press(CZERVSettings::ID_CHANGE_SO_PW_BUTTON)
                      .Press(CZERVSettings::ID_CHANGE_SU_PW_BUTTON)
                      .Press(CZERVSettings::ID_SET_PASSWORD_BUTTON)
                      .Press(CZERVSettings::ID_REINITIALIZE_BUTTON)
                      .Press(wxID_CANCEL));
    hook().Expect(Dialog("Enter Password").Press(wxID_OK));
    hook().Expect(Dialog("Enter Password").Type(wxID_ANY, "1234567890123").Press(wxID_OK));
    hook().Expect(MessageBox("Error", Refusal("admin (SO) password", false)));
    hook().Expect(change("Change Admin Password", "", "admin-two"));  // closes as Cancel
    hook().Expect(change("Change Admin Password", "12345", "admin-two").Press(wxID_CANCEL));
    hook().Expect(MessageBox("Error", Refusal("current admin (SO) password", true)));
    hook().Expect(change("Change User Password", "12345", "user-two").Press(wxID_CANCEL));
    hook().Expect(MessageBox("Error", Refusal("current user (SU) password", true)));
    hook().Expect(change("Set User Password", "1234567890123", "user-two").Press(wxID_CANCEL));
    hook().Expect(MessageBox("Error", Refusal("admin (SO) password", false)));
    // A user password longer than the device takes would have the device
    // erased and then refuse it: refused before anything is sent.
    hook().Expect(Reinitialize(kSoPin, "1234567890123").Press(wxID_CANCEL));
    hook().Expect(MessageBox("Error", Refusal("user (SU) password", false)));
    Click(m_window, ID_SETTINGS_BUTTON);
    ExpectDeviceUntouched();
    EXPECT_TRUE(AdminPasswordKept());
}

}  // namespace
