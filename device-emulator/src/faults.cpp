/*
 * Holds the fault state that tests set and applies it on the one path from a request to the bytes
 * a front writes back. A control command arms either a fault for the next `count` answers (Set) or
 * a trigger that waits for the nth request with one function code (SetTrigger). Process calls Next
 * once per request, which may fire the trigger and then uses up one from the count. All Faults
 * state sits under one mutex, so fronts on different threads draw from the same count. Process
 * runs the request on the Device and reshapes its answer for the fault, and the front reports
 * through Delivered once it has written.
 */
#include "faults.h"

#include <chrono>
#include <thread>
#include <vector>

#include "device.h"
#include "trace.h"

namespace emu {

void Faults::Set(FaultKind kind, int count, int delayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A count of zero or less disarms the fault, so Set(Delay, 0, 500) injects nothing.
    m_kind = count > 0 ? kind : FaultKind::None;
    m_count = kind == FaultKind::None ? 0 : count;
    m_delayMs = delayMs;
    m_stopped = false;
    // Set drops any pending trigger, so a later Next only sees the plain fault.
    m_triggerFunction = -1;
}

void Faults::SetTrigger(int function, int nth, FaultKind kind, int count, int delayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Nothing is injected while the trigger waits; the regular fault only comes from the trigger
    // firing.
    m_kind = FaultKind::None;
    m_count = 0;
    m_stopped = false;
    m_triggerFunction = function;
    // The request that fires is counted too: nth 3 fires on the third matching request, and nth 0
    // or 1 fires on the first, since Next tests the decremented value with <= 0.
    m_triggerRemaining = nth;
    m_triggerKind = kind;
    m_triggerCount = count;
    m_triggerDelayMs = delayMs;
}

FaultKind Faults::Next(int function, int& delayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once stopped, every later request gets NoAnswer until Set or SetTrigger clears the flag, so
    // Process still carries those requests out and only withholds their answers.
    if (m_stopped)
        return FaultKind::NoAnswer;
    // An unknown function code (-1) never matches an armed trigger, and only matching requests
    // count down m_triggerRemaining.
    if (m_triggerFunction >= 0 && function == m_triggerFunction && --m_triggerRemaining <= 0) {
        m_triggerFunction = -1;
        // A Stop trigger stops at once; its count and delay are never used.
        if (m_triggerKind == FaultKind::Stop) {
            m_stopped = true;
            return FaultKind::Stop;
        }
        // Any other kind arms the regular fault and falls through, so the firing request is itself
        // the first one hit.
        m_kind = m_triggerKind;
        m_count = m_triggerCount;
        m_delayMs = m_triggerDelayMs;
    }
    if (m_kind == FaultKind::None || m_count <= 0)
        return FaultKind::None;
    FaultKind k = m_kind;
    // delayMs is written only when a fault is returned; otherwise the caller's value stays as it
    // was.
    delayMs = m_delayMs;
    // With count 2, two answers get the fault and the third gets None.
    if (--m_count == 0)
        m_kind = FaultKind::None;
    return k;
}

std::string Faults::DescribeKind(FaultKind kind, int count, int delayMs) const
{
    // None and Stop drop this count suffix; Delay also puts its delay before it, as in "delay 300
    // 2".
    std::string n = " " + std::to_string(count);
    switch (kind) {
    case FaultKind::None: return "none";
    case FaultKind::NoAnswer: return "noanswer" + n;
    case FaultKind::Delay: return "delay " + std::to_string(delayMs) + n;
    case FaultKind::Truncate: return "truncate" + n;
    case FaultKind::Garbage: return "garbage" + n;
    case FaultKind::Close: return "close" + n;
    case FaultKind::Split: return "split" + n;
    case FaultKind::Stop: return "stop";
    case FaultKind::Logout: return "logout" + n;
    case FaultKind::Drop: return "drop" + n;
    case FaultKind::Long: return "long" + n;
    }
    return "none";
}

std::string Faults::Describe()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped)
        return "stopped";
    // A pending trigger is described instead of the current fault, as in "on 5 2 delay 300 1":
    // function, requests left, then the fault it will arm.
    if (m_triggerFunction >= 0)
        return "on " + std::to_string(m_triggerFunction) + " " + std::to_string(m_triggerRemaining) + " " +
               DescribeKind(m_triggerKind, m_triggerCount, m_triggerDelayMs);
    return DescribeKind(m_kind, m_count, m_delayMs);
}

