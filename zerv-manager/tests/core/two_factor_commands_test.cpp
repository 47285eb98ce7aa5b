// The one-time-code enrolment body without windows, against the emulated
// device behind its network daemon, with a scripted user: what reaches the
// device is read back from the emulator's trace and with C_FindObjects on a
// session of the test's own.

#include "test_world.h"
#include "command_list.h"
#include "daemon_environment.h"
#include "emulator_process.h"
#include "function_list.h"
#include "scripted_user_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

const char* const kTwoFactorDeviceSerial = "0C0000000024";
using zerv_test::Contains;
using zerv_test::kSoPin;
using zerv_test::kUserPin;

const auto* const g_environment = AddDaemonEnvironment(kTwoFactorDeviceSerial, kSoPin, kUserPin, "codes");

// Runs the enrolment as the runner does, the user giving this user password
// when asked; what it showed. requests: how many requests the body itself
// sent; prompts: the passwords it asked for; questions: what it asked, each
// answered Yes. No answer: the dialog is cancelled.
std::vector<std::string> Enrol(const std::optional<OtpEnrolment>& answer, const std::string& password = kUserPin,
                               bool* refused = nullptr, size_t* requests = nullptr,
                               std::vector<std::string>* prompts = nullptr,
                               std::vector<std::string>* questions = nullptr)
{
    ScriptedUserInterface ui;
    ui.answers = {true, true};
    if (answer)
        ui.enrolments.push_back(*answer);
    ui.userPassword = password;
    CommandContext context(ui);
    context.serial = kTwoFactorDeviceSerial;
    RunInProviderScope(context, [&](CommandContext& c) {
        size_t before = g_device->tracedRequests().size();
        RunEnroll2FA(c);
        if (requests)
            *requests = g_device->tracedRequests().size() - before;
    });
    if (refused)
        *refused = context.userPasswordRefused;
    if (prompts)
        *prompts = ui.passwordPrompts;
    if (questions)
        *questions = ui.questions;
    return ui.shown;
}

// The secret keys labelled "2fa" that a user session finds, with their
// CKA_VALUE_LEN; only those with the ID bytes id when that is given.
std::vector<CK_ULONG> EnrolledLengths(const std::optional<std::string>& id = std::nullopt)
{
    std::vector<CK_ULONG> lengths;
    CProviderScope scope;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info;
    if (!FindSlotBySerial(kTwoFactorDeviceSerial, slot, info))
        return lengths;
    CK_SESSION_HANDLE session = 0;
    if (pFunctionList->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return lengths;
    std::string pin = kUserPin;
    pFunctionList->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    char label[] = "2fa";
    std::string idBytes = id.value_or("");
    CK_ATTRIBUTE match[] = {
        {CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_LABEL, label, 3}, {CKA_ID, &idBytes[0], idBytes.size()}};
    CK_OBJECT_HANDLE found[16];
    CK_ULONG count = 0;
    if (pFunctionList->C_FindObjectsInit(session, match, id ? 3 : 2) == CKR_OK) {
        pFunctionList->C_FindObjects(session, found, 16, &count);
        pFunctionList->C_FindObjectsFinal(session);
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ULONG length = 0;
        CK_ATTRIBUTE valueLength = {CKA_VALUE_LEN, &length, sizeof length};
        pFunctionList->C_GetAttributeValue(session, found[i], &valueLength, 1);
        lengths.push_back(length);
    }
    pFunctionList->C_CloseSession(session);
    return lengths;
}

TEST(TwoFactorEnrolment, RefusedSecretsAndACancelledDialogNeverReachTheDeviceNorAskAPassword)
{
    struct Case {
        std::string secret;
        std::string shown;
    };
    const Case cases[] = {
        {std::string(821, 'A'), "Error: The 2FA key is too long: at most 512 bytes are accepted."},
        {"JBSWY3DP#HPK3PXP", "Error: Failed to decode base32 key."},
        {"  \t- ", "Error: Failed to decode base32 key."},
    };
    // The device is shared by the suite's tests, which run in any order:
    // what it held before must be all it holds after.
    const std::vector<CK_ULONG> before = EnrolledLengths();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secret.substr(0, 20));
        size_t requests = 1;
        std::vector<std::string> prompts{"none"};
        EXPECT_EQ(Enrol(OtpEnrolment{c.secret, "refused", true}, kUserPin, nullptr, &requests, &prompts),
                  std::vector<std::string>{c.shown});
        EXPECT_EQ(requests, 0u) << "no request was sent";
        EXPECT_EQ(prompts, std::vector<std::string>{}) << "the password comes after the decoding";
    }
    size_t requests = 1;
    std::vector<std::string> prompts{"none"};
    EXPECT_EQ(Enrol(std::nullopt, kUserPin, nullptr, &requests, &prompts), std::vector<std::string>{});
    EXPECT_EQ(requests, 0u);
    EXPECT_EQ(prompts, std::vector<std::string>{}) << "a cancelled dialog asks no password";
    EXPECT_EQ(EnrolledLengths(), before);
}

