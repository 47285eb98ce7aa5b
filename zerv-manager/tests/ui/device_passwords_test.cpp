// The passwords that go to the device, in the real windows against emulated
// USB HID devices: re-initializing asks first and takes the current admin
// password; a current password is tried whatever the device's present
// lengths, since the device keeps one set under earlier lengths; no entry is
// cut short; no try of the device's failure counts is spent on an entry no
// device password can be; every question names the device it acts on. Each
// result is read back by other roads: the emulator's state file and trace,
// and pkcs11-tool (objects, label, token flags, lengths).

#include "test_world.h"
#include "change_password_dlg.h"
#include "device_settings_dlg.h"
#include "device_test_support.h"
#include "emulator_process.h"
#include "initialize_dlg.h"
#include "manager_harness.h"
#include "password_lengths.h"

#include <nlohmann/json.hpp>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

using namespace zerv_ui_test;
using zerv_test::Contains;
using zerv_test::EmulatorOptions;
using zerv_test::EmulatorProcess;

namespace {

const char* const kPasswordsDeviceSerial = "0A00000000D1";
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
const char* const kCounted = "\nThe device counted this wrong password.";

// What a current password that no device password can be says.
std::string NoDevicePassword(const std::string& name)
{
    return "The " + name +
           " is too long - no password of this device can be longer than 255 bytes (in UTF-8 a character beyond "
           "ASCII takes more than one byte). Nothing was sent to the device.";
}
std::string Empty(const std::string& name) { return "The " + name + " is empty - please type it, or press Cancel."; }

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
        options.serial = kPasswordsDeviceSerial;
        options.firmware = "2.0";
        options.extraArgs = {"--initialize", kSoPin + ":" + kUserPin + ":" + kLabel};
        m_device = std::make_unique<EmulatorProcess>(options);
        zerv_test::UseHidEmulators({m_device.get()});
        m_window = OpenMainWindow();  // the provider is loaded
        ASSERT_EQ(DeviceSerials(m_window), std::vector<std::string>{kPasswordsDeviceSerial});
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
        nlohmann::json state = DeviceState(*m_device);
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
    EXPECT_TRUE(DeviceState(*m_device)["initialized"].get<bool>());
}

TEST_F(DevicePasswordsTest, ReInitializeTakesOnlyTheCurrentAdminPasswordAndSaysTheDeviceCountsWrongOnes)
{
    // Each wrong one is refused as not the current one, counted by the
    // device, and changes nothing else; the text follows the token's flags.
    const std::string counted[] = {kCounted, std::string(kCounted) +
                                                 " One try is left: the next wrong password "
                                                 "locks it."};
    const char* const flag[] = {"SO PIN count low", "final SO PIN try"};
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt + 1);
        hook().Expect(Settings().Press(CZERVSettings::ID_REINITIALIZE_BUTTON).Press(wxID_CANCEL));
        hook().Expect(Reinitialize("new-admin-1", "fresh-user"));
        hook().Expect(MessageBox("Re-Initialize Zerv", kReinitializeQuestion, wxID_YES));
        hook().Expect(MessageBox("Error", std::string(kWrongCurrentAdmin) + counted[attempt]));
        Click(m_window, ID_SETTINGS_BUTTON);
        EXPECT_EQ(DeviceState(*m_device)["soFailures"].get<int>(), attempt + 1);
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
    EXPECT_EQ(DeviceState(*m_device)["soFailures"].get<int>(), 0);
    EXPECT_FALSE(Contains(Objects("fresh-user"), "pair"));
    int status = -1;
    Pkcs11Tool("--login --pin " + kUserPin + " --list-objects", &status);
    EXPECT_NE(status, 0) << "the old user password is gone";
    EXPECT_TRUE(AdminPasswordKept());
    EXPECT_EQ(PageFields(m_window)["Label:"], "renamed");
}

// The admin password of the device settings, for Save.
ExpectedDialog AdminPassword(const std::string& password = kSoPin)
{
    return Dialog("Enter Password").Type(wxID_ANY, password).Press(wxID_OK);
}

