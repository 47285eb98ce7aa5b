// The HID transport's readers fed arbitrary input reports through a scripted
// hidapi. Built twice: with ZERV_FUZZ_CHANNEL the device grants a channel at
// open time and the channel-framing reader runs, otherwise the plain one.
//
// Input: 4 bytes of caller read lengths (each picks one of a few capacities),
// then the input reports, each a length byte (0: a read that times out) and
// its bytes. (A failing hidapi read closes the device: that path belongs to
// the fault tests, not to this one.) The transport is drained after every
// input so that runs stay independent; an answer left outstanding makes the
// next request reopen the link or take a fresh channel first.

#include "fuzz_hid.h"
#include "fuzz_support.h"

#include <memory>
#include <vector>

namespace {

using zerv_fuzz::Input;

const uint32_t kLengths[8] = {1, 5, 57, 60, 64, 100, 2048, 4096};

ostra::CHIDTransport* g_transport = nullptr;

void Read(uint32_t length)
{
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[length]);
    int got = 0;
    try {
        got = g_transport->read(buffer.get(), length);
    } catch (const std::exception&) {
        return;  // the transport reports a malformed report by throwing
    }
    if (got < 0 || static_cast<uint32_t>(got) > length)
        zerv_fuzz::Fail("read delivered more than the caller's buffer holds");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
#ifdef ZERV_FUZZ_CHANNEL
    g_transport = zerv_fuzz::ScriptedDeviceTransport(0x01020304);
#else
    g_transport = zerv_fuzz::ScriptedDeviceTransport();
#endif
    g_transport->open();
#ifdef ZERV_FUZZ_CHANNEL
    if (g_transport->channelId() != 0x01020304)
        zerv_fuzz::Fail("the channel probe was not answered");
#else
    if (g_transport->channelId() != -1)
        zerv_fuzz::Fail("a plain device was taken for a channel device");
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    uint8_t lengths[4];
    for (uint8_t& l : lengths)
        l = in.byte();

    fakehid::State& hid = fakehid::state();
    hid.written.clear();
    hid.writtenTo.clear();
    hid.input.clear();
    hid.failNextRead = false;
    while (!in.empty()) {
        std::string report = in.bytes(in.byte());
        hid.input.emplace_back(report.begin(), report.end());
    }

    // One request, as the device call sends it, then the reads of its answer.
    // A transport that closed itself is opened again first, as the device call does.
    static const uint8_t request[70] = {8, 42};
    // After an answer left outstanding the write may fail: the channel device
    // then gave no new channel in time (the input's reports came first).
    try {
        if (!g_transport->isOpen())
            g_transport->open();
        g_transport->write(request, sizeof request);
    } catch (const std::exception&) {
        hid.input.clear();
        return 0;
    }
    for (uint8_t length : lengths)
        Read(kLengths[length & 7]);

    // Drain what is still queued: the device has nothing more to say.
    hid.input.clear();
    for (int guard = 0; guard < 64; ++guard) {
        std::vector<uint8_t> sink(size + 4096);
        int got = 0;
        try {
            got = g_transport->read(sink.data(), static_cast<uint32_t>(sink.size()));
        } catch (const std::exception&) {
        }
        if (got <= 0)
            return 0;
    }
    zerv_fuzz::Fail("the receive queue does not drain");
}
