// End to end through the device emulator: HID devices in both framings
// through its preloaded hidapi shim, and its TLS daemon.

#include "capture_log.h"
#include "context.h"
#include "emulator_process.h"
#include "raw_port.h"
#include "tcp_transport.h"
#include "zerv_wire.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using zerv_test::EmulatorOptions;
using zerv_test::EmulatorProcess;

namespace {

EmulatorOptions HidDevice(const std::string& serial, const std::string& framing)
{
    EmulatorOptions options;
    options.serial = serial;
    options.framing = framing;
    options.hid = true;
    options.tls = false;
    return options;
}

EmulatorOptions TlsDevice()
{
    EmulatorOptions options;
    options.serial = "0000000000C3";
    options.hid = false;
    options.tls = true;
    return options;
}

// Function codes of the requests the device received, in order.
std::vector<uint32_t> Functions(const EmulatorProcess& device)
{
    std::vector<uint32_t> functions;
    for (const std::string& bytes : device.tracedRequests()) {
        zerv::Request request;
        functions.push_back(request.ParseFromString(bytes) ? request.function() : 0xFFFFFFFFu);
    }
    return functions;
}

bool Received(const EmulatorProcess& device, uint32_t function)
{
    std::vector<uint32_t> functions = Functions(device);
    return std::find(functions.begin(), functions.end(), function) != functions.end();
}

std::string Trace(const EmulatorProcess& device)
{
    std::string out;
    for (const std::string& line : device.traceLines())
        out += line + "\n";
    return out;
}

std::string EncodedRequest(uint32_t function, size_t dataSize = 0)
{
    zerv::Request request;
    request.set_function(function);
    if (dataSize)
        request.set_data(std::string(dataSize, 'x'));
    return request.SerializeAsString();
}

// A device call through one of the provider's slots.
CK_RV CallSlot(int32_t slot, uint32_t function)
{
    CContext* context = CContext::GetInstance();
    zerv_Request request = zerv_Request_init_zero;
    request.function = function;
    zerv_Response response = zerv_Response_init_zero;
    context->SetCurrentSlot(slot);
    context->CallFunction(request, response, true);
    return response.rv;
}

// ---- HID -------------------------------------------------------------------

// C_Initialize opens the devices side by side. A device whose serial number
// is not upper-case hexadecimal could never be found again by its transport,
// so it gets no slot at all and is never opened.
TEST(HidEmulator, DevicesOfBothFramingsBecomeSlotsAndGetTheTime)
{
    EmulatorProcess plain(HidDevice("0000000000A1", "plain"));
    EmulatorProcess channel(HidDevice("0000000000B2", "channel"));
    EmulatorProcess unreachable(HidDevice("0000000000c5", "plain"));
    zerv_test::UseHidEmulators({&unreachable, &plain, &channel});
    zerv_test::PrepareWorkDir("{}");
    CContext::DropUninitialized();

    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(Received(plain, zerv_FN_SET_DATE_TIME)) << Trace(plain);
    EXPECT_TRUE(Received(channel, zerv_FN_SET_DATE_TIME)) << Trace(channel);
    EXPECT_TRUE(unreachable.tracedRequests().empty()) << Trace(unreachable);
    // Slots follow the sorted serial numbers: A1, then B2.
    EXPECT_EQ(CallSlot(0, zerv_FN_GET_TOKEN_INFO), CKR_OK);
    EXPECT_EQ(CallSlot(1, zerv_FN_GET_TOKEN_INFO), CKR_OK);
    EXPECT_TRUE(Received(plain, zerv_FN_GET_TOKEN_INFO)) << Trace(plain);
    EXPECT_TRUE(Received(channel, zerv_FN_GET_TOKEN_INFO)) << Trace(channel);
    C_Finalize(nullptr);
}

class RawPortEmulator : public ::testing::TestWithParam<const char*> {};

TEST_P(RawPortEmulator, ListOpenWriteReadClose)
{
    const std::string serial = "0000000000D4";
    EmulatorProcess device(HidDevice(serial, GetParam()));
    zerv_test::UseHidEmulators({&device});

    char** list = pListDevices(0, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);
    EXPECT_EQ(std::string(list[0]), serial);
    EXPECT_EQ(list[1], nullptr);
    vFreeDeviceList(list);

    void* port = pOpenPort(0, 0, 400, nullptr, serial.c_str());
    ASSERT_NE(port, nullptr);
    std::string request = EncodedRequest(zerv_FN_GET_TOKEN_INFO);
    ASSERT_TRUE(bWrite(port, reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size())));
    std::vector<uint8_t> buffer(2048);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    ASSERT_TRUE(bRead(port, buffer.data(), &length));
    ASSERT_GT(length, 0u);
    zerv::Response response;
    ASSERT_TRUE(response.ParseFromArray(buffer.data(), static_cast<int>(length)));
    EXPECT_EQ(response.rv(), 0u);

    // Nothing more comes: a timeout is no failure.
    length = static_cast<uint32_t>(buffer.size());
    EXPECT_TRUE(bRead(port, buffer.data(), &length));
    EXPECT_EQ(length, 0u);
    vClosePort(port);
}

INSTANTIATE_TEST_SUITE_P(Framings, RawPortEmulator, ::testing::Values("plain", "channel"));

// ---- TLS -------------------------------------------------------------------

TEST(TlsEmulator, ProviderHasOneSlotAndReconnectsAfterARestart)
{
    EmulatorProcess device(TlsDevice());
    zerv_test::PrepareWorkDir("{\"transport\": " + zerv_test::TlsTransportConfig(device) + "}");
    CContext::DropUninitialized();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(CallSlot(0, zerv_FN_GET_TOKEN_INFO), CKR_OK);

    device.restart();
    // The first call may still meet the old connection and fail; the one
    // after it opens a new connection.
    CK_RV rv = CallSlot(0, zerv_FN_GET_TOKEN_INFO);
    if (rv != CKR_OK)
        rv = CallSlot(0, zerv_FN_GET_TOKEN_INFO);
    EXPECT_EQ(rv, CKR_OK);
    C_Finalize(nullptr);
}

}  // namespace
