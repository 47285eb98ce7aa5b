// Fault injection for the reliability tests, and the one path every front
// takes from a request to what goes back on the wire.
#pragma once
#include <mutex>
#include <string>

#include "util.h"

namespace emu {

class Device;
class Trace;

enum class FaultKind { None, NoAnswer, Delay, Truncate, Garbage, Close, Split };

class Faults {
public:
    void Set(FaultKind kind, int count, int delayMs);
    // The fault for the next answer (consumes one from the count).
    FaultKind Next(int& delayMs);
    std::string Describe();

private:
    std::mutex m_mutex;
    FaultKind m_kind = FaultKind::None;
    int m_count = 0;
    int m_delayMs = 0;
};

struct Outcome {
    bool send = true;    // false: no answer
    bool close = false;  // close the connection instead of answering
    Bytes bytes;         // what to send
    Bytes extra;         // sent as a message of its own right after it (a split answer)
};

// `client` is the connection the request came on (Device::NewClient).
Outcome Process(Device& device, Faults& faults, Trace& trace, uint64_t client, const Bytes& request);

} // namespace emu
