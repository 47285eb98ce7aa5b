// A device that answers late, once or twice in a row, over TLS and over HID in
// both framings: no call may ever be handed an answer meant for another. The
// calls right after the late one may fail while the device is still busy, but
// a wrong PIN is never accepted, the right one never refused, and a signature
// made afterwards verifies with OpenSSL. Where the provider had to replace the
// link to be rid of a late answer (a TLS connection, a plain HID link), the
// device closed the old connection's sessions: the test then goes on in a new
// one, as an application would.

#include "signing_token_on_link.h"

using namespace zerv_test;

namespace {

constexpr int kTimeoutMs = 400;

struct Lateness {
    const char* name;
    int delayMs;
    int count;  // answers in a row that are late
};

const Lateness kLateness[] = {
    {"JustUnderTheTimeout", kTimeoutMs - 100, 1},
    {"AtTheTimeout", kTimeoutMs, 1},
    {"WellOverTheTimeout", kTimeoutMs * 4, 1},
    {"TwoLateAnswers", kTimeoutMs + 300, 2},
};

void PrintTo(const Lateness& lateness, std::ostream* out) { *out << lateness.name; }

using StaleAnswer = LinkCaseTest<Lateness, kTimeoutMs>;

TEST_P(StaleAnswer, EveryCallGetsItsOwnAnswer)
{
    const Lateness& lateness = testCase();
    const CK_SESSION_HANDLE session = token->session;
    ASSERT_EQ(
        token->device->control("fault delay " + std::to_string(lateness.delayMs) + " " + std::to_string(lateness.count))
            .substr(0, 2),
        "ok");

    // Success only with every byte: a buffer that was never written stays as it was.
    uint8_t random[48];
    memset(random, 0xA5, sizeof random);
    CK_RV rv = C_GenerateRandom(session, random, sizeof random);
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_FUNCTION_FAILED) << std::hex << rv;
    if (rv == CKR_OK) {
        EXPECT_NE(Bytes(random, random + sizeof random), Bytes(sizeof random, 0xA5));
    }

    // No pause: the late answers are still on their way.
    CK_SESSION_INFO info;
    CK_SESSION_HANDLE live = session;
    rv = Settled([&] { return C_GetSessionInfo(session, &info); });
    if (rv == CKR_SESSION_HANDLE_INVALID) {
        // Only a replaced link loses its sessions; a fresh channel keeps them.
        EXPECT_NE(std::get<0>(GetParam()).framing, std::string("channel"));
        live = SigningTokenOnLink::OpenUserSession();
    } else {
        EXPECT_EQ(rv, static_cast<CK_RV>(CKR_OK)) << std::hex << rv;
    }
    rv = Settled([&] { return C_Logout(live); });
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN) << std::hex << rv;

    const std::string wrong = "00000000";
    rv = Settled([&] { return C_Login(live, CKU_USER, Utf8(wrong), wrong.size()); });
    EXPECT_EQ(rv, static_cast<CK_RV>(CKR_PIN_INCORRECT)) << "a wrong PIN was not refused";

    rv = Settled([&] { return C_Login(live, CKU_USER, Utf8(kUserPin), kUserPin.size()); });
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << "the right PIN got 0x" << std::hex << rv;

    EXPECT_TRUE(token->SignsAndVerifies(live, Bytes(100, 0x42)));
    uint8_t more[32];
    EXPECT_EQ(C_GenerateRandom(live, more, sizeof more), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Links, StaleAnswer,
                         ::testing::Combine(::testing::Values(kTls, kHidPlain, kHidChannel),
                                            ::testing::ValuesIn(kLateness)),
                         StaleAnswer::Name);

}  // namespace