// A password dialog filled in and confirmed with OK.
ExpectedDialog Change(const std::string& caption, const std::string& current, const std::string& fresh)
{
    return Dialog(caption)
        .Type(ChangePasswordDlg::ID_CURRENT_PASSWORD, current)
        .Type(ChangePasswordDlg::ID_NEW_PASSWORD, fresh)
        .Type(ChangePasswordDlg::ID_CONFIRM_PASSWORD, fresh)
        .Press(wxID_OK);
}

// The password lengths pkcs11-tool reports, "min/max".
std::string Lengths() { return Token()["pin min/max"]; }

// The admin raises the minimum above both passwords: the device keeps them
// and takes them at every login, so the manager must too. No try is spent on
// the way, the minimum goes back down through the same dialog, and the user
// changes the password.
TEST_F(DevicePasswordsTest, PasswordsShorterThanARaisedMinimumStillLogInAndTheMinimumGoesBackDown)
{
    ASSERT_EQ(kUserPin.size(), 6u);
    ASSERT_EQ(kSoPin.size(), 8u);
    auto minimum = [](int value) {
        return Settings().Do([value](wxDialog& d) { SetSpin(d, CZERVSettings::ID_MIN_PASSWORD_LENGTH, value); });
    };
    hook().Expect(minimum(10).Press(wxID_OK));
    hook().Expect(AdminPassword());
    Click(m_window, ID_SETTINGS_BUTTON);
    ASSERT_EQ(Lengths(), "10/12");
    ExpectDeviceUntouched();

    // The user password of 6 logs in: the object browser opens on the objects.
    hook().Expect(Dialog("User password required").Type(wxID_ANY, kUserPin).Press(wxID_OK));
    hook().Expect(Dialog("Object browser").Press(wxID_CANCEL));
    ChooseMenu(m_window, ID_BROWSE_OBJECTS_MI);
    EXPECT_TRUE(hook().AllAnswered());
    ExpectDeviceUntouched();

    // The admin password of 8 saves the lower minimum.
    hook().Expect(minimum(6).Press(wxID_OK));
    hook().Expect(AdminPassword());
    Click(m_window, ID_SETTINGS_BUTTON);
    EXPECT_EQ(Lengths(), "6/12");
    ExpectDeviceUntouched();

    hook().Expect(Settings().Press(CZERVSettings::ID_CHANGE_SU_PW_BUTTON).Press(wxID_CANCEL));
    hook().Expect(Change("Change User Password", kUserPin, "user-two"));
    hook().Expect(MessageBox("Success", "User password changed."));
    Click(m_window, ID_SETTINGS_BUTTON);
    EXPECT_TRUE(Contains(Objects("user-two"), "pair"));
    nlohmann::json state = DeviceState(*m_device);
    EXPECT_EQ(state["userFailures"].get<int>(), 0);
    EXPECT_EQ(state["soFailures"].get<int>(), 0);
}

