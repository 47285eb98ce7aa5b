// One-time codes through the windows, against the device behind a network
// daemon (TLS): a secret enrolled with "Enroll 2FA ...", its codes shown by
// the "2FA" button's dialog with its countdown, on a clock the test sets.
// What the device holds is read back with pkcs11-tool, the codes are checked
// with oathtool.

#include "device_test_support.h"
#include "emulator_process.h"
#include "manager_harness.h"
#include "two_factor_pin_dlg.h"

#include <wx/gauge.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <cstdio>
#include <memory>

using namespace zerv_ui_test;

namespace {

std::unique_ptr<zerv_test::EmulatorProcess> g_daemon;

const char* const kTwoFactorDeviceSerial = "1A2B3C4D5E6F";
// The secret of the published TOTP test vectors, "12345678901234567890", in
// base32 as a service shows it: groups of four, lower case.
const char* const kVectorSecret = "gezd gnbv gy3t qojq gezd gnbv gy3t qojq";
const char* const kVectorSecretPlain = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
const char* const kNoKeys = "No 2FA keys found - first enroll a key with the \"Enroll 2FA\" menu option.";

uint64_t g_nowMs = 0;  // the dialog's clock

std::string Oathtool(const std::string& secret, uint64_t seconds, int digits)
{
    CommandResult result = RunShell("oathtool --totp -b -d " + std::to_string(digits) + " --now @" +
                                    std::to_string(seconds) + " " + secret);
    EXPECT_EQ(result.status, 0) << result.output;
    std::string code = result.output;
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r'))
        code.pop_back();
    return code;
}

std::string SecretKeys()
{
    return Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --list-objects --type secrkey");
}

std::string Code(wxDialog& dialog)
{
    auto* code = FindControl<wxTextCtrl>(dialog, C2FAPINDlg::ID_CODE);
    return code ? std::string(code->GetValue().utf8_str()) : std::string();
}
int SecondsShown(wxDialog& dialog)
{
    auto* gauge = FindControl<wxGauge>(dialog, C2FAPINDlg::ID_TIME_GAUGE);
    return gauge ? gauge->GetValue() : -1;
}
// One tick of the dialog's one-second timer, as the timer delivers it.
void TimerTick(wxDialog& dialog)
{
    wxTimer timer(&dialog, C2FAPINDlg::ID_2FA_TIMER);
    wxTimerEvent tick(timer);
    dialog.GetEventHandler()->ProcessEvent(tick);
}
void ChooseDigits(wxDialog& dialog, int digits)
{
    SetSpin(dialog, C2FAPINDlg::ID_PIN_SIZE, digits);
    wxSpinEvent changed(wxEVT_SPINCTRL, C2FAPINDlg::ID_PIN_SIZE);
    changed.SetPosition(digits);
    dialog.GetEventHandler()->ProcessEvent(changed);
}

class TwoFactorTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        if (!g_daemon->running())
            g_daemon->restart();
        ResetDevice(*g_daemon, "codes");
        m_window = OpenMainWindow();
        ASSERT_EQ(DeviceSerials(m_window), std::vector<std::string>{kTwoFactorDeviceSerial});
        C2FAPINDlg::SetClock([] { return g_nowMs; });
    }
    void TearDown() override
    {
        C2FAPINDlg::SetClock(nullptr);
        ManagerTest::TearDown();
    }

    // The first command of a window asks for the user password; later ones use the cached one.
    void ExpectPassword()
    {
        if (m_passwordGiven)
            return;
        hook().Expect(Dialog("User password required").Type(wxID_ANY, kUserPin).Press(wxID_OK));
        m_passwordGiven = true;
    }
    // The user password is asked after the dialog, once the secret is
    // decoded (accepted); a refused secret asks none.
    void Enrol(const std::string& secret, const std::string& id, const ExpectedDialog& outcome, bool privateKey = true,
               bool accepted = true)
    {
        ExpectedDialog dialog = Dialog("Enroll 2FA Key").Type(10001, secret).Type(10002, id);
        if (!privateKey)
            dialog.Do([](wxDialog& d) { Tick(d, 10003, false); });
        hook().Expect(dialog.Press(wxID_OK));
        if (accepted)
            ExpectPassword();
        hook().Expect(outcome);
        ChooseMenu(m_window, ID_ENROLL_2FA_MI);
    }
    // The "2FA" button; inDialog is what the user does before OK.
    void OpenCodes(std::function<void(wxDialog&)> inDialog)
    {
        ExpectPassword();
        hook().Expect(Dialog("Generate 2FA PIN").Do(std::move(inDialog)).Press(wxID_OK));
        Click(m_window, ID_2FA_BUTTON);
    }

    CMainWindow* m_window = nullptr;
    bool m_passwordGiven = false;
};

