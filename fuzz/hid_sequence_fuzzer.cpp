// A sequence of requests over one HID transport whose device answers each
// one on time, late, cut in two (the rest late), split into two messages, or
// not at all, as the input says. Built twice: with ZERV_FUZZ_CHANNEL the
// device speaks the channel framing (a new channel for every probe), otherwise
// the plain one (a reopened link no longer gets what was sent to the old one).
//
// Input: per request one action byte (low 3 bits: the action; high bits: how
// many reads later a late part arrives). Every message the device sends
// starts with the number of the request it answers and its part (0 whole, 1
// and 2 the halves of a split answer). A read that delivers a message of
// another request is a stale answer and fails the run; a half of its own
// answer is what the device call cannot decode, so it is rejected as the
// device call does.

#include "fuzz_hid.h"
#include "fuzz_support.h"
#include "zerv/link_framing.h"

#include <deque>
#include <vector>

namespace {

using fakehid::Report;
using zerv_fuzz::Input;

enum Action { kNow, kLate, kDrop, kCut, kSplit, kActionCount };

struct Pending {
    int due;  // the read count at which it arrives
    Report report;
};

ostra::CHIDTransport* g_transport = nullptr;
std::deque<Pending> g_pending;  // in the order they arrive
#ifdef ZERV_FUZZ_CHANNEL
uint32_t g_channel = 0;  // the channel the device granted last
#endif
uint8_t g_action = 0;   // what the device does with the next request
uint8_t g_request = 0;  // number of the request in progress

// The reports or frames of one message on the current link.
std::vector<Report> Frames(const std::vector<uint8_t>& message)
{
    std::vector<Report> out;
#ifdef ZERV_FUZZ_CHANNEL
    using namespace hid_channel;
    auto frame = [](uint32_t channel, uint8_t b4) {
        Report f(kFrameSize, kFill);
        f[0] = channel >> 24, f[1] = channel >> 16, f[2] = channel >> 8, f[3] = channel;
        f[4] = b4;
        return f;
    };
    Report first = frame(g_channel, kCmdMessage);
    first[5] = static_cast<uint8_t>(message.size() >> 8);
    first[6] = static_cast<uint8_t>(message.size());
    size_t at = std::min<size_t>(message.size(), kInitPayload);
    std::copy(message.begin(), message.begin() + at, first.begin() + kInitHeader);
    out.push_back(first);
    for (uint8_t seq = 0; at < message.size(); ++seq) {
        Report next = frame(g_channel, seq);
        size_t n = std::min<size_t>(message.size() - at, kContPayload);
        std::copy(message.begin() + at, message.begin() + at + n, next.begin() + kContHeader);
        out.push_back(next);
        at += n;
    }
#else
    using namespace hid_plain;
    Report first(hid_report::kSize, 0);
    first[0] = kIn;
    first[1] = kFirst;
    PutLength(first.data(), static_cast<uint32_t>(message.size()));
    size_t at = std::min<size_t>(message.size(), hid_report::kSize - kFirstHeader);
    std::copy(message.begin(), message.begin() + at, first.begin() + kFirstHeader);
    out.push_back(first);
    while (at < message.size()) {
        Report next(hid_report::kSize, 0);
        next[0] = kIn;
        next[1] = kNext;
        size_t n = std::min<size_t>(message.size() - at, hid_report::kSize - kNextHeader);
        std::copy(message.begin() + at, message.begin() + at + n, next.begin() + kNextHeader);
        out.push_back(next);
        at += n;
    }
#endif
    return out;
}

std::vector<uint8_t> Message(uint8_t request, uint8_t part, size_t length)
{
    std::vector<uint8_t> message{request, part};
    for (size_t i = 2; i < length; ++i)
        message.push_back(static_cast<uint8_t>(request * 7 + i));
    return message;
}

void Send(const std::vector<Report>& reports, size_t from, int delay)
{
    fakehid::State& hid = fakehid::state();
    for (size_t i = from; i < reports.size(); ++i) {
        if (delay == 0)
            hid.input.push_back(reports[i]);
        else
            g_pending.push_back(Pending{hid.reads + delay, reports[i]});
    }
}

// The device's side of one request.
void Answer()
{
    const int delay = 1 + (g_action >> 3);
    const size_t length = 40 + g_request % 90;  // one to three reports or frames
    std::vector<Report> whole = Frames(Message(g_request, 0, length));
    switch (g_action & 7) {
    case kNow: Send(whole, 0, 0); break;
    case kLate: Send(whole, 0, delay); break;
    case kCut:
        fakehid::state().input.push_back(whole[0]);
        Send(whole, 1, delay);
        break;
    case kSplit:
        Send(Frames(Message(g_request, 1, length / 2)), 0, 0);
        Send(Frames(Message(g_request, 2, length - length / 2)), 0, 0);
        break;
    default: break;  // dropped
    }
}

void OnWrite(const Report& report)
{
    // A probe: a new channel, answered at once. A plain device ignores it.
    if (report.size() > 8 && report[0] == 0 && report[1] == 0xFF && report[2] == 0xFF &&
        report[5] == hid_channel::kCmdInit) {
#ifdef ZERV_FUZZ_CHANNEL
        fakehid::state().input.push_back(fakehid::ProbeAnswer(report, ++g_channel));
#endif
        return;
    }
    bool first =
        report[0] == hid_plain::kOut ? report[1] == hid_plain::kFirst : (report[5] & hid_channel::kCommandBit) != 0;
    if (first)
        Answer();
}

void Release()
{
    fakehid::State& hid = fakehid::state();
    while (!g_pending.empty() && g_pending.front().due <= hid.reads) {
        hid.input.push_back(g_pending.front().report);
        g_pending.pop_front();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The channel device's probes are answered by OnWrite, with a new channel each time.
    g_transport = zerv_fuzz::ScriptedDeviceTransport();
    fakehid::state().onWrite = OnWrite;
    fakehid::state().beforeRead = Release;
#ifndef ZERV_FUZZ_CHANNEL
    // A reopened link does not get what the device sent to the old one.
    fakehid::state().onOpen = [] {
        fakehid::state().input.clear();
        g_pending.clear();
    };
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    fakehid::State& hid = fakehid::state();
    hid.input.clear();
    g_pending.clear();
    g_transport->close();
    g_transport->open();

    static const uint8_t request[20] = {8, 42};
    for (g_request = 0; !in.empty() && g_request < 64; ++g_request) {
        g_action = in.byte();
        if ((g_action & 7) >= kActionCount)
            g_action = kNow;
        try {
            if (!g_transport->isOpen())
                g_transport->open();
            g_transport->write(request, sizeof request);
            uint8_t answer[256];
            int got = g_transport->read(answer, sizeof answer);
            if (got <= 0)
                continue;
            if (got < 2 || answer[0] != g_request)
                zerv_fuzz::Fail("a call got an answer that was not its own");
            if (answer[1] != 0)
                g_transport->answerRejected();  // a half: the device call cannot decode it
            else if (got != static_cast<int>(40 + g_request % 90))
                zerv_fuzz::Fail("a whole answer came back cut");
        } catch (const std::exception&) {
            // a failed call: what matters is the next one
        }
    }
    // Everything this input made is gone before the next one (and the
    // fuzzer's leak check finds nothing to look into).
    g_transport->close();
    hid.input.clear();
    hid.written.clear();
    hid.writtenTo.clear();
    g_pending.clear();
    g_pending.shrink_to_fit();
    return 0;
}