// A new user password is judged by its UTF-8 bytes, as the device judges it:
// each text of the table is set first with pkcs11-tool (the device's verdict,
// set back afterwards), then through Change User Password, which takes it
// exactly when the device does; a password taken logs in with pkcs11-tool.
TEST_F(DevicePasswordsTest, NewPasswordsAreTakenByTheirBytesAsTheDeviceTakesThem)
{
    for (const password_lengths::Row& row : password_lengths::Rows()) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(wxString::FromUTF8(row.text).length(), row.characters);
        ASSERT_EQ(row.text.size(), row.bytes);
        const std::string typed = zerv_test::ShellQuoted(row.text);
        int status = -1;
        Pkcs11Tool("--change-pin --pin " + kUserPin + " --new-pin " + typed, &status);
        EXPECT_EQ(status == 0, row.deviceTakes) << "the device's own verdict";
        if (status == 0)
            Pkcs11Tool("--change-pin --pin " + typed + " --new-pin " + kUserPin);

        hook().Expect(Settings().Press(CZERVSettings::ID_CHANGE_SU_PW_BUTTON).Press(wxID_CANCEL));
        ExpectedDialog change = Change("Change User Password", kUserPin, row.text);
        if (row.deviceTakes) {
            hook().Expect(change);
            hook().Expect(MessageBox("Success", "User password changed."));
        } else {
            hook().Expect(change.Press(wxID_CANCEL));
            hook().Expect(MessageBox("Error", row.bytes < kMinLength
                                                  ? "The new password is too short - the minimum length is 6 bytes"
                                                  : "The new password is too long - the maximum length is 12 bytes"));
        }
        Click(m_window, ID_SETTINGS_BUTTON);
        EXPECT_TRUE(hook().AllAnswered());
        if (row.deviceTakes) {
            EXPECT_TRUE(Contains(Objects(typed), "pair"));
            Pkcs11Tool("--change-pin --pin " + typed + " --new-pin " + kUserPin);
        }
        EXPECT_EQ(Objects(), m_objects);
    }
}

// Where a password is typed.
enum class Entry {
    kUserPrompt,           // "User password required" (Browse objects)
    kAdminStep,            // the admin password of Retrieve device logs
    kSavePrompt,           // the admin password of the device settings' Save
    kChangeAdminCurrent,   // Change Admin Password, its current password
    kSetUserAdmin,         // Set User Password, its admin password
    kChangeUserNew,        // Change User Password, its new password
    kReinitializeCurrent,  // Re-Initialize, the current admin password
    kReinitializeUser,     // Re-Initialize, the new user password
};

// What is typed: nothing, shorter or longer than the device's present lengths
// (6..12; what a field limited to them would cut), longer than any device
// password.
enum class Input { kEmpty, kTooShort, kOverMaximum, kNoDevicePassword };

struct EntryCase {
    const char* name;
    Entry entry;
    Input input;
    bool seen;         // the device was given exactly what was typed (and counted it as wrong)
    std::string read;  // what the user read; empty: nothing
};

