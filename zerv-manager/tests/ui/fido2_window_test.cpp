// The FIDO2 dialog through the main window's menu, as a user works it,
// against emulated authenticators that real libfido2 reaches through the
// preloaded shim. What a command did is read back by two other roads: the
// authenticator's state file and libfido2 called by the test itself.

#include "test_world.h"
#include "change_password_dlg.h"
#include "emulator_process.h"
#include "fido2_settings_dlg.h"
#include "manager_harness.h"
#include "password_lengths.h"
#include "pin_hash.h"
#include "provider_loader.h"

#include <fido.h>
#include <nlohmann/json.hpp>
#include <wx/button.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace zerv_ui_test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* const kTooLong =
    "PIN too long - at most 63 bytes are accepted (fewer characters where they are not plain ASCII).";
const char* const kResetQuestion =
    "All registered account data and the authenticator PIN will be cleared. \nFor Ostrane devices, press the "
    "authenticator button and click Yes to continue. Other FIDO2 devices may require the device to be unplugged "
    "and re-inserted.";

const char* const kWrongOldPin =
    "PIN change failed - incorrect old PIN.\nThe authenticator counted this wrong PIN. 7 tries are left.";
const char* const kCurrentTooShort =
    "The current PIN is too short - no FIDO2 PIN has fewer than 4 bytes. Nothing was sent to the authenticator.";
const char* const kCurrentTooLong =
    "The current PIN is too long - no FIDO2 PIN has more than 63 bytes (fewer characters where they are not plain "
    "ASCII). Nothing was sent to the authenticator.";

// A new PIN longer than any authenticator takes, refused by the change
// dialog itself, which stays open.
const char* const kNewTooLong = "The new password is too long - the maximum length is 63 bytes";

// How the authenticator's state file keeps a PIN.
std::string PinHash(const std::string& pin) { return fido::StatePinHash(pin); }

std::string Repeat(const std::string& text, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += text;
    return out;
}

const std::string kEuro = "\xE2\x82\xAC";  // three bytes of UTF-8

class FidoWindowTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        dir_ = MakeTempDir("zerv-fido-ui-");
        zerv_test::UseHidEmulators({});
    }
    void TearDown() override
    {
        unsetenv("ZERV_FIDO_AUTHENTICATORS");
        fs::remove_all(dir_);
        ManagerTest::TearDown();
    }
    // Attaches authenticators: each a state file name and its options.
    void Attach(const std::vector<std::string>& entries)
    {
        std::string value;
        for (const std::string& e : entries)
            value += (value.empty() ? "" : ";") + dir_ + "/" + e;
        setenv("ZERV_FIDO_AUTHENTICATORS", value.c_str(), 1);
    }
    json State(const std::string& name) const
    {
        std::ifstream in(dir_ + "/" + name);
        return json::parse(in, nullptr, false);
    }
    // libfido2's own answer: whether the first authenticator has a PIN and
    // its PIN retries (-1 when it cannot say).
    static void AskLibfido2(bool& hasPin, int& retries)
    {
        hasPin = false;
        retries = -1;
        WithLibfido2([&](fido_dev_t* dev) {
            hasPin = fido_dev_has_pin(dev);
            if (fido_dev_get_retry_count(dev, &retries) != FIDO_OK)
                retries = -1;
        });
    }
    // The first authenticator opened by libfido2 itself for work.
    static void WithLibfido2(const std::function<void(fido_dev_t*)>& work)
    {
        fido_dev_info_t* list = fido_dev_info_new(64);
        size_t found = 0;
        fido_dev_info_manifest(list, 64, &found);
        fido_dev_t* dev = fido_dev_new();
        EXPECT_GT(found, 0u);
        if (found > 0 && fido_dev_open(dev, fido_dev_info_path(fido_dev_info_ptr(list, 0))) == FIDO_OK) {
            work(dev);
            fido_dev_close(dev);
        } else {
            ADD_FAILURE() << "libfido2 opens no authenticator";
        }
        fido_dev_free(&dev);
        fido_dev_info_free(&list, found);
    }
    // The dialog opened from the menu, one of its buttons pressed, closed
    // with OK; what that button asks is expected by the caller after this.
    void PressInDialog(CMainWindow* window, int button, const std::vector<ExpectedDialog>& then)
    {
        hook().Expect(Dialog("FIDO2 Authenticator").Press(button).Press(wxID_OK));
        for (const ExpectedDialog& d : then)
            hook().Expect(d);
        ChooseMenu(window, ID_FIDO2_SETTINGS_MI);
    }
    std::string dir_;
};

