// The device call over a scripted in-memory transport: the failure table,
// the device lock under each locking mode, and the current slot.

#include "codec.h"
#include "context.h"
#include "scripted_transport.h"
#include "test_world.h"
#include "work_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using zerv_test::Answer;
using zerv_test::ScriptedTransport;

// Calls seen by the application-locking callbacks. Start zeroes both after Initialize, so each
// test counts only its own exchanges.
int g_locks = 0;
int g_unlocks = 0;
// Its address is the one mutex handle Create hands out. Lock and Unlock never touch it, so these
// callbacks count calls but exclude nothing.
int g_mutex;
CK_RV Create(void** m)
{
    *m = &g_mutex;
    return CKR_OK;
}
CK_RV Destroy(void*) { return CKR_OK; }
CK_RV Lock(void*)
{
    ++g_locks;
    return CKR_OK;
}
CK_RV Unlock(void*)
{
    ++g_unlocks;
    return CKR_OK;
}

// None passes null arguments, Application passes the counting callbacks, and Os passes only
// CKF_OS_LOCKING_OK, which leaves the locking to the provider's own device mutex.
enum class Locking { None, Application, Os };

class DeviceCall : public ::testing::Test {
protected:
    // Initializes the provider over one scripted slot. Call it through
    // ASSERT_NO_FATAL_FAILURE: its assertions return only from here.
    void Start(Locking locking = Locking::None)
    {
        context = CContext::GetInstance();
        zerv_test::UseScriptedSlots(1);
        CK_C_INITIALIZE_ARGS args{};
        if (locking == Locking::Application) {
            args.CreateMutex = Create;
            args.DestroyMutex = Destroy;
            args.LockMutex = Lock;
            args.UnlockMutex = Unlock;
        } else if (locking == Locking::Os) {
            args.flags = CKF_OS_LOCKING_OK;
        }
        ASSERT_EQ(context->Initialize(locking == Locking::None ? nullptr : &args), CKR_OK);
        transport = zerv_test::ScriptedTransports().at(0);
        // Whatever Initialize itself wrote or asked is dropped, so later checks of writes and
        // requests see only the test's calls.
        transport->writes.clear();
        transport->requests.clear();
        g_locks = g_unlocks = 0;
    }

    // A GenerateRandom request to slot `slot` carrying `dataLength` bytes of data.
    CK_RV Call(int32_t slot = 0, size_t dataLength = 4)
    {
        // Static and never written, so every payload is zeros; the first test expects four zero
        // bytes as the request data. dataLength must stay within these 4096 bytes.
        static uint8_t data[4096];
        ByteRange range{data, dataLength};
        zerv_Request request = zerv_Request_init_zero;
        request.function = zerv_FN_GENERATE_RANDOM;
        BindBytes(request.data, &range);
        zerv_Response response = zerv_Response_init_zero;
        // Set just before the call, which then updates it. A finished exchange leaves kSlotDone,
        // while an exception leaves the slot as set here.
        context->SetCurrentSlot(slot);
        context->CallFunction(request, response, true);
        return response.rv;
    }

    // Whether a line with this level and text was logged after the first `from` lines.
    bool Logged(const std::string& level, const std::string& text, size_t from = 0)
    {
        auto lines = dir.lines("provider.log");
        // A line matches when it ends with text and contains the level framed as " LEVEL : ". from
        // is clamped to the line count, so from = 10 over a four-line log searches nothing instead
        // of running past the end.
        return std::any_of(
            lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end(), [&](const std::string& l) {
                return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0 &&
                       l.find(" " + level + " : ") != std::string::npos;
            });
    }

    void TearDown() override
    {
        // The context comes from GetInstance, so finalizing here keeps one test's initialization
        // from reaching the next. The IsInitialized check covers a Start that failed before
        // Initialize succeeded.
        if (context && context->IsInitialized())
            context->Finalize(nullptr);
    }