// Types the input at the entry, answers what follows as a user does, and
// expects the message read (the window stays usable).
void Enter(CMainWindow* window, const EntryCase& c, const std::string& typed)
{
    auto message = [&] {
        if (!c.read.empty())
            hook().Expect(MessageBox("Error", c.read));
    };
    // A dialog whose refusal keeps it open holds what was typed, whole, and
    // is then cancelled: every refusal of a password dialog, the device's
    // too; the re-initialize dialog only before the device was asked.
    auto closed = [&](ExpectedDialog dialog, int field, bool evenAfterTheDevice = false,
                      const std::string& fresh = std::string()) {
        if (!c.seen || evenAfterTheDevice)
            dialog
                .Do([field, typed, fresh](wxDialog& d) {
                    auto* text = FindControl<wxTextCtrl>(d, field);
                    EXPECT_TRUE(text != nullptr && std::string(text->GetValue().utf8_str()) == typed);
                    for (int other : {ChangePasswordDlg::ID_NEW_PASSWORD, ChangePasswordDlg::ID_CONFIRM_PASSWORD}) {
                        auto* kept = fresh.empty() ? nullptr : FindControl<wxTextCtrl>(d, other);
                        EXPECT_TRUE(fresh.empty() || (kept && std::string(kept->GetValue().utf8_str()) == fresh));
                    }
                })
                .Press(wxID_CANCEL);
        return dialog;
    };
    switch (c.entry) {
    case Entry::kUserPrompt:
        hook().Expect(Dialog("User password required").Type(wxID_ANY, typed).Press(wxID_OK));
        message();
        ChooseMenu(window, ID_BROWSE_OBJECTS_MI);
        return;
    case Entry::kAdminStep:
        hook().Expect(Dialog("Enter Password").Type(wxID_ANY, typed).Press(wxID_OK));
        message();
        ChooseMenu(window, ID_READ_LOGS_MI);
        return;
    case Entry::kSavePrompt:
        hook().Expect(Settings().Press(wxID_OK).Press(wxID_CANCEL));
        hook().Expect(AdminPassword(typed));
        message();
        break;
    case Entry::kChangeAdminCurrent:
        hook().Expect(Settings().Press(CZERVSettings::ID_CHANGE_SO_PW_BUTTON).Press(wxID_CANCEL));
        hook().Expect(closed(Change("Change Admin Password", typed, "admin-two"),
                             ChangePasswordDlg::ID_CURRENT_PASSWORD, true, "admin-two"));
        message();
        break;
    case Entry::kSetUserAdmin:
        hook().Expect(Settings().Press(CZERVSettings::ID_SET_PASSWORD_BUTTON).Press(wxID_CANCEL));
        hook().Expect(closed(Change("Set User Password", typed, "user-two"), ChangePasswordDlg::ID_CURRENT_PASSWORD,
                             true, "user-two"));
        message();
        break;
    case Entry::kChangeUserNew:
        hook().Expect(Settings().Press(CZERVSettings::ID_CHANGE_SU_PW_BUTTON).Press(wxID_CANCEL));
        hook().Expect(closed(Change("Change User Password", kUserPin, typed), ChangePasswordDlg::ID_NEW_PASSWORD));
        message();
        break;
    case Entry::kReinitializeCurrent:
    case Entry::kReinitializeUser: {
        const bool current = c.entry == Entry::kReinitializeCurrent;
        hook().Expect(Settings().Press(CZERVSettings::ID_REINITIALIZE_BUTTON).Press(wxID_CANCEL));
        ExpectedDialog dialog = Dialog("Initialize the device")
                                    .Type(CInitializeDlg::ID_SO_PASSWORD, current ? typed : kSoPin)
                                    .Type(CInitializeDlg::ID_USER_PASSWORD, current ? "fresh-user" : typed)
                                    .Press(wxID_OK);
        hook().Expect(closed(dialog, current ? CInitializeDlg::ID_SO_PASSWORD : CInitializeDlg::ID_USER_PASSWORD));
        if (c.seen)
            hook().Expect(MessageBox("Re-Initialize Zerv", kReinitializeQuestion, wxID_YES));
        message();
        break;
    }
    }
    Click(window, ID_SETTINGS_BUTTON);
}

