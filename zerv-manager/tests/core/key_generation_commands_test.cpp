// The key generation bodies without windows, against the emulated device
// behind its network daemon: every EC curve the dialog offers, the RSA job's
// work and report (run in place, as the scripted user has no worker), and the
// refusals. The keys are looked up afterwards with the provider's own search.

#include "test_world.h"
#include "command_list.h"
#include "key_generation_commands.h"
#include "crypto_utils.h"
#include "daemon_environment.h"
#include "emulator_process.h"
#include "function_list.h"
#include "scripted_user_interface.h"
#include "token_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace fs = std::filesystem;

namespace {

const char* const kKeyDeviceSerial = "0C0000000031";
using zerv_test::kSoPin;
using zerv_test::kUserPin;

const auto* const g_environment = AddDaemonEnvironment(kKeyDeviceSerial, kSoPin, kUserPin, "keys");

// A scripted user who fills in the key dialogs with the given requests.
class KeyUser : public ScriptedUserInterface, public KeyParametersDialog {
public:
    KeyUser() { dialogs.Provide<KeyParametersDialog>(*this); }
    std::deque<KeyRequest> requests;  // none left: the dialog is cancelled
    std::vector<std::string> steps;   // "dialog" and "user password", in the order asked
    bool AskKeyParameters(KeyRequest& request) override
    {
        steps.push_back("dialog");
        if (requests.empty())
            return false;
        KeyRequest answer = requests.front();
        requests.pop_front();
        if (answer.kind != request.kind)
            return false;
        request = answer;
        return true;
    }
    std::string AskUserPassword(CommandContext& context) override
    {
        steps.push_back("user password");
        return ScriptedUserInterface::AskUserPassword(context);
    }
};

KeyRequest Request(KeyRequest::Kind kind, const std::string& label, int bits, int family = 0)
{
    KeyRequest request;
    request.kind = kind;
    request.label = label;
    request.id = label;
    request.bits = bits;
    request.family = family;
    return request;
}

// The body as the runner runs it; its user password step gives pin.
std::vector<std::string> RunBody(void (*body)(CommandContext&), KeyUser& ui, const std::string& pin = kUserPin)
{
    CommandContext context(ui);
    context.serial = kKeyDeviceSerial;
    ui.userPassword = pin;
    RunInProviderScope(context, body);
    return ui.shown;
}

// How many objects of this class carry this label, by the provider's search.
CK_ULONG CountObjects(CK_OBJECT_CLASS objectClass, const std::string& label)
{
    CProviderScope scope;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info;
    if (!FindSlotBySerial(kKeyDeviceSerial, slot, info))
        return 0;
    CK_SESSION_HANDLE session = 0;
    if (pFunctionList->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return 0;
    std::string pin = kUserPin;
    pFunctionList->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
    CCryptoUtils utils;
    CK_OBJECT_HANDLE handles[8];
    CK_ULONG count = 8;
    if (utils.FindObjectsByLabel(session, objectClass, handles, count, label) != CKR_OK)
        count = 0;
    pFunctionList->C_CloseSession(session);
    return count;
}

using zerv_test::StartsWith;

class KeyCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EXPECT_EQ(g_device->control("fault none"), "ok fault none");
        g_device->control("sessions close");
        m_dir = zerv_test::MakeTempDir("zerv-keycmd-");
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string m_dir;
};

TEST_F(KeyCommandsTest, EveryOfferedCurveMakesAPair)
{
    for (size_t i = 0; i < kEcCurveCount; ++i) {
        const EcCurveChoice& curve = kEcCurves[i];
        SCOPED_TRACE(curve.name);
        KeyUser ui;
        std::string label = std::string("ec-") + curve.name;
        ui.requests.push_back(Request(KeyRequest::Kind::kEc, label, curve.bits, curve.family));
        std::vector<std::string> shown = RunBody(RunGenerateEcKeyPair, ui);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], "Notice (): EC Key Pair generated.");
        EXPECT_EQ(CountObjects(CKO_PRIVATE_KEY, label), 1u);
        EXPECT_EQ(CountObjects(CKO_PUBLIC_KEY, label), 1u);
    }
}