    // Built before Start runs, with the trace log configuration; Logged reads provider.log from
    // it.
    zerv_test::WorkDir dir{zerv_test::TraceLogConfig()};
    CContext* context = nullptr;
    ScriptedTransport* transport = nullptr;
};

TEST_F(DeviceCall, DeviceResultPassesThroughAndSlotIsMarkedDone)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The device's rv must come back as the call's result unchanged.
    transport->responder = [](const zerv::Request&) { return Answer([](zerv::Response& r) { r.set_rv(0x150); }); };
    EXPECT_EQ(Call(), 0x150u);
    EXPECT_EQ(context->CurrentSlot(), kSlotDone);
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(transport->requests[0].function(), zerv_FN_GENERATE_RANDOM);
    EXPECT_EQ(transport->requests[0].data(), std::string(4, '\0'));
    EXPECT_TRUE(transport->isOpen());  // the first exchange opened it
}

TEST_F(DeviceCall, RequestTooLargeIsDataLenRangeWithoutTraffic)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // 2100 bytes do not fit the request encoding, so the result is CKR_DATA_LEN_RANGE. Nothing is
    // written, and the slot stays at 0 because no exchange ran.
    EXPECT_EQ(Call(0, 2100), CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(transport->writes.empty());
    EXPECT_TRUE(Logged("ERROR", "stream full"));
    EXPECT_EQ(context->CurrentSlot(), 0);
}

TEST_F(DeviceCall, LocalFailuresAreFunctionFailedWithTheirLines)
{
    // Each case arranges one local failure on a fresh transport. It names the first error line
    // that failure must cause and the slot expected afterwards.
    struct Case {
        const char* name;
        void (*arrange)(ScriptedTransport&);
        int32_t slot;
        const char* firstLine;
        int32_t slotAfter;  // an exception leaves the current slot as it was
    } cases[] = {
        {"no answer", [](ScriptedTransport& t) { t.responder = [](const zerv::Request&) { return std::string(); }; }, 0,
         nullptr, kSlotDone},
        {"write throws", [](ScriptedTransport& t) { t.throwOnWrite = true; }, 0, "scripted write failure", 0},
        {"read throws", [](ScriptedTransport& t) { t.throwOnRead = true; }, 0, "scripted read failure", 0},
        {"open throws",
         [](ScriptedTransport& t) {
             // Closed first so that the next exchange must reopen the transport and so reaches
             // throwOnOpen.
             t.close();
             t.throwOnOpen = true;
         },
         0, "scripted open failure", 0},
        {"missing slot", [](ScriptedTransport&) {}, 7, "Port not found", 7},
    };
    ASSERT_NO_FATAL_FAILURE(Start());
    for (auto& c : cases) {
        *transport = ScriptedTransport();
        // The transport was just reset to a default one, so only this case's arrangement is
        // active.
        c.arrange(*transport);
        // Counting the lines first restricts Logged to what this case adds.
        size_t before = dir.lines("provider.log").size();
        EXPECT_EQ(Call(c.slot), CKR_FUNCTION_FAILED) << c.name;
        // A null firstLine, as for the empty answer, leaves only the common line below to check.
        if (c.firstLine) {
            EXPECT_TRUE(Logged("ERROR", c.firstLine, before)) << c.name;
        }
        EXPECT_TRUE(Logged("ERROR", "no response from transport.", before)) << c.name;
        EXPECT_EQ(context->CurrentSlot(), c.slotAfter) << c.name;
    }
}

