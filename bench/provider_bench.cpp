// The provider's own cost per call: request encoding, the transport's framing
// and response decoding, with the device replaced by canned answers in memory.
// Three slots: no framing at all, the HID plain framing and the HID channel
// framing, the last two over a scripted hidapi that answers at once.

#include "answer_transport.h"
#include "codec.h"
#include "context.h"
#include "fake_hid.h"
#include "hid_transport.h"
#include "pkcs11.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The answer to every request: rv 0, `kAnswerBytes` of data, a handle.
constexpr size_t kAnswerBytes = 256;
std::string g_answer;

std::string EncodeAnswer()
{
    std::vector<uint8_t> data(kAnswerBytes, 0x5A);
    ByteRange range{data.data(), data.size()};
    zerv_Response response = zerv_Response_init_zero;
    response.rv = CKR_OK;
    response.has_handle = true;
    response.handle = 7;
    BindBytes(response.data, &range);
    uint8_t buffer[kMessageBufferSize];
    pb_ostream_t out = pb_ostream_from_buffer(buffer, sizeof buffer);
    if (!pb_encode(&out, zerv_Response_fields, &response))
        abort();
    return std::string(reinterpret_cast<char*>(buffer), out.bytes_written);
}

const std::string* SameAnswer() { return &g_answer; }

// The answer as the device's reports: plain framing (report id 2, packet id,
// a 24-bit length in the first) or channel frames on channel 0x01020304.
std::vector<fakehid::Report> PlainReports(const std::string& message)
{
    std::vector<fakehid::Report> reports;
    size_t sent = 0;
    for (bool first = true; first || sent < message.size(); first = false) {
        fakehid::Report r(65, 0);
        r[0] = 2;
        r[1] = first ? 0 : 1;
        size_t header = 2;
        if (first) {
            r[2] = static_cast<uint8_t>(message.size());
            r[3] = static_cast<uint8_t>(message.size() >> 8);
            r[4] = static_cast<uint8_t>(message.size() >> 16);
            header = 5;
        }
        size_t n = std::min(message.size() - sent, r.size() - header);
        memcpy(r.data() + header, message.data() + sent, n);
        sent += n;
        reports.push_back(r);
    }
    return reports;
}

std::vector<fakehid::Report> ChannelReports(const std::string& message)
{
    std::vector<fakehid::Report> frames;
    const uint8_t channel[4] = {1, 2, 3, 4};
    fakehid::Report f(64, 0xEE);
    memcpy(f.data(), channel, 4);
    f[4] = 0xC0;
    f[5] = static_cast<uint8_t>(message.size() >> 8);
    f[6] = static_cast<uint8_t>(message.size());
    size_t sent = std::min<size_t>(message.size(), 57);
    memcpy(f.data() + 7, message.data(), sent);
    frames.push_back(f);
    for (uint8_t seq = 0; sent < message.size(); ++seq) {
        fakehid::Report c(64, 0xEE);
        memcpy(c.data(), channel, 4);
        c[4] = seq;
        size_t n = std::min<size_t>(message.size() - sent, 59);
        memcpy(c.data() + 5, message.data() + sent, n);
        sent += n;
        frames.push_back(c);
    }
    return frames;
}

std::vector<fakehid::Report> g_plainAnswer, g_channelAnswer;

// Queues the answer when a request's first report goes out (the provider
// reads only after its last one).
void AnswerRequests(const fakehid::Report& report)
{
    fakehid::State& hid = fakehid::state();
    hid.written.clear();
    hid.writtenTo.clear();
    if (report.size() == 65 && report[0] == 1 && report[1] == 0)
        hid.input.insert(hid.input.end(), g_plainAnswer.begin(), g_plainAnswer.end());
    else if (report.size() == 65 && report[0] == 0 && report[1] == 1 && report[2] == 2 && report[3] == 3 &&
             report[4] == 4 && report[5] == 0xC0)
        hid.input.insert(hid.input.end(), g_channelAnswer.begin(), g_channelAnswer.end());
}

ostra::CTransport* CreateTransport(uint64_t id, CContext* context)
{
    if (id == 0)
        return new zerv_fuzz::AnswerTransport(SameAnswer);
    auto* hid = new ostra::CHIDTransport();
    hid->setLogTarget(context);
    hid->setVidPid(kZervVendorId, kZervProductId);
    hid->setSerial(id == 1 ? "0000000000B1" : "0000000000B2");
    return hid;
}

std::vector<uint64_t> ThreeSlots(CContext*) { return {0, 1, 2}; }

void Setup()
{
    g_answer = EncodeAnswer();
    g_plainAnswer = PlainReports(g_answer);
    g_channelAnswer = ChannelReports(g_answer);
    fakehid::reset();
    fakehid::Device plain, channel;
    plain.path = "plain";
    plain.serial = L"0000000000B1";
    channel.path = "channel";
    channel.serial = L"0000000000B2";
    channel.grantChannel = 0x01020304;
    fakehid::state().devices = {plain, channel};
    fakehid::state().onWrite = AnswerRequests;

    CContext* cx = CContext::GetInstance();
    cx->SetSlotEnumerator(ThreeSlots);
    cx->SetTransportFactory(CreateTransport);
    if (C_Initialize(nullptr) != CKR_OK)
        abort();
    // One session per slot; the handle is the slot number plus one.
    for (int32_t slot = 0; slot < 3; ++slot)
        cx->MapSession(static_cast<CK_SESSION_HANDLE>(slot + 1), slot);
}

void Random(benchmark::State& state)
{
    CK_SESSION_HANDLE session = static_cast<CK_SESSION_HANDLE>(state.range(0) + 1);
    uint8_t out[kAnswerBytes];
    for (auto _ : state)
        if (C_GenerateRandom(session, out, sizeof out) != CKR_OK)
            state.SkipWithError("C_GenerateRandom failed");
}

void Sign(benchmark::State& state)
{
    CK_SESSION_HANDLE session = static_cast<CK_SESSION_HANDLE>(state.range(0) + 1);
    uint8_t data[32] = {1}, signature[kAnswerBytes];
    for (auto _ : state) {
        CK_ULONG length = sizeof signature;
        if (C_Sign(session, data, sizeof data, signature, &length) != CKR_OK)
            state.SkipWithError("C_Sign failed");
    }
}

const char* kFraming[3] = {"none", "HID plain", "HID channel"};

void Register()
{
    for (int framing = 0; framing < 3; ++framing) {
        std::string suffix = std::string("/") + kFraming[framing];
        benchmark::RegisterBenchmark(("provider C_GenerateRandom 256 B" + suffix).c_str(), Random)->Arg(framing);
        benchmark::RegisterBenchmark(("provider C_Sign 256 B answer" + suffix).c_str(), Sign)->Arg(framing);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Setup();
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