TEST_F(KeyCommandsTest, SymmetricSizesAndRefusals)
{
    struct Case {
        int bits;
        const char* label;
        bool made;
    } cases[] = {{128, "aes128", true}, {256, "aes256", true}, {192, "aes192", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KeyUser ui;
        ui.requests.push_back(Request(KeyRequest::Kind::kSymmetric, c.label, c.bits));
        std::vector<std::string> shown = RunBody(RunGenerateSymmetricKey, ui);
        ASSERT_EQ(shown.size(), 1u);
        if (c.made)
            EXPECT_EQ(shown[0], "Notice (): Key generated.");
        else
            EXPECT_TRUE(
                StartsWith(shown[0], "Error: Failed to generate Key: Failed to generate key - invalid key size."))
                << shown[0];
        EXPECT_EQ(CountObjects(CKO_SECRET_KEY, c.label), c.made ? 1u : 0u);
    }
}

TEST_F(KeyCommandsTest, RsaJobSavesThePublicKeyOrReportsItsError)
{
    KeyUser ui;
    ui.requests.push_back(Request(KeyRequest::Kind::kRsa, "rsajob", 1024));
    ui.files.push_back(m_dir + "/public.pem");
    EXPECT_TRUE(RunBody(RunGenerateRsaKeyPair, ui).empty());
    std::string pem = zerv_test::ReadFile(m_dir + "/public.pem");
    EXPECT_TRUE(StartsWith(pem, "-----BEGIN PUBLIC KEY-----")) << pem;
    EXPECT_EQ(CountObjects(CKO_PRIVATE_KEY, "rsajob"), 1u);

    // A password the device refuses: the job's error text in an error box, nothing made.
    KeyUser refused;
    refused.requests.push_back(Request(KeyRequest::Kind::kRsa, "rsawrong", 1024));
    std::vector<std::string> shown = RunBody(RunGenerateRsaKeyPair, refused, "999999");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(StartsWith(shown[0], "Error: ")) << shown[0];
    EXPECT_EQ(CountObjects(CKO_PRIVATE_KEY, "rsawrong"), 0u);

    // A cancelled dialog makes nothing and shows nothing.
    KeyUser cancels;
    EXPECT_TRUE(RunBody(RunGenerateRsaKeyPair, cancels).empty());
}

// When the device's answer to a key pair generation is lost on the way back,
// the command looks for the ID and says that the pair was made after all;
// a device that refused says that nothing was.
TEST_F(KeyCommandsTest, ALostAnswerSaysWhetherThePairWasMade)
{
    struct Case {
        const char* name;
        void (*body)(CommandContext&);
        KeyRequest::Kind kind;
        int bits;
        const char* fault;
        const char* told;
        CK_ULONG made;
    } cases[] = {
        {"ec answer lost", RunGenerateEcKeyPair, KeyRequest::Kind::kEc, 256, "fault on 15 1 drop",
         "The key pair was made under this ID nonetheless.", 1},
        {"rsa answer lost", RunGenerateRsaKeyPair, KeyRequest::Kind::kRsa, 1024, "fault on 15 1 drop",
         "The key pair was made under this ID nonetheless.", 1},
        {"ec refused", RunGenerateEcKeyPair, KeyRequest::Kind::kEc, 999, "fault none", "No key was made under this ID.",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string label =
            std::string("lost-") + (c.kind == KeyRequest::Kind::kRsa ? "rsa" : "ec") + std::to_string(c.made);
        KeyUser ui;
        ui.requests.push_back(Request(c.kind, label, c.bits));
        ASSERT_EQ(g_device->control(c.fault).rfind("ok", 0), 0u);
        std::vector<std::string> shown = RunBody(c.body, ui);
        g_device->control("fault none");
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_TRUE(StartsWith(shown[0], "Error: ")) << shown[0];
        EXPECT_NE(shown[0].find(std::string("\n") + c.told), std::string::npos) << shown[0];
        EXPECT_EQ(CountObjects(CKO_PRIVATE_KEY, label), c.made);
    }
}

// The user password is asked after the key dialog, and never when the dialog
// was cancelled; a cancelled password step makes nothing and says nothing.
TEST_F(KeyCommandsTest, PasswordAskedAfterTheDialogOnly)
{
    struct Case {
        const char* name;
        void (*body)(CommandContext&);
        KeyRequest::Kind kind;
        int bits;
    } cases[] = {
        {"rsa", RunGenerateRsaKeyPair, KeyRequest::Kind::kRsa, 1024},
        {"ec", RunGenerateEcKeyPair, KeyRequest::Kind::kEc, 256},
        {"aes", RunGenerateSymmetricKey, KeyRequest::Kind::kSymmetric, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyUser cancelsDialog;
        EXPECT_TRUE(RunBody(c.body, cancelsDialog).empty());
        EXPECT_EQ(cancelsDialog.steps, std::vector<std::string>{"dialog"});

        KeyUser cancelsPassword;
        std::string label = std::string("nopw-") + c.name;
        cancelsPassword.requests.push_back(Request(c.kind, label, c.bits));
        EXPECT_TRUE(RunBody(c.body, cancelsPassword, "").empty());
        EXPECT_EQ(cancelsPassword.steps, (std::vector<std::string>{"dialog", "user password"}));
        CK_OBJECT_CLASS made = c.kind == KeyRequest::Kind::kSymmetric ? CKO_SECRET_KEY : CKO_PRIVATE_KEY;
        EXPECT_EQ(CountObjects(made, label), 0u);
    }
}

// A key asked for under an ID that keys of the device already carry: the
// question names the ID, the device and each key it holds, defaults to No,
// and only Yes makes the key; one that could not be told from a key there
// (same class, key type, ID and label) is refused before the question.
TEST_F(KeyCommandsTest, AKeyUnderAnIdInUseIsMadeOnlyAfterYes)
{
    KeyUser first;
    KeyRequest held = Request(KeyRequest::Kind::kEc, "held", 256);
    held.id = "in-use";
    first.requests.push_back(held);
    ASSERT_EQ(RunBody(RunGenerateEcKeyPair, first), std::vector<std::string>{"Notice (): EC Key Pair generated."});
    EXPECT_TRUE(first.questions.empty()) << "a free ID asks nothing";

    const std::string question = std::string("ID in use: The ID in-use already holds these objects on the device ") +
                                 kKeyDeviceSerial +
                                 ":\nPrivate key, EC, label \"held\"\nPublic key, EC, label \"held\"\n\n"
                                 "Generate another key under this ID?";
    struct Case {
        const char* name;
        void (*body)(CommandContext&);
        KeyRequest::Kind kind;
        int bits;
        CK_OBJECT_CLASS made;
        std::string shownAfterYes;
    } cases[] = {
        {"rsa", RunGenerateRsaKeyPair, KeyRequest::Kind::kRsa, 1024, CKO_PRIVATE_KEY, ""},
        {"ec", RunGenerateEcKeyPair, KeyRequest::Kind::kEc, 256, CKO_PRIVATE_KEY, "Notice (): EC Key Pair generated."},
        {"aes", RunGenerateSymmetricKey, KeyRequest::Kind::kSymmetric, 128, CKO_SECRET_KEY,
         "Notice (): Key generated."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string label = std::string("again-") + c.name;
        KeyRequest again = Request(c.kind, label, c.bits);
        again.id = "in-use";

        KeyUser no;  // no answer scripted: Enter on the question, No
        no.requests.push_back(again);
        EXPECT_TRUE(RunBody(c.body, no).empty());
        EXPECT_EQ(no.questions, std::vector<std::string>{question});
        EXPECT_EQ(no.destructive, std::vector<bool>{true});
        EXPECT_EQ(CountObjects(c.made, label), 0u);

        KeyUser yes;
        yes.requests.push_back(again);
        yes.answers.push_back(true);
        std::vector<std::string> shown = RunBody(c.body, yes);
        EXPECT_EQ(shown,
                  c.shownAfterYes.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.shownAfterYes});
        EXPECT_EQ(yes.questions.size(), 1u);
        EXPECT_EQ(CountObjects(c.made, label), 1u);
        // The next case's question lists this key too: it is deleted again.
        CProviderScope scope;
        CK_SLOT_ID slot = 0;
        CK_TOKEN_INFO info;
        ASSERT_TRUE(FindSlotBySerial(kKeyDeviceSerial, slot, info));
        CCryptoUtils utils;
        CSessionGuard session;
        std::string error;
        ASSERT_EQ(
            utils.OpenSessionAndLogin(session, error, slot, kUserPin, CKU_USER, CKF_SERIAL_SESSION | CKF_RW_SESSION),
            CKR_OK);
        for (CK_OBJECT_CLASS objectClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_SECRET_KEY}) {
            TokenObject shownKey;
            shownKey.objectClass = objectClass;
            shownKey.id = "in-use";
            shownKey.label = label;
            shownKey.keyType = c.kind == KeyRequest::Kind::kRsa  ? "RSA"
                               : c.kind == KeyRequest::Kind::kEc ? "EC"
                                                                 : "AES";
            if (objectClass == c.made || (objectClass == CKO_PUBLIC_KEY && c.made == CKO_PRIVATE_KEY)) {
                EXPECT_EQ(utils.DeleteObjectInSession(error, session.m_session, shownKey), CKR_OK) << error;
            }
        }
    }

    KeyUser twin;
    twin.requests.push_back(held);
    twin.answers.push_back(true);
    std::vector<std::string> shown = RunBody(RunGenerateEcKeyPair, twin);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(StartsWith(shown[0],
                           "Error: Failed to generate EC Key Pair: Another object already has this class, "
                           "key type, ID and label - nothing was made."))
        << shown[0];
    EXPECT_TRUE(twin.questions.empty());
    EXPECT_EQ(CountObjects(CKO_PRIVATE_KEY, "held"), 1u);
}

}  // namespace
