// Applications side by side on one emulated device, over TLS and over HID:
// sessions and login belong to the application that opened them. This
// process (A) logs in and keeps signing on a thread of its own while other
// processes (B: pkcs11-tool and the small p11_app) list slots, log in and out,
// and exit with and without C_Finalize. A's every signature verifies with
// OpenSSL, B never sees A's login, and processes that exit without C_Finalize
// leave the device's session count where it was.

#include "signing_token_on_link.h"
#include "wait_until.h"

#include <atomic>
#include <cstdio>
#include <thread>

using namespace zerv_test;

namespace {

CommandResult App(const std::string& steps)
{
    return RunShell(std::string(P11_APP_PATH) + " '" + ProviderPath() + "' " + steps);
}

// The device's session count as another application reads it.
long SessionCount()
{
    CommandResult run = App("sessions finalize");
    size_t at = run.output.find("sessions ");
    return run.status == 0 && at != std::string::npos ? std::stol(run.output.substr(at + 9)) : -1;
}

// A thread of this process that signs until stopped, checking each signature.
class Signer {
public:
    explicit Signer(const SigningTokenOnLink& token)
        : m_thread([this, &token] {
              for (int i = 0; !m_stop; ++i) {
                  auto result = token.SignsAndVerifies(token.session, Bytes(64, static_cast<uint8_t>(i)));
                  if (result)
                      ++m_good;
                  else if (m_failures++ == 0)
                      m_firstFailure = result.message();
              }
          })
    {
    }
    ~Signer() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int good() const { return m_good; }
    int failures() const { return m_failures; }
    const std::string& firstFailure() const { return m_firstFailure; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_good{0}, m_failures{0};
    std::string m_firstFailure;
    std::thread m_thread;
};

class Applications : public ::testing::TestWithParam<Link> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_NO_FATAL_FAILURE(token.Prepare());  // A: logged in, with a token key pair
    }
    void TearDown() override { C_Finalize(nullptr); }

    SigningTokenOnLink token{GetParam()};
};

TEST_P(Applications, OthersComeAndGoWhileOneSigns)
{
    Signer signer(token);

    CommandResult list = RunProgram({"pkcs11-tool", "--module", ProviderPath(), "-L"});
    EXPECT_EQ(list.status, 0) << list.output;
    EXPECT_NE(list.output.find("robust"), std::string::npos) << list.output;

    // B without login finds no private key although A is logged in.
    CommandResult b = App("open private-keys finalize");
    EXPECT_EQ(b.status, 0) << b.output;
    EXPECT_NE(b.output.find("private-keys 0"), std::string::npos) << b.output;

    // B's own login shows it the key, its logout hides it again.
    b = App("open login " + kUserPin + " private-keys logout private-keys finalize");
    EXPECT_EQ(b.status, 0) << b.output;
    EXPECT_NE(b.output.find("private-keys 1\nprivate-keys 0"), std::string::npos) << b.output;

    CommandResult tool = RunProgram({"pkcs11-tool", "--module", ProviderPath(), "--login", "--pin", kUserPin, "-O"});
    EXPECT_EQ(tool.status, 0) << tool.output;

    // A process that exits logged in, without C_Finalize, leaves no login behind.
    b = App("open login " + kUserPin + " exit");
    EXPECT_EQ(b.status, 0) << b.output;
    b = App("open private-keys finalize");
    EXPECT_NE(b.output.find("private-keys 0"), std::string::npos) << b.output;

    signer.stop();
    EXPECT_EQ(signer.failures(), 0) << signer.firstFailure();
    EXPECT_GT(signer.good(), 0);
    // A is still logged in and its session still works.
    EXPECT_TRUE(token.SignsAndVerifies(token.session, Bytes(100, 0x11)));
}

TEST_P(Applications, ProcessesExitingWithoutFinalizeLeaveNoSessions)
{
    const long before = SessionCount();
    ASSERT_GE(before, 1);  // A's session
    // 100 processes, ten at a time, each with two sessions and a login.
    CommandResult b = RunShell("seq 100 | xargs -P 10 -I{} '" + std::string(P11_APP_PATH) + "' '" + ProviderPath() +
                               "' open login " + kUserPin + " open exit");
    ASSERT_EQ(b.status, 0) << b.output;
    // The device closes a connection's sessions once it sees the connection
    // end; give it a bounded time to see the last ones.
    long after = SessionCount();
    EXPECT_TRUE(zerv_test::WaitUntil([&] { return (after = SessionCount()) == before; },
                                     "the device to close the sessions of the processes that ended"));
    EXPECT_EQ(after, before);
    EXPECT_TRUE(token.SignsAndVerifies(token.session, Bytes(10, 0x22)));
}

INSTANTIATE_TEST_SUITE_P(Links, Applications, ::testing::Values(kTls, kHidPlain, kHidChannel),
                         [](const ::testing::TestParamInfo<Link>& info) { return std::string(info.param.name); });

}  // namespace