enum class Action { kSet, kChange, kReset };

struct FidoCase {
    const char* name;
    const char* options;  // of the one authenticator, "a.json" (nullptr: none attached)
    Action action;
    std::string newPin;      // typed (set, change)
    std::string currentPin;  // typed (change)
    int resetAnswer;         // the confirmation's answer (reset)
    const char* caption;     // of the outcome's message; nullptr: no message
    const char* message;
    std::string pinAfter;  // empty: no PIN
    int retriesAfter;
    int protocolAfter;  // the PIN protocol of the last clientPin command; 0: none reached it
    int resetsAfter;
};

const FidoCase kCases[] = {
    {"SetOnFreshAuthenticator", "", Action::kSet, "1234", "", 0, "", "PIN set successful", "1234", 8, 2, 0},
    // 21 three-byte characters: 63 bytes, the most libfido2 sends whole.
    {"SetPinOf63BytesInUtf8", "", Action::kSet, Repeat(kEuro, 21), "", 0, "", "PIN set successful", Repeat(kEuro, 21),
     8, 2, 0},
    {"SetPinOf64BytesRefused", "", Action::kSet, std::string(64, '7'), "", 0, "Error", kTooLong, "", 8, 0, 0},
    {"SetPinTooShort", "", Action::kSet, "123", "", 0, "Error", "PIN too short", "", 8, 0, 0},
    {"SetWhenOneIsSet", ",pin=1234", Action::kSet, "5678", "", 0, "Error", "PIN set failed - PIN has already been set.",
     "1234", 8, 2, 0},
    {"ChangeWithTheRightPin", ",pin=1234", Action::kChange, "56789", "1234", 0, "", "PIN change successful", "56789", 8,
     2, 0},
    {"ChangeWrongPinAnsweredPinInvalid", ",pin=1234", Action::kChange, "5678", "9999", 0, "Error", kWrongOldPin, "1234",
     7, 2, 0},
    {"ChangeWrongPinAnsweredPinAuthInvalid", ",pin=1234,wrongpin=33", Action::kChange, "5678", "9999", 0, "Error",
     kWrongOldPin, "1234", 7, 2, 0},
    // No FIDO2 PIN is shorter than 4 characters or longer than 63 bytes: the
    // dialog stays open and no try is spent.
    {"ChangeWithACurrentPinOf3Characters", ",pin=1234", Action::kChange, "5678", "123", 0, "Error", kCurrentTooShort,
     "1234", 8, 0, 0},
    {"ChangeWithACurrentPinOf64Bytes", ",pin=1234", Action::kChange, "5678", std::string(64, '1'), 0, "Error",
     kCurrentTooLong, "1234", 8, 0, 0},
    {"ChangeWithACurrentPinOf63Bytes", ",pin=1234", Action::kChange, "5678", std::string(63, '1'), 0, "Error",
     kWrongOldPin, "1234", 7, 2, 0},
    // 22 characters in 66 bytes: the dialog refuses them and stays open.
    {"ChangeToPinOf66BytesRefused", ",pin=1234", Action::kChange, Repeat(kEuro, 22), "1234", 0, "Error", kNewTooLong,
     "1234", 8, 0, 0},
    {"ChangeWithoutPin", "", Action::kChange, "5678", "1234", 0, "Error", "PIN change failed.", "", 8, 2, 0},
    {"ResetTouched", ",pin=1234", Action::kReset, "", "", wxID_YES, "", "Reset successful", "", 8, 0, 1},
    {"ResetTouchWithheld", ",pin=1234,touch=withheld", Action::kReset, "", "", wxID_YES, "Error",
     "Device reset failed - button was not pressed.", "1234", 8, 0, 0},
    {"ResetTimedOut", ",pin=1234,touch=timeout", Action::kReset, "", "", wxID_YES, "Error", "Device reset failed.",
     "1234", 8, 0, 0},
    // Enter on the question answers No.
    {"ResetNotConfirmed", ",pin=1234", Action::kReset, "", "", kPressEnter, nullptr, nullptr, "1234", 8, 0, 0},
    {"U2fOnlyAuthenticator", ",u2f", Action::kSet, "1234", "", 0, "Error", "Not a compatible FIDO2 Authenticator.", "",
     8, 0, 0},
    {"SetWithNoneAttached", nullptr, Action::kSet, "1234", "", 0, "Error", "No devices found.", "", 0, 0, 0},
    {"ResetWithNoneAttached", nullptr, Action::kReset, "", "", wxID_YES, "Error", "No devices found.", "", 0, 0, 0},
};

