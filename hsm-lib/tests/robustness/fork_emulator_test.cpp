// fork() while another thread's call waits on a device that does not answer:
// fork returns at once, the child initializes and finalizes on links of its
// own, and the parent's call ends with its own result. Over each link.

#include "signing_token_on_link.h"
#include "wait_until.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

using namespace zerv_test;

namespace {

constexpr int kTimeoutMs = 3000;

struct ForkCase {
    const char* name;
};

void PrintTo(const ForkCase& c, std::ostream* out) { *out << c.name; }

class ForkDuringCall : public LinkCaseTest<ForkCase, kTimeoutMs> {};

TEST_P(ForkDuringCall, NeverWaitsForTheDevice)
{
    using Clock = std::chrono::steady_clock;
    ASSERT_EQ(token->device->control("fault noanswer 1").rfind("ok", 0), 0u);
    CK_SESSION_HANDLE session = token->session;
    // Counted before the call starts: it may reach the device before this
    // thread looks again.
    const size_t before = token->device->tracedRequests().size();
    std::promise<void> sent;
    auto call = std::async(std::launch::async, [&] {
        CK_SESSION_INFO info;
        sent.set_value();
        return C_GetSessionInfo(session, &info);
    });
    sent.get_future().wait();
    // The call is on its way; wait until the device has taken the request
    // (the trace shows it) so that the exchange is surely in flight.
    EXPECT_TRUE(zerv_test::WaitUntil([&] { return token->device->tracedRequests().size() != before; },
                                     "the device to take the request"));

    const auto forking = Clock::now();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        if (C_Initialize(nullptr) != CKR_OK)
            code |= 1;
        CK_ULONG count = 0;
        if (C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count != 1)
            code |= 2;
        CK_TOKEN_INFO info;
        if (C_GetTokenInfo(0, &info) != CKR_OK)
            code |= 4;
        if (C_Finalize(nullptr) != CKR_OK)
            code |= 8;
        _exit(code);
    }
    const auto forkMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - forking).count();
    EXPECT_LT(forkMs, kTimeoutMs / 3) << "fork() took " << forkMs << " ms";

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The parent's call gets its own result: no answer, so it fails.
    EXPECT_EQ(call.get(), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
    // And the parent's library goes on working.
    EXPECT_TRUE(token->SignsAndVerifies(Settled([&] {
                                            CK_SESSION_INFO info;
                                            return C_GetSessionInfo(session, &info);
                                        }) == CKR_OK
                                            ? session
                                            : SigningTokenOnLink::OpenUserSession(),
                                        Bytes(40, 1)));
}

INSTANTIATE_TEST_SUITE_P(Links, ForkDuringCall,
                         ::testing::Combine(::testing::Values(kTls, kHidPlain), ::testing::Values(ForkCase{"Fork"})),
                         ForkDuringCall::Name);

}  // namespace
