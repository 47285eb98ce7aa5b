// Fault injection for the reliability tests, and the one path every front
// takes from a request to what goes back on the wire.
#pragma once
#include <mutex>
#include <string>

#include "util.h"

namespace emu {

class Device;
class Trace;

// Stop: no answer to this request nor to any later one, until `fault none`.
// Logout: every session is closed before the request is carried out.
// Drop: the answer goes without its last field (the output, or the result
// of an answer that has nothing else).
// Long: the answer grows past the largest message the provider receives
// (kMaxDeviceMessage) by fields no side knows, placed so that its first
// kMaxDeviceMessage bytes are whole fields: cut to that size it would still
// pass for an answer.
enum class FaultKind { None, NoAnswer, Delay, Truncate, Garbage, Close, Split, Stop, Logout, Drop, Long };

class Faults {
public:
    // Clears any trigger and stop as well.
    void Set(FaultKind kind, int count, int delayMs);
    // A fault that waits for the nth request with this function code: from
    // that request on, `kind` hits `count` answers.
    void SetTrigger(int function, int nth, FaultKind kind, int count, int delayMs);
    // The fault for the answer to a request with this function code (-1: not
    // known); consumes one from the count.
    FaultKind Next(int function, int& delayMs);
    std::string Describe();

private:
    std::string DescribeKind(FaultKind kind, int count, int delayMs) const;

    std::mutex m_mutex;
    FaultKind m_kind = FaultKind::None;
    int m_count = 0;
    int m_delayMs = 0;
    bool m_stopped = false;
    int m_triggerFunction = -1;  // -1: no trigger
    int m_triggerRemaining = 0;  // requests of that function until it fires
    FaultKind m_triggerKind = FaultKind::None;
    int m_triggerCount = 0;
    int m_triggerDelayMs = 0;
};

struct Outcome {
    bool send = true;    // false: no answer
    bool close = false;  // close the connection instead of answering
    Bytes bytes;         // what to send
    Bytes extra;         // sent as a message of its own right after it (a split answer)
    bool late = false;   // a delayed answer: its front notes when it is out
};

// `client` is the connection the request came on (Device::NewClient).
Outcome Process(Device& device, Faults& faults, Trace& trace, uint64_t client, const Bytes& request);

// A front calls this once it has written an outcome's answer, or failed to
// (`written` false: the connection is gone). The end of a late answer is
// noted in the trace, so that a test can wait until it is out of the way.
void Delivered(Trace& trace, const Outcome& out, bool written);

}  // namespace emu