void PrintTo(const FidoCase& c, std::ostream* os) { *os << c.name; }

class FidoCommandCase : public FidoWindowTest, public ::testing::WithParamInterface<FidoCase> {};

}  // namespace

TEST_P(FidoCommandCase, OutcomeAndAuthenticatorState)
{
    const FidoCase& c = GetParam();
    bool attached = c.options != nullptr;
    bool u2f = attached && std::string(c.options) == ",u2f";
    if (attached)
        Attach({std::string("a.json") + c.options});
    CMainWindow* window = OpenMainWindow();

    std::vector<ExpectedDialog> then;
    int button = 0;
    switch (c.action) {
    case Action::kSet:
        button = CFIDO2SettingsDlg::ID_SET_PIN_BUTTON;
        then.push_back(Dialog("Authenticator PIN required").Type(wxID_ANY, c.newPin).Press(wxID_OK));
        break;
    case Action::kChange:
        button = CFIDO2SettingsDlg::ID_CHANGE_PIN_BUTTON;
        then.push_back(Dialog("Change Authenticator PIN")
                           .Type(ChangePasswordDlg::ID_CURRENT_PASSWORD, c.currentPin)
                           .Type(ChangePasswordDlg::ID_NEW_PASSWORD, c.newPin)
                           .Type(ChangePasswordDlg::ID_CONFIRM_PASSWORD, c.newPin)
                           .Press(wxID_OK));
        // A current PIN refused in the dialog leaves it open.
        if (c.message == kCurrentTooShort || c.message == kCurrentTooLong || c.message == kNewTooLong)
            then.back().Press(wxID_CANCEL);
        break;
    case Action::kReset:
        button = CFIDO2SettingsDlg::ID_RESET_BUTTON;
        then.push_back(MessageBox("Confirm reset", kResetQuestion, c.resetAnswer));
        break;
    }
    if (c.message != nullptr)
        then.push_back(MessageBox(c.caption, c.message));
    PressInDialog(window, button, then);
    if (!attached)
        return;

    json state = State("a.json");
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state.value("pinHash", ""), c.pinAfter.empty() ? "" : PinHash(c.pinAfter));
    EXPECT_EQ(state["pinRetries"], c.retriesAfter);
    EXPECT_EQ(state["lastPinProtocol"], c.protocolAfter) << "0: nothing was sent to the authenticator";
    EXPECT_EQ(state["resets"], c.resetsAfter);

    bool hasPin = false;
    int retries = -1;
    AskLibfido2(hasPin, retries);
    EXPECT_EQ(hasPin, !c.pinAfter.empty());
    if (!u2f) {
        EXPECT_EQ(retries, c.retriesAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FidoCommandCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FidoCase>& info) { return std::string(info.param.name); });

TEST_F(FidoWindowTest, SetThenChangeThenResetInOneDialog)
{
    Attach({"a.json"});
    CMainWindow* window = OpenMainWindow();
    hook().Expect(Dialog("FIDO2 Authenticator")
                      .Press(CFIDO2SettingsDlg::ID_SET_PIN_BUTTON)
                      .Press(CFIDO2SettingsDlg::ID_CHANGE_PIN_BUTTON)
                      .Press(CFIDO2SettingsDlg::ID_RESET_BUTTON)
                      .Press(wxID_OK));
    hook().Expect(Dialog("Authenticator PIN required").Type(wxID_ANY, "1234").Press(wxID_OK));
    hook().Expect(MessageBox("", "PIN set successful"));
    hook().Expect(Dialog("Change Authenticator PIN")
                      .Do([](wxDialog& d) {
                          // The dialog speaks of the PIN, not of a password.
                          auto* change = dynamic_cast<ChangePasswordDlg*>(&d);
                          ASSERT_NE(change, nullptr);
                          EXPECT_EQ(change->m_description->GetLabel(),
                                    "Change the Authenticator PIN. The existing PIN is required.");
                          EXPECT_EQ(change->m_currentLabel->GetLabel(), "Current PIN:");
                          EXPECT_EQ(change->m_newLabel->GetLabel(), "New PIN:");
                          EXPECT_EQ(change->m_confirmLabel->GetLabel(), "Confirm new PIN:");
                      })
                      .Type(ChangePasswordDlg::ID_CURRENT_PASSWORD, "1234")
                      .Type(ChangePasswordDlg::ID_NEW_PASSWORD, "abcdef")
                      .Type(ChangePasswordDlg::ID_CONFIRM_PASSWORD, "abcdef")
                      .Press(wxID_OK));
    hook().Expect(MessageBox("", "PIN change successful"));
    hook().Expect(MessageBox("Confirm reset", kResetQuestion, wxID_YES));
    hook().Expect(MessageBox("", "Reset successful"));
    ChooseMenu(window, ID_FIDO2_SETTINGS_MI);
    // Each command opened the authenticator afresh: the state has all three.
    json state = State("a.json");
    EXPECT_FALSE(state.contains("pinHash"));
    EXPECT_EQ(state["resets"], 1);
    bool hasPin = true;
    int retries = -1;
    AskLibfido2(hasPin, retries);
    EXPECT_FALSE(hasPin);
}

