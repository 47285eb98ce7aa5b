#include "faults.h"

#include <chrono>
#include <thread>

#include "device.h"
#include "trace.h"

namespace emu {

void Faults::Set(FaultKind kind, int count, int delayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_kind = count > 0 ? kind : FaultKind::None;
    m_count = kind == FaultKind::None ? 0 : count;
    m_delayMs = delayMs;
}

FaultKind Faults::Next(int& delayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_kind == FaultKind::None || m_count <= 0)
        return FaultKind::None;
    FaultKind k = m_kind;
    delayMs = m_delayMs;
    if (--m_count == 0)
        m_kind = FaultKind::None;
    return k;
}

std::string Faults::Describe()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (m_kind) {
    case FaultKind::None: return "none";
    case FaultKind::NoAnswer: return "noanswer " + std::to_string(m_count);
    case FaultKind::Delay: return "delay " + std::to_string(m_delayMs) + " " + std::to_string(m_count);
    case FaultKind::Truncate: return "truncate " + std::to_string(m_count);
    case FaultKind::Garbage: return "garbage " + std::to_string(m_count);
    case FaultKind::Close: return "close " + std::to_string(m_count);
    case FaultKind::Split: return "split " + std::to_string(m_count);
    }
    return "none";
}

Outcome Process(Device& device, Faults& faults, Trace& trace, uint64_t client, const Bytes& request)
{
    trace.Request(request);
    Outcome out;
    out.bytes = device.Handle(client, request);
    int delay = 0;
    switch (faults.Next(delay)) {
    case FaultKind::None:
        break;
    case FaultKind::NoAnswer:
        trace.Note("fault: no answer");
        out.send = false;
        return out;
    case FaultKind::Delay:
        trace.Note("fault: answer after " + std::to_string(delay) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        break;
    case FaultKind::Truncate:
        trace.Note("fault: truncated answer");
        out.bytes.resize(out.bytes.size() / 2);
        break;
    case FaultKind::Garbage:
        trace.Note("fault: garbage answer");
        out.bytes.assign(std::max<size_t>(out.bytes.size(), 8), 0xFF);
        break;
    case FaultKind::Split:
        trace.Note("fault: answer split in two messages");
        out.extra.assign(out.bytes.begin() + out.bytes.size() / 2, out.bytes.end());
        out.bytes.resize(out.bytes.size() / 2);
        break;
    case FaultKind::Close:
        trace.Note("fault: connection closed");
        out.send = false;
        out.close = true;
        return out;
    }
    trace.Response(out.bytes);
    return out;
}

} // namespace emu