TEST_F(TwoFactorTest, AnEnrolledSecretGivesTheCodesOathtoolComputes)
{
    Enrol(kVectorSecret, "alice@mail.example.com", MessageBox("", "2FA Key imported successfully."));
    std::string keys = SecretKeys();
    EXPECT_NE(keys.find("label:      2fa"), std::string::npos) << keys;
    EXPECT_NE(keys.find("ID:         " + zerv_test::ToHex("alice@mail.example.com")), std::string::npos) << keys;

    // The published vector times and one whose step needs the counter's high
    // half, each in a dialog of its own, with 6 and 8 digits.
    for (uint64_t seconds : {59ull, 1111111109ull, 1234567890ull, 2000000000ull, 20000000000ull, 140000000000ull}) {
        SCOPED_TRACE(seconds);
        g_nowMs = seconds * 1000;
        OpenCodes([&](wxDialog& d) {
            auto* keyChoice = FindControl<wxChoice>(d, C2FAPINDlg::ID_KEY_CHOICE);
            ASSERT_NE(keyChoice, nullptr);
            EXPECT_EQ(keyChoice->GetStringSelection(), "alice@mail.example.com");
            EXPECT_EQ(Code(d), Oathtool(kVectorSecretPlain, seconds, 6));
            ChooseDigits(d, 8);
            EXPECT_EQ(Code(d), Oathtool(kVectorSecretPlain, seconds, 8));
        });
    }
}

TEST_F(TwoFactorTest, TheCountdownFollowsTheClockAndTheCodeChangesAtTheStepBoundary)
{
    Enrol(kVectorSecret, "countdown", MessageBox("", "2FA Key imported successfully."), false);
    const uint64_t stepStart = 1111111080;  // a multiple of 30 seconds
    OpenCodes([&](wxDialog& d) {
        // Opened 20.5 s into the step: 9.5 s left, shown as 10.
        g_nowMs = stepStart * 1000 + 20500;
        ChooseDigits(d, 6);
        EXPECT_EQ(Code(d), Oathtool(kVectorSecretPlain, stepStart, 6));
        EXPECT_EQ(SecondsShown(d), 10);
        g_nowMs += 1000;
        TimerTick(d);
        EXPECT_EQ(SecondsShown(d), 9);
        EXPECT_EQ(Code(d), Oathtool(kVectorSecretPlain, stepStart, 6)) << "the same step";

        // Less than a second before the step ends: one second left, and the
        // first tick in the next step shows the next step's code.
        g_nowMs = (stepStart + 29) * 1000 + 600;
        TimerTick(d);
        EXPECT_EQ(SecondsShown(d), 1);
        g_nowMs = (stepStart + 30) * 1000 + 200;
        TimerTick(d);
        EXPECT_EQ(Code(d), Oathtool(kVectorSecretPlain, stepStart + 30, 6));
        EXPECT_EQ(SecondsShown(d), 30);

        // Ticks that never came (a busy machine): the code is the clock's step, not the next one.
        g_nowMs = (stepStart + 95) * 1000;
        TimerTick(d);
        EXPECT_EQ(Code(d), Oathtool(kVectorSecretPlain, stepStart + 95, 6));
        EXPECT_EQ(SecondsShown(d), 25);
    });
    // The key was stored as not private: it is listed without a login.
    std::string publicKeys = Pkcs11Tool("--list-objects --type secrkey");
    EXPECT_NE(publicKeys.find(zerv_test::ToHex("countdown")), std::string::npos) << publicKeys;
}