TEST(TwoFactorEnrolment, ARefusedPasswordIsReportedAndForgotten)
{
    bool refused = false;
    std::vector<std::string> shown =
        Enrol(OtpEnrolment{"JBSWY3DPEHPK3PXP", "wrong password", true}, "wrong-pin", &refused);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind("Error: Failed to import key, error code: 0xa0", 0), 0u) << shown[0];
    EXPECT_TRUE(Contains(shown[0], "\nZerv Login failed.\nThe device counted this wrong password."))
        << "the login's own reason beside the code: " << shown[0];
    EXPECT_TRUE(refused) << "the runner wipes the cached password";
}

TEST(TwoFactorEnrolment, TheSecretIsStoredWholeAndTwiceWithOneId)
{
    // 820 characters: 512 bytes, the most the enrolment keeps. The second
    // key under the ID is asked about, naming the first.
    const std::vector<std::string> asked[] = {
        {},
        {std::string("ID in use: The ID same id already holds these objects on the device ") + kTwoFactorDeviceSerial +
         ":\nSecret key, Generic, label \"2fa\"\n\nEnroll the 2FA key under this ID?"}};
    int round = 0;
    for (const std::string& secret : {std::string("gezd gnbv gy3t qojq gezd gnbv gy3t qojq"), std::string(820, 'C')}) {
        std::vector<std::string> prompts, questions;
        EXPECT_EQ(Enrol(OtpEnrolment{secret, "same id", true}, kUserPin, nullptr, nullptr, &prompts, &questions),
                  std::vector<std::string>{"Notice (): 2FA Key imported successfully."});
        EXPECT_EQ(prompts, std::vector<std::string>{"user password"}) << "asked once, after the dialog";
        EXPECT_EQ(questions, asked[round++]);
    }
    std::vector<CK_ULONG> lengths = EnrolledLengths(std::string("same id"));
    std::sort(lengths.begin(), lengths.end());
    EXPECT_EQ(lengths, (std::vector<CK_ULONG>{20, 512}));
}

// An ID typed as the manager shows IDs that are not text means those bytes,
// as in every other ID field: "0x0a0b" is the two bytes 0a 0b.
TEST(TwoFactorEnrolment, AnIdTypedAsShownIsItsBytes)
{
    EXPECT_EQ(Enrol(OtpEnrolment{"JBSWY3DPEHPK3PXP", "0x0a0b", true}),
              std::vector<std::string>{"Notice (): 2FA Key imported successfully."});
    EXPECT_EQ(EnrolledLengths(std::string("\x0a\x0b", 2)), std::vector<CK_ULONG>{10});
    EXPECT_EQ(EnrolledLengths(std::string("0x0a0b")), std::vector<CK_ULONG>{});
}

}  // namespace
