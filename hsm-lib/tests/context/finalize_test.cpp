// C_Finalize on one thread while another thread's call is at the device (a
// call that does not hold the context mutex, as the vendor functions): the
// library refuses new calls at once but frees the transports and sessions
// only after the call in flight has returned (AddressSanitizer would catch
// a call that goes on using a freed transport).

#include "context.h"
#include "scripted_transport.h"
#include "vendor_exports.h"
#include "work_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

TEST(FinalizeDuringCall, WaitsForTheCallInFlight)
{
    zerv_test::WorkDir dir("{}");
    C_Finalize(nullptr);  // whatever a test before left
    zerv_test::UseScriptedSlots(1);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CContext* context = CContext::GetInstance();
    context->MapSession(7, 0);
    zerv_test::ScriptedTransport* transport = zerv_test::ScriptedTransports().at(0);

    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    transport->responder = [&](const zerv::Request& q) {
        if (q.function() == zerv_FN_SET_SESSION_TIMEOUT) {
            entered.set_value();
            released.wait();
            return zerv_test::Answer([](zerv::Response& r) { r.set_rv(CKR_PIN_EXPIRED); });
        }
        return zerv_test::Answer();
    };

    CK_RV callResult = CKR_GENERAL_ERROR;
    std::thread caller([&] { callResult = u32SetSessionTimeout(0, 5); });
    entered.get_future().wait();

    std::atomic<bool> finalized{false};
    CK_RV finalizeResult = CKR_GENERAL_ERROR;
    std::thread finalizer([&] {
        finalizeResult = C_Finalize(nullptr);
        finalized = true;
    });
    while (context->IsInitialized())
        std::this_thread::yield();
    EXPECT_EQ(u32SetSessionTimeout(0, 6), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_FALSE(finalized);
    EXPECT_EQ(transport->closes, 0);

    release.set_value();
    caller.join();
    finalizer.join();
    EXPECT_EQ(callResult, CKR_PIN_EXPIRED);  // the device's own answer reached the caller
    EXPECT_EQ(finalizeResult, CKR_OK);
    EXPECT_EQ(context->SlotCount(), 0u);
}

}  // namespace