namespace {

// The request's function code: field 1, a varint, leads every request. -1
// when the bytes do not start with it.
int FunctionCode(const Bytes& request)
{
    // 0x08 is the key of field 1 with wire type 0, which must be the first byte.
    if (request.size() < 2 || request[0] != 0x08)
        return -1;
    int value = 0;
    // Reads at most five varint bytes; for example 08 96 01 gives 0x16 | 1 << 7 = 150.
    for (size_t i = 1; i < request.size() && i < 6; ++i) {
        value |= (request[i] & 0x7F) << (7 * (i - 1));
        if (!(request[i] & 0x80))
            return value;
    }
    return -1;
}

// Where each top-level field of a message starts, and its end; empty when
// the bytes are no sequence of whole fields.
std::vector<size_t> FieldStarts(const Bytes& message)
{
    // For two fields at offsets 0 and 3 in a 7-byte message the result is {0, 3, 7}.
    std::vector<size_t> starts;
    size_t i = 0;
    // Reads a varint at i and moves i past it; false when the bytes end first or after ten bytes
    // without an end.
    auto varint = [&](uint64_t& value) {
        value = 0;
        for (int shift = 0; i < message.size() && shift < 64; shift += 7) {
            uint8_t b = message[i++];
            value |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80))
                return true;
        }
        return false;
    };
    while (i < message.size()) {
        starts.push_back(i);
        uint64_t key = 0, value = 0;
        if (!varint(key))
            return {};
        // The low three bits of the key are the wire type: 0 varint, 1 eight fixed bytes, 2
        // length-prefixed, 5 four fixed bytes; any other type rejects the whole message.
        switch (key & 7) {
        case 0:
            if (!varint(value))
                return {};
            break;
        case 1: i += 8; break;
        case 2:
            // The length is compared with the bytes left before it is added, so i cannot pass the
            // end through an oversized length.
            if (!varint(value) || value > message.size() - i)
                return {};
            i += value;
            break;
        case 5: i += 4; break;
        default: return {};
        }
        // Catches fixed-width fields that run past the end.
        if (i > message.size())
            return {};
    }
    // The closing end offset makes starts[size - 2] the start of the last field.
    starts.push_back(message.size());
    return starts;
}

// A field number no Response uses.
constexpr uint8_t kUnknownVarintKey = 15 << 3;

// With kMaxDeviceMessage 20 and an 11-byte answer, the gap of 9 is odd, so one 3-byte field brings
// it to 14, three 2-byte fields reach 20 exactly, and more pairs follow up to 84.
void Lengthen(Bytes& answer)
{
    // Fields "key 0" are 2 bytes, "key 0x80 0x01" 3 bytes: with at most one of
    // the latter the padding ends exactly at the buffer's end.
    if (answer.size() < kMaxDeviceMessage && (kMaxDeviceMessage - answer.size()) % 2 == 1)
        answer.insert(answer.end(), {kUnknownVarintKey, 0x80, 0x01});
    // An answer that is already at or past kMaxDeviceMessage gets only these pairs and no 3-byte
    // field.
    while (answer.size() < kMaxDeviceMessage + 64)
        answer.insert(answer.end(), {kUnknownVarintKey, 0x00});
}

}  // namespace

Outcome Process(Device& device, Faults& faults, Trace& trace, uint64_t client, const Bytes& request)
{
    trace.Request(request);
    Outcome out;
    int delay = 0;
    // Only untriggered faults can hit a request whose function code cannot be read.
    FaultKind fault = faults.Next(FunctionCode(request), delay);
    // PowerCycle runs before Handle, so the request meets the device as it is after the power
    // cycle.
    if (fault == FaultKind::Logout) {
        trace.Note("fault: every session closed before the request");
        device.PowerCycle();
    }
    if (fault == FaultKind::Stop) {
        // The device stops here: this request is neither carried out nor
        // answered, and nothing later is answered either.
        trace.Note("fault: device stopped");
        out.send = false;
        return out;
    }
    // Every fault but Stop lets the device carry out the request, so with NoAnswer or Close its
    // effects on the device stay even though nothing goes back.
    out.bytes = device.Handle(client, request);
    switch (fault) {
    case FaultKind::None:
    case FaultKind::Logout:
    case FaultKind::Stop: break;
    case FaultKind::NoAnswer:
        trace.Note("fault: no answer");
        out.send = false;
        return out;
    case FaultKind::Delay:
        trace.Note("fault: answer after " + std::to_string(delay) + " ms");
        // The sleep blocks the thread that called Process, so the same connection reads nothing
        // more until the answer is out.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        out.late = true;
        break;
    case FaultKind::Truncate:
        trace.Note("fault: truncated answer");
        // Keeps the first half, rounded down: 9 bytes become 4.
        out.bytes.resize(out.bytes.size() / 2);
        break;
    case FaultKind::Garbage:
        trace.Note("fault: garbage answer");
        // An empty answer still becomes 8 bytes of 0xFF.
        out.bytes.assign(std::max<size_t>(out.bytes.size(), 8), 0xFF);
        break;
    case FaultKind::Split:
        trace.Note("fault: answer split in two messages");
        // The tail goes into extra before bytes is cut: 9 bytes split into 4 and 5.
        out.extra.assign(out.bytes.begin() + out.bytes.size() / 2, out.bytes.end());
        out.bytes.resize(out.bytes.size() / 2);
        break;
    case FaultKind::Drop: {
        std::vector<size_t> starts = FieldStarts(out.bytes);
        // An answer that does not parse as whole fields, or that is empty, goes out unchanged and
        // without a note.
        if (starts.size() >= 2) {
            trace.Note("fault: answer without its last field");
            out.bytes.resize(starts[starts.size() - 2]);
        }
        break;
    }
    case FaultKind::Long:
        trace.Note("fault: answer longer than the provider's buffer");
        Lengthen(out.bytes);
        break;
    case FaultKind::Close:
        trace.Note("fault: connection closed");
        out.send = false;
        out.close = true;
        return out;
    }
    // Records the answer after the fault has changed it; for Split only the first half is
    // recorded.
    trace.Response(out.bytes);
    return out;
}

void Delivered(Trace& trace, const Outcome& out, bool written)
{
    // Only delayed answers are noted.
    if (out.late)
        trace.Note(written ? "fault: late answer sent" : "fault: late answer lost, the connection is gone");
}

}  // namespace emu