// Every password entry with input the program can judge and input it cannot:
// the device sees exactly what was typed, or nothing; no try is spent on an
// entry no password of the device can be, none is refused that it would take.
TEST_F(DevicePasswordsTest, EveryPasswordEntryGivesTheDeviceWhatWasTypedOrNothing)
{
    // A wrong password tried at the device is counted, and taken back by a
    // right login after each case: the admin limit never locks the device.
    const std::string userWrong = std::string("Zerv Login failed.") + kCounted;
    const std::string logsWrong = std::string("Login failed") + kCounted;
    const std::string saveWrong = std::string("Failed to login, incorrect password") + kCounted;
    const std::string changeAdminWrong =
        std::string("Failed to set admin password - current password is incorrect.") + kCounted;
    const std::string setUserWrong =
        std::string("Failed to set user password - admin password is incorrect.") + kCounted;
    const std::string reinitializeWrong = std::string(kWrongCurrentAdmin) + kCounted;
    const std::string newShort = "The new password is too short - the minimum length is 6 bytes";
    const std::string newLong = "The new password is too long - the maximum length is 12 bytes";
    const EntryCase cases[] = {
        {"user prompt, empty (a Cancel)", Entry::kUserPrompt, Input::kEmpty, false, ""},
        {"user prompt, short", Entry::kUserPrompt, Input::kTooShort, true, userWrong},
        {"user prompt, over the maximum", Entry::kUserPrompt, Input::kOverMaximum, true, userWrong},
        {"user prompt, no device password", Entry::kUserPrompt, Input::kNoDevicePassword, false,
         NoDevicePassword("user password")},
        {"admin step, empty (a Cancel)", Entry::kAdminStep, Input::kEmpty, false, ""},
        {"admin step, short", Entry::kAdminStep, Input::kTooShort, true, logsWrong},
        {"admin step, no device password", Entry::kAdminStep, Input::kNoDevicePassword, false,
         NoDevicePassword("admin (SO) password")},
        {"save prompt, empty (a Cancel)", Entry::kSavePrompt, Input::kEmpty, false, ""},
        {"save prompt, over the maximum", Entry::kSavePrompt, Input::kOverMaximum, true, saveWrong},
        {"save prompt, no device password", Entry::kSavePrompt, Input::kNoDevicePassword, false,
         NoDevicePassword("admin (SO) password")},
        {"change admin, current empty", Entry::kChangeAdminCurrent, Input::kEmpty, false,
         Empty("current admin (SO) password")},
        {"change admin, current short", Entry::kChangeAdminCurrent, Input::kTooShort, true, changeAdminWrong},
        {"change admin, current over the maximum", Entry::kChangeAdminCurrent, Input::kOverMaximum, true,
         changeAdminWrong},
        {"change admin, current no device password", Entry::kChangeAdminCurrent, Input::kNoDevicePassword, false,
         NoDevicePassword("current admin (SO) password")},
        {"set user, admin empty", Entry::kSetUserAdmin, Input::kEmpty, false, Empty("admin (SO) password")},
        {"set user, admin short", Entry::kSetUserAdmin, Input::kTooShort, true, setUserWrong},
        {"change user, new empty", Entry::kChangeUserNew, Input::kEmpty, false, newShort},
        {"change user, new short", Entry::kChangeUserNew, Input::kTooShort, false, newShort},
        {"change user, new over the maximum", Entry::kChangeUserNew, Input::kOverMaximum, false, newLong},
        {"re-initialize, current empty", Entry::kReinitializeCurrent, Input::kEmpty, false,
         Empty("current admin (SO) password")},
        {"re-initialize, current short", Entry::kReinitializeCurrent, Input::kTooShort, true, reinitializeWrong},
        {"re-initialize, current over the maximum, never cut", Entry::kReinitializeCurrent, Input::kOverMaximum, true,
         reinitializeWrong},
        {"re-initialize, current no device password", Entry::kReinitializeCurrent, Input::kNoDevicePassword, false,
         NoDevicePassword("current admin (SO) password")},
        {"re-initialize, new user short", Entry::kReinitializeUser, Input::kTooShort, false,
         "The user password is too short - the minimum length is 6 bytes"},
        {"re-initialize, new user over the maximum", Entry::kReinitializeUser, Input::kOverMaximum, false,
         "The user (SU) password is too long - this device takes passwords of 6 to 12 bytes (in UTF-8 a character "
         "beyond ASCII takes more than one byte). Nothing was sent to the device."},
    };
    int number = 0;
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case types a text of its own, so the trace tells whose it is.
        char tag[8];
        std::snprintf(tag, sizeof tag, "%03d", ++number);
        std::string typed = c.input == Input::kEmpty         ? std::string()
                            : c.input == Input::kTooShort    ? std::string("s") + tag + "x"
                            : c.input == Input::kOverMaximum ? std::string("over-") + tag + "-ABCD"
                                                             : std::string("long-") + tag + std::string(251, 'L');
        ASSERT_EQ(typed.size(), c.input == Input::kEmpty         ? 0u
                                : c.input == Input::kTooShort    ? 5u
                                : c.input == Input::kOverMaximum ? 13u
                                                                 : 259u);
        size_t before = m_device->tracedRequests().size();
        Enter(m_window, c, typed);
        EXPECT_TRUE(hook().AllAnswered());
        std::string sent;
        std::vector<std::string> requests = m_device->tracedRequests();
        for (size_t i = before; i < requests.size(); ++i)
            sent += requests[i];
        if (!typed.empty()) {
            EXPECT_EQ(Contains(sent, typed), c.seen);
        }
        nlohmann::json state = DeviceState(*m_device);
        const bool admin = c.entry != Entry::kUserPrompt;
        EXPECT_EQ(state[admin ? "soFailures" : "userFailures"].get<int>(), c.seen ? 1 : 0);
        if (c.seen) {
            if (admin)
                EXPECT_TRUE(AdminPasswordKept());
            else
                Objects();
        }
        ExpectDeviceUntouched();
    }
}