// A PIN is judged by its UTF-8 bytes, as the authenticator judges it: each
// text of the table is set on a fresh authenticator through libfido2 (the
// authenticator's verdict) and on another through the window, which takes it
// exactly then; a PIN taken is then the current PIN of a change.
TEST_F(FidoWindowTest, PinsAreTakenByTheirBytesAsTheAuthenticatorTakesThem)
{
    CMainWindow* window = OpenMainWindow();
    int number = 0;
    for (const password_lengths::Row& row : password_lengths::Rows()) {
        SCOPED_TRACE(row.name);
        const std::string tag = std::to_string(++number);
        Attach({"direct" + tag + ".json"});
        WithLibfido2([&](fido_dev_t* dev) {
            EXPECT_EQ(fido_dev_set_pin(dev, row.text.c_str(), nullptr) == FIDO_OK, row.authenticatorTakes);
        });

        Attach({"window" + tag + ".json"});
        ExpectedDialog dialog = Dialog("FIDO2 Authenticator").Press(CFIDO2SettingsDlg::ID_SET_PIN_BUTTON);
        if (row.authenticatorTakes)
            dialog.Press(CFIDO2SettingsDlg::ID_CHANGE_PIN_BUTTON);
        hook().Expect(dialog.Press(wxID_OK));
        hook().Expect(Dialog("Authenticator PIN required").Type(wxID_ANY, row.text).Press(wxID_OK));
        if (!row.authenticatorTakes) {
            hook().Expect(MessageBox("Error", row.bytes < 4 ? "PIN too short" : kTooLong));
        } else {
            hook().Expect(MessageBox("", "PIN set successful"));
            hook().Expect(Dialog("Change Authenticator PIN")
                              .Type(ChangePasswordDlg::ID_CURRENT_PASSWORD, row.text)
                              .Type(ChangePasswordDlg::ID_NEW_PASSWORD, "5678")
                              .Type(ChangePasswordDlg::ID_CONFIRM_PASSWORD, "5678")
                              .Press(wxID_OK));
            hook().Expect(MessageBox("", "PIN change successful"));
        }
        ChooseMenu(window, ID_FIDO2_SETTINGS_MI);
        EXPECT_TRUE(hook().AllAnswered());
        json state = State("window" + tag + ".json");
        EXPECT_EQ(state.value("pinHash", ""), row.authenticatorTakes ? PinHash("5678") : "");
    }
}

TEST_F(FidoWindowTest, WithTwoAttachedOnlyTheFirstIsUsed)
{
    Attach({"first.json", "second.json,pin=1234"});
    CMainWindow* window = OpenMainWindow();
    PressInDialog(window, CFIDO2SettingsDlg::ID_SET_PIN_BUTTON,
                  {Dialog("Authenticator PIN required").Type(wxID_ANY, "4321").Press(wxID_OK),
                   MessageBox("", "PIN set successful")});
    PressInDialog(window, CFIDO2SettingsDlg::ID_RESET_BUTTON,
                  {MessageBox("Confirm reset",
                              std::string(kResetQuestion) + "\nAuthenticator: Zerv FIDO2 (zerv-fido-emulator:" + dir_ +
                                  "/first.json)",
                              wxID_YES),
                   MessageBox("", "Reset successful")});
    EXPECT_EQ(State("first.json")["resets"], 1);
    EXPECT_EQ(State("second.json")["pinHash"], PinHash("1234"));
    EXPECT_EQ(State("second.json")["resets"], 0);
    EXPECT_EQ(State("second.json")["lastPinProtocol"], 0) << "nothing reached the second";
}

