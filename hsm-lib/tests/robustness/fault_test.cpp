// Device faults injected by the emulator, over TLS and over HID in both
// framings: each faulted call fails with CKR_FUNCTION_FAILED (never a crash,
// never a success built from a wrong answer), the provider's slots and
// session map stay as they were, and the next call works again and gets its
// own answer (a signature that verifies, session information of its session).
// Sessions belong to the connection: where the fault cost the provider its
// link, the reconnected link has none of the old sessions.

#include "signing_token_on_link.h"
#include "wait_until.h"

using namespace zerv_test;

namespace {

constexpr int kTimeoutMs = 400;

struct Fault {
    const char* name;
    const char* command;  // control command; empty: the device is killed and restarted
    // The emulator's trace note that tells the failed call's answer has come
    // after all (empty: none comes). The next call waits for it, so that it
    // meets a link with the stale answer already on it, not still on its way.
    const char* lateNote;
    // Whether the provider closes or loses the link, and with it the device's
    // sessions, over TLS, HID plain and HID channel. TLS and plain HID replace
    // a link that may still deliver the failed call's answer; the channel
    // framing takes a fresh channel instead.
    bool tlsDropsLink;
    bool plainDropsLink;
    bool channelDropsLink;

    bool DropsLink(const Link& link) const
    {
        if (link.tls)
            return tlsDropsLink;
        return std::string(link.framing) == "plain" ? plainDropsLink : channelDropsLink;
    }
};

const Fault kFaults[] = {
    {"NoAnswer", "fault noanswer", "", true, true, false},
    {"LateAnswer", "fault delay 900", "fault: late answer", true, false, false},
    {"Truncated", "fault truncate", "", true, true, false},
    {"Garbage", "fault garbage", "", true, true, false},
    // The first half is refused; whenever its rest comes, the plain framing
    // could not tell it from the next answer, so the link is replaced at once.
    {"SplitAnswer", "fault split", "", true, true, false},
    {"ClosedMidAnswer", "fault close", "", true, true, true},
    {"KilledAndRestarted", "", "", true, true, true},
};

using DeviceFault = LinkCaseTest<Fault, kTimeoutMs>;

TEST_P(DeviceFault, CallFailsAndTheNextOneWorks)
{
    const Fault& fault = testCase();
    CContext* context = CContext::GetInstance();
    const CK_SESSION_HANDLE session = token->session;
    ASSERT_EQ(context->SessionSlot(session), 0);
    ostra::CTransport* transport = context->SlotTransport(0);

    if (*fault.command)
        ASSERT_EQ(token->device->control(fault.command).substr(0, 2), "ok");
    else
        token->device->kill();

    uint8_t random[48];
    EXPECT_EQ(C_GenerateRandom(session, random, sizeof random), CKR_FUNCTION_FAILED);
    if (!*fault.command)
        token->device->restart();
    if (*fault.lateNote) {
        ASSERT_TRUE(WaitUntil([&] { return token->device->traceNotes(fault.lateNote) > 0; },
                              std::string("the emulator's note \"") + fault.lateNote + "\""));
    }

    // The provider's view is unchanged.
    EXPECT_EQ(context->SlotCount(), 1u);
    EXPECT_EQ(context->SlotTransport(0), transport);
    EXPECT_EQ(context->SessionSlot(session), 0);

    // A restarted device, or a new connection, has none of the old sessions
    // (token objects persist).
    CK_SESSION_HANDLE next = session;
    if (fault.DropsLink(std::get<0>(GetParam()))) {
        CK_SESSION_INFO info;
        EXPECT_EQ(Settled([&] { return C_GetSessionInfo(session, &info); }), CKR_SESSION_HANDLE_INVALID);
        next = SigningTokenOnLink::OpenUserSession();
    }
    CK_SESSION_INFO info{};
    ASSERT_EQ(C_GetSessionInfo(next, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 0u);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
    EXPECT_TRUE(token->SignsAndVerifies(next, Bytes(100, 0x42)));
    EXPECT_EQ(C_GenerateRandom(next, random, sizeof random), CKR_OK);
}

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

INSTANTIATE_TEST_SUITE_P(Links, DeviceFault,
                         ::testing::Combine(::testing::Values(kTls, kHidPlain, kHidChannel),
                                            ::testing::ValuesIn(kFaults)),
                         DeviceFault::Name);

}  // namespace