TEST_F(DeviceCall, MalformedAnswersAreFunctionFailed)
{
    // Each case is an encoded answer that cannot be decoded, paired with the error line it must
    // log. The truncated one keeps the first 5 bytes of an answer whose data field alone takes 12.
    struct Case {
        const char* name;
        std::string answer;
        const char* line;
    } cases[] = {
        {"no field 1", Answer([](zerv::Response& r) {
             // rv is cleared and only a handle is set, so the encoded answer lacks field 1, which
             // the decoder requires.
             r.clear_rv();
             r.set_handle(3);
         }),
         "missing required field"},
        {"truncated", Answer([](zerv::Response& r) { r.set_data("0123456789"); }).substr(0, 5),
         "parent stream too short"},
    };
    ASSERT_NO_FATAL_FAILURE(Start());
    for (auto& c : cases) {
        // Copied so the responder owns its answer: the lambda is stored in the transport and only
        // runs during Call.
        std::string answer = c.answer;
        transport->responder = [answer](const zerv::Request&) { return answer; };
        size_t before = dir.lines("provider.log").size();
        EXPECT_EQ(Call(), CKR_FUNCTION_FAILED) << c.name;
        // On failure, the last log line is streamed to show what was logged instead.
        EXPECT_TRUE(Logged("ERROR", c.line, before)) << c.name << ": " << dir.lines("provider.log").back();
    }
}

TEST_F(DeviceCall, ApplicationLockTakenOncePerExchangeAlsoWhenTransportThrows)
{
    ASSERT_NO_FATAL_FAILURE(Start(Locking::Application));
    EXPECT_EQ(Call(), CKR_OK);
    EXPECT_EQ(g_locks, 1);
    EXPECT_EQ(g_unlocks, 1);
    // A throwing read must still release the lock, so both counters rise by one.
    transport->throwOnRead = true;
    EXPECT_EQ(Call(), CKR_FUNCTION_FAILED);
    EXPECT_EQ(g_locks, 2);
    EXPECT_EQ(g_unlocks, 2);
    // A missing slot takes no lock at all.
    EXPECT_EQ(Call(9), CKR_FUNCTION_FAILED);
    EXPECT_EQ(g_locks, 2);
}

TEST_F(DeviceCall, OsLockIsReleasedAfterAThrowingTransport)
{
    ASSERT_NO_FATAL_FAILURE(Start(Locking::Os));
    transport->throwOnWrite = true;
    EXPECT_EQ(Call(), CKR_FUNCTION_FAILED);
    // The device mutex is free again: a second exchange does not deadlock.
    ASSERT_TRUE(CContext::DeviceMutex().try_lock());
    // Released at once so the next Call can take it.
    CContext::DeviceMutex().unlock();
    transport->throwOnWrite = false;
    // With the write restored the exchange completes, which it could not do if the mutex had
    // stayed held.
    EXPECT_EQ(Call(), CKR_OK);
}

// An independent decoder reads what the provider encodes.
TEST(RequestWire, DecodeRawShowsTagsAndValues)
{
    // The ByteRange refers to these bytes, so they must outlive the encode below.
    static const uint8_t pin[] = {'1', '2', '3', '4'};
    ByteRange range{pin, sizeof pin};
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_LOGIN;
    request.has_session = true;
    request.session = 7;
    request.has_user_type = true;
    request.user_type = CKU_USER;
    BindBytes(request.data, &range);
    uint8_t buffer[64];
    // 64 bytes hold this small request. On overflow pb_encode returns false rather than writing
    // past the end, and the assert reports it.
    pb_ostream_t stream = pb_ostream_from_buffer(buffer, sizeof buffer);
    ASSERT_TRUE(pb_encode(&stream, zerv_Request_fields, &request));

    zerv_test::WorkDir dir;
    FILE* file = fopen("request.bin", "wb");
    ASSERT_NE(file, nullptr);
    // Only bytes_written bytes are meaningful; the rest of the buffer was never set.
    fwrite(buffer, 1, stream.bytes_written, file);
    fclose(file);
    zerv_test::CommandResult decoded =
        zerv_test::RunShell("protoc --decode_raw < request.bin", zerv_test::StdErr::kInherited);
    ASSERT_EQ(decoded.status, 0);
    // The session 7, the PIN bytes and CKU_USER, which is 1, appear among the values, each under
    // its tag.
    EXPECT_EQ(decoded.output, "1: 13\n2: 7\n4: \"1234\"\n8: 1\n");
}

}  // namespace