// The dialog needs neither the maker's provider nor a listed device: it
// opens with another maker's library loaded (and every test here runs with
// no device listed).
TEST_F(FidoWindowTest, OpensWithAnotherMakersProvider)
{
    Attach({"a.json"});
    fs::create_directories(dir_ + "/tokens");
    std::ofstream(dir_ + "/softhsm2.conf") << "directories.tokendir = " << dir_ << "/tokens\n"
                                           << "objectstore.backend = file\n";
    setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
    WriteSettings("{\"pkcs11_lib\": \"/usr/lib/softhsm/libsofthsm2.so\"}");
    CMainWindow* window = OpenMainWindow();
    EXPECT_EQ(vendorFunctions.count, 0);
    PressInDialog(window, CFIDO2SettingsDlg::ID_SET_PIN_BUTTON,
                  {Dialog("Authenticator PIN required").Type(wxID_ANY, "2468").Press(wxID_OK),
                   MessageBox("", "PIN set successful")});
    EXPECT_EQ(State("a.json")["pinHash"], PinHash("2468"));
    WriteSettings();
    CloseMainWindows();
    unsetenv("SOFTHSM2_CONF");
}

// The dialog's layout: the three buttons in their group, OK the default
// and the only button of its row.
TEST_F(FidoWindowTest, DialogHoldsItsButtons)
{
    CMainWindow* window = OpenMainWindow();
    hook().Expect(Dialog("FIDO2 Authenticator")
                      .Do([](wxDialog& d) {
                          const std::pair<int, const char*> buttons[] = {
                              {CFIDO2SettingsDlg::ID_SET_PIN_BUTTON, "Set PIN"},
                              {CFIDO2SettingsDlg::ID_CHANGE_PIN_BUTTON, "Change PIN"},
                              {CFIDO2SettingsDlg::ID_RESET_BUTTON, "Reset Authenticator"}};
                          for (const auto& [id, label] : buttons) {
                              wxButton* button = FindControl<wxButton>(d, id);
                              if (button) {
                                  EXPECT_EQ(button->GetLabelText(), label);
                              }
                          }
                          wxButton* ok = FindControl<wxButton>(d, wxID_OK);
                          EXPECT_EQ(d.GetDefaultItem(), ok);
                          EXPECT_EQ(d.FindWindow(wxID_CANCEL), nullptr);
                          EXPECT_TRUE(SaveWindowPicture(&d, OutputFolder() + "/fido2-dialog.png"));
                      })
                      .Press(wxID_OK));
    ChooseMenu(window, ID_FIDO2_SETTINGS_MI);
}

namespace {

struct PageCase {
    const char* name;
    std::vector<std::string> attached;
    const char* named;  // the product the page names; nullptr: no authenticator text
};

const PageCase kPageCases[] = {
    {"NoneAttached", {}, nullptr},
    {"OneAttached", {"a.json,product=Desk key"}, "Desk key"},
    {"U2fOnlyAttached", {"u.json,u2f"}, "Zerv U2F"},
    // The first one listed, its product shown as typed, never as markup.
    {"TwoAttached", {"a.json,product=<i>Key & co", "b.json,product=Other key"}, "<i>Key & co"},
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class FidoPageCase : public FidoWindowTest, public ::testing::WithParamInterface<PageCase> {};

using zerv_test::Contains;

}  // namespace

TEST_P(FidoPageCase, NoTokenPageNamesTheAuthenticator)
{
    const PageCase& c = GetParam();
    Attach(c.attached);
    CMainWindow* window = OpenMainWindow();
    EXPECT_TRUE(DeviceSerials(window).empty());
    std::string page = PageText(window);
    EXPECT_TRUE(Contains(page, "No device slots found")) << page;
    if (c.named == nullptr) {
        EXPECT_FALSE(Contains(page, "FIDO")) << page;
    } else {
        EXPECT_TRUE(Contains(page, std::string("Found a FIDO security key: ") + c.named)) << page;
        EXPECT_TRUE(Contains(page, "Only FIDO functions will be available.")) << page;
        EXPECT_FALSE(Contains(page, "Other key")) << page;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FidoPageCase, ::testing::ValuesIn(kPageCases),
                         [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

TEST_F(FidoWindowTest, WithATokenThePageShowsItAndNoAuthenticator)
{
    Attach({"a.json,product=Desk key"});
    zerv_test::EmulatorOptions options;
    options.serial = "0A0000000051";
    options.framing = "plain";
    options.firmware = "2.0";
    zerv_test::EmulatorProcess device(options);
    zerv_test::UseHidEmulators({&device});
    CMainWindow* window = OpenMainWindow();
    EXPECT_EQ(DeviceSerials(window), std::vector<std::string>{"0A0000000051"});
    EXPECT_EQ(PageFields(window)["Serial Number:"], "0A0000000051");
    EXPECT_FALSE(Contains(PageText(window), "FIDO")) << PageText(window);
    zerv_test::UseHidEmulators({});
}