// Two devices listed, the second selected: the questions before a step that
// cannot be undone name it (the restore question also the file), the user
// password prompt names it, and declining leaves both devices as they were.
TEST_F(ManagerTest, WithTwoDevicesEveryQuestionNamesTheSelectedOne)
{
    std::vector<std::unique_ptr<EmulatorProcess>> devices;
    for (const char* serial : {"0A00000000E1", "0A00000000E2"}) {
        EmulatorOptions options;
        options.serial = serial;
        options.firmware = "2.0";
        options.extraArgs = {"--initialize", kSoPin + ":" + kUserPin + ":" + std::string(serial).substr(10)};
        devices.push_back(std::make_unique<EmulatorProcess>(options));
    }
    zerv_test::UseHidEmulators({devices[0].get(), devices[1].get()});
    CMainWindow* window = OpenMainWindow();
    ASSERT_EQ(DeviceSerials(window).size(), 2u);
    SelectDevice(window, "0A00000000E2");
    std::vector<std::string> held;
    for (auto& device : devices)
        held.push_back(DeviceHolding(*device));

    std::string path = HomeDirectory() + "/older.zbk";
    std::ofstream(path) << "a backup";
    const std::string named = "Device: 0A00000000E2 (label \"E2\")";
    hook().Expect(FileChooser("Restore a backup file", path));
    hook().Expect(MessageBox("Confirm restore",
                             "Any data currently on the device but not present in the selected backup file will be "
                             "lost. Continue?\n" +
                                 named + "\nFile: " + path,
                             kPressEnter));
    ChooseMenu(window, ID_RESTORE_MI);

    hook().Expect(Settings()
                      .Press(CZERVSettings::ID_REINITIALIZE_BUTTON)
                      .Press(CZERVSettings::ID_FACTORY_RESET_BUTTON)
                      .Press(wxID_CANCEL));
    hook().Expect(Dialog("Initialize the device")
                      .Do([&named](wxDialog& d) {
                          std::string texts = StaticTexts(d);
                          EXPECT_TRUE(Contains(texts, kReinitializeIntro + std::string(" ") + named)) << texts;
                      })
                      .Type(CInitializeDlg::ID_SO_PASSWORD, kSoPin)
                      .Type(CInitializeDlg::ID_USER_PASSWORD, "fresh-user")
                      .Press(wxID_OK));
    hook().Expect(MessageBox("Re-Initialize Zerv",
                             "Re-initializing the device 0A00000000E2 (label \"E2\") erases every key, certificate "
                             "and one-time-code secret on it. This cannot be undone.\nDo you want to re-initialize "
                             "it?",
                             wxID_NO));
    hook().Expect(MessageBox("Perform factory reset",
                             "A factory reset will clear all key material and settings - press the button on the "
                             "Zerv and click \"Yes\" to continue or \"No\" to cancel\n" +
                                 named,
                             kPressEnter));
    Click(window, ID_SETTINGS_BUTTON);

    hook().Expect(Dialog("User password required")
                      .Do([&named](wxDialog& d) {
                          std::string texts = StaticTexts(d);
                          EXPECT_TRUE(Contains(texts, "Please enter the user password\n" + named)) << texts;
                      })
                      .Press(wxID_CANCEL));
    ChooseMenu(window, ID_BROWSE_OBJECTS_MI);
    for (size_t i = 0; i < devices.size(); ++i)
        EXPECT_EQ(DeviceHolding(*devices[i]), held[i]) << devices[i]->options().serial << " was touched";
}

}  // namespace