TEST_F(TwoFactorTest, SecretsThatAreNotAcceptedAreRefusedAndNothingIsStored)
{
    struct Case {
        const char* name;
        std::string secret;
        const char* message;
    };
    const Case cases[] = {
        // 520 bytes: more than the enrolment keeps, refused rather than cut.
        {"too long", std::string(832, 'A'), "The 2FA key is too long: at most 512 bytes are accepted."},
        {"not base32", "JBSW Y3DP !HPK 3PXP", "Failed to decode base32 key."},
        {"only separators", "---- ----", "Failed to decode base32 key."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Enrol(c.secret, "refused", MessageBox("Error", c.message), true, false);
    }
    EXPECT_EQ(SecretKeys().find("2fa"), std::string::npos);
    // The longest secret that is accepted is stored whole.
    Enrol(std::string(820, 'B'), "longest", MessageBox("", "2FA Key imported successfully."));
    EXPECT_NE(SecretKeys().find(zerv_test::ToHex("longest")), std::string::npos);
}

TEST_F(TwoFactorTest, ACancelledEnrolmentDialogAsksNoPassword)
{
    // The hook fails the test on a password prompt it does not expect.
    hook().Expect(Dialog("Enroll 2FA Key").Type(10001, kVectorSecret).Type(10002, "cancelled").Press(wxID_CANCEL));
    ChooseMenu(m_window, ID_ENROLL_2FA_MI);
    Settle();
    EXPECT_TRUE(hook().AllAnswered());
    EXPECT_EQ(SecretKeys().find(zerv_test::ToHex("cancelled")), std::string::npos);
    // Nothing was asked, so nothing was cached: the next enrolment asks
    // for the password after its dialog.
    Enrol(kVectorSecret, "after cancel", MessageBox("", "2FA Key imported successfully."));
    EXPECT_NE(SecretKeys().find(zerv_test::ToHex("after cancel")), std::string::npos);
}

TEST_F(TwoFactorTest, ACodeTheDeviceCannotComputeEmptiesTheFieldAndSaysSo)
{
    Enrol(kVectorSecret, "lost", MessageBox("", "2FA Key imported successfully."));
    g_nowMs = 1111111080000;
    ExpectPassword();
    hook().Expect(Dialog("Generate 2FA PIN")
                      .Do([&](wxDialog& d) {
                          EXPECT_EQ(Code(d), Oathtool(kVectorSecretPlain, 1111111080, 6));
                          // The device drops the connection at the next request: the code of the next step fails.
                          EXPECT_EQ(g_daemon->control("fault close"), "ok fault close 1");
                          g_nowMs += 30000;
                          TimerTick(d);
                          EXPECT_EQ(Code(d), "") << "no code of a step that has passed stays on screen";
                      })
                      .Press(wxID_OK));
    // Shown while the dialog is open, over it.
    hook().Expect(MessageBox(
        "Error",
        "An error occurred while calculating the TOTP code, error code: 0x6 CKR_FUNCTION_FAILED: the device could not complete the request"));
    Click(m_window, ID_2FA_BUTTON);
}

TEST_F(TwoFactorTest, WithoutAnEnrolledKeyTheDialogSaysSoAndIsNotShown)
{
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --keygen --key-type AES:16 --id 07 --label other");
    ExpectPassword();
    hook().Expect(MessageBox("Error", kNoKeys));
    Click(m_window, ID_2FA_BUTTON);
}

// A wrong user password at the 2FA button, typed or cached from before
// another program changed it, says that the device counted it; the device's
// own count says the same.
TEST_F(TwoFactorTest, AWrongPasswordAtTheCodesButtonSaysTheDeviceCountedIt)
{
    const std::string counted = "\nThe device counted this wrong password.";
    hook().Expect(Dialog("User password required").Type(wxID_ANY, "wrong-pin").Press(wxID_OK));
    hook().Expect(MessageBox("Error", "Zerv Login failed." + counted));
    Click(m_window, ID_2FA_BUTTON);
    EXPECT_TRUE(zerv_test::Contains(Pkcs11Tool("-T"), "user PIN count low"));

    hook().Expect(Dialog("User password required").Type(wxID_ANY, kUserPin).Press(wxID_OK));
    hook().Expect(MessageBox("Error", kNoKeys));
    Click(m_window, ID_2FA_BUTTON);  // the right one, cached
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --change-pin --new-pin 654321");
    g_daemon->control("sessions close");  // the other program's login ends with it
    hook().Expect(MessageBox(
        "Error",
        "An error occurred while setting up 2FA, error code: 0xa0 CKR_PIN_INCORRECT: wrong password" + counted));
    Click(m_window, ID_2FA_BUTTON);
    EXPECT_TRUE(zerv_test::Contains(Pkcs11Tool("-T"), "user PIN count low"));
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTestsWithDaemon(argc, argv, g_daemon, kTwoFactorDeviceSerial, "codes"); }
