// Eight threads, each with its own session, signing, verifying and drawing
// random bytes at the same time, under the provider's own locking and under
// the application's mutex callbacks. Each thread signs data no other thread
// signs and checks the signature with OpenSSL, so an answer that went to the
// wrong caller, or two exchanges that interleaved, fail the test. Built with
// ThreadSanitizer in its own CI job, which also catches unguarded state.
//
// Only calls that hold the context mutex are in the mix: C_GetTokenInfo,
// C_InitToken, C_GetSlotInfo, C_GetMechanismInfo and the vendor functions run
// without it by design and must not overlap other calls. The provider log is
// at its default level (errors only): trace lines are written before the
// mutex is taken, and two threads writing the log stream at once race.

#include "signing_token_on_link.h"

#include <atomic>
#include <mutex>
#include <thread>

using namespace zerv_test;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 6;

std::atomic<int> g_appLocks{0};

CK_RV CreateMutex(CK_VOID_PTR_PTR mutex)
{
    *mutex = new std::mutex;
    return CKR_OK;
}
CK_RV DestroyMutex(CK_VOID_PTR mutex)
{
    delete static_cast<std::mutex*>(mutex);
    return CKR_OK;
}
CK_RV LockMutex(CK_VOID_PTR mutex)
{
    static_cast<std::mutex*>(mutex)->lock();
    ++g_appLocks;
    return CKR_OK;
}
CK_RV UnlockMutex(CK_VOID_PTR mutex)
{
    static_cast<std::mutex*>(mutex)->unlock();
    return CKR_OK;
}

enum class Locking { Os, Application };

struct Case {
    Link link;
    Locking locking;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.link.name << (c.locking == Locking::Os ? "_OsLocking" : "_ApplicationMutexes");
}

class Threads : public ::testing::TestWithParam<Case> {};

TEST_P(Threads, EachThreadGetsItsOwnAnswers)
{
    SigningTokenOnLink token(GetParam().link, "\"logging\": {\"loglevel\": 10, \"logfile\": \"threads.log\"}");
    CK_C_INITIALIZE_ARGS args{};
    if (GetParam().locking == Locking::Os) {
        args.flags = CKF_OS_LOCKING_OK;
    } else {
        args.CreateMutex = CreateMutex;
        args.DestroyMutex = DestroyMutex;
        args.LockMutex = LockMutex;
        args.UnlockMutex = UnlockMutex;
    }
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(token.Prepare());
    g_appLocks = 0;

    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string& failure = failures[t];
            CK_SESSION_HANDLE session = SigningTokenOnLink::OpenUserSession();
            for (int round = 0; round < kRounds && failure.empty(); ++round) {
                Bytes data(64 + t, static_cast<uint8_t>(t));
                data[0] = static_cast<uint8_t>(round);
                ::testing::AssertionResult signed_ = token.SignsAndVerifies(session, data);
                if (!signed_)
                    failure = "round " + std::to_string(round) + ": " + signed_.message();

                // The device's own verdict: its signature verifies, a changed one does not.
                CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
                uint8_t hash[32], signature[64];
                CK_ULONG length = sizeof signature;
                SHA256(data.data(), data.size(), hash);
                if (C_SignInit(session, &mechanism, token.privateKey) != CKR_OK ||
                    C_Sign(session, hash, sizeof hash, signature, &length) != CKR_OK ||
                    C_VerifyInit(session, &mechanism, token.publicKey) != CKR_OK ||
                    C_Verify(session, hash, sizeof hash, signature, length) != CKR_OK)
                    failure = "device sign and verify in round " + std::to_string(round);
                hash[0] ^= 1;
                if (C_VerifyInit(session, &mechanism, token.publicKey) != CKR_OK ||
                    C_Verify(session, hash, sizeof hash, signature, length) != CKR_SIGNATURE_INVALID)
                    failure = "a changed hash verified in round " + std::to_string(round);

                uint8_t random[40 + kThreads];
                if (C_GenerateRandom(session, random, 40 + t) != CKR_OK)
                    failure = "C_GenerateRandom in round " + std::to_string(round);
            }
            CK_SESSION_INFO info{};
            if (C_GetSessionInfo(session, &info) != CKR_OK || info.state != CKS_RW_USER_FUNCTIONS)
                failure += " session information";
            if (C_CloseSession(session) != CKR_OK)
                failure += " C_CloseSession";
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
    if (GetParam().locking == Locking::Application) {
        EXPECT_GT(g_appLocks.load(), kThreads * kRounds * 6);  // every exchange took the application's mutex
    }
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

std::string Name(const ::testing::TestParamInfo<Case>& info)
{
    std::ostringstream out;
    PrintTo(info.param, &out);
    return out.str();
}

INSTANTIATE_TEST_SUITE_P(Links, Threads,
                         ::testing::Values(Case{kTls, Locking::Os}, Case{kTls, Locking::Application},
                                           Case{kHidPlain, Locking::Os}, Case{kHidChannel, Locking::Application}),
                         Name);

}  // namespace
