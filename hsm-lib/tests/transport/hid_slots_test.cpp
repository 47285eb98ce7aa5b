// C_Initialize over the HID enumerator and factory: every device becomes a
// slot whose transport reaches it in the framing it answers to.

#include "context.h"
#include "fake_hid.h"
#include "transport.h"
#include "work_dir.h"
#include "zerv_wire.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

fakehid::Device MakeDevice(const std::string& path, const std::wstring& serial, uint32_t channel)
{
    fakehid::Device d;
    d.path = path;
    d.serial = serial;
    d.grantChannel = channel;
    return d;
}

// Function codes of the requests written to `path`, from the first report of
// each message (plain first packet or channel initialisation frame).
std::vector<uint32_t> FunctionsSentTo(const std::string& path)
{
    const auto& state = fakehid::state();
    std::vector<uint32_t> functions;
    for (size_t i = 0; i < state.written.size(); ++i) {
        const fakehid::Report& r = state.written[i];
        if (state.writtenTo[i] != path || r.size() != 65)
            continue;
        std::string message;
        if (r[0] == 1 && r[1] == 0)
            message.assign(r.begin() + 5, r.begin() + 5 + std::min<size_t>(r[2] | r[3] << 8, 60));
        else if (r[0] == 0 && r[5] == 0xC0)
            message.assign(r.begin() + 8, r.begin() + 8 + std::min<size_t>(r[6] << 8 | r[7], 57));
        else
            continue;
        zerv::Request request;
        if (request.ParseFromString(message))
            functions.push_back(request.function());
    }
    return functions;
}

bool Contains(const std::vector<uint32_t>& values, uint32_t value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

TEST(HidSlots, EveryMakerDeviceWithATwelveCharacterSerialBecomesASlot)
{
    zerv_test::WorkDir dir("{}");
    fakehid::reset();
    fakehid::state().devices = {MakeDevice("/plain", L"0000000000A1", 0),
                                MakeDevice("/channel", L"0000000000B2", 0x01020304), MakeDevice("/short", L"B2", 0)};
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(CContext::GetInstance()->SlotCount(), 2u) << "the 2-character serial gets no slot";

    // C_Initialize sends each device the time.
    EXPECT_TRUE(Contains(FunctionsSentTo("/plain"), zerv_FN_SET_DATE_TIME));
    EXPECT_TRUE(Contains(FunctionsSentTo("/channel"), zerv_FN_SET_DATE_TIME));

    // Slots follow the sorted serial numbers; each reaches its own device in
    // the framing that device answered to.
    CContext* context = CContext::GetInstance();
    for (int32_t slot = 0; slot < 2; ++slot) {
        zerv_Request request = zerv_Request_init_zero;
        request.function = zerv_FN_GET_TOKEN_INFO;
        zerv_Response response = zerv_Response_init_zero;
        context->SetCurrentSlot(slot);
        context->CallFunction(request, response, true);
    }
    EXPECT_TRUE(Contains(FunctionsSentTo("/plain"), zerv_FN_GET_TOKEN_INFO));
    EXPECT_TRUE(Contains(FunctionsSentTo("/channel"), zerv_FN_GET_TOKEN_INFO));
    EXPECT_FALSE(Contains(FunctionsSentTo("/short"), zerv_FN_GET_TOKEN_INFO));
    auto* channelSlot = CContext::GetInstance()->SlotTransport(1);
    ASSERT_NE(channelSlot, nullptr);
    EXPECT_EQ(channelSlot->getTimeout(), 12000) << "the configured timeout replaces the factory's";
    C_Finalize(nullptr);
}

}  // namespace
