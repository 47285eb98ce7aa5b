#pragma once
// A scripted stand-in for the hidapi functions, linked into the unit test
// executable in place of the library. It records every output report byte for
// byte and feeds back the input reports a test queues.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace fakehid {

struct Device {
    std::string path;
    uint16_t vid = 0x0483;
    uint16_t pid = 0xA2AC;
    // A null-like absent string is modelled by the has* flags.
    std::wstring serial;
    std::wstring manufacturer = L"Ostrane";
    std::wstring product = L"Zerv HSM";
    bool hasSerial = true;
    bool hasManufacturer = true;
    bool hasProduct = true;
    uint16_t usagePage = 0xFF00;
    uint16_t release = 0x0100;
    uint32_t grantChannel = 0;  // not 0: answers the channel probe with this channel
};

using Report = std::vector<uint8_t>;

// Special input entries: an empty report is a timeout (read returns 0).
struct State {
    std::vector<Device> devices;
    std::string openedPath;  // path of the device opened last
    bool open = false;
    std::vector<Report> written;         // every output report, as written
    std::vector<std::string> writtenTo;  // the device path of each of them
    std::deque<Report> input;            // input reports still to deliver
    // Probe answers a device's own `grantChannel` queued for it alone, read
    // before `input`: C_Initialize opens several devices side by side, and
    // one device must never read another's answer.
    std::deque<Report> deviceInput[16];
    int reads = 0;              // device reads so far
    bool failNextRead = false;  // the next read returns -1
    bool failWrites = false;    // writes accept nothing
    std::wstring errorText;     // what hid_error reports (empty: null)
    // Called after each write, e.g. to answer the channel probe.
    std::function<void(const Report&)> onWrite;
    // When the queue is empty: a device that keeps sending, one report from
    // `endless` (given the count so far) every `gapMs`, as long as the read waits.
    // Called at every open (a new link) and before every read.
    std::function<void()> onOpen;
    std::function<void()> beforeRead;
    std::function<Report(int)> endless;
    int gapMs = 0;
    int endlessSent = 0;
};

State& state();
void reset();

// Whether an output report is the channel probe (command 0x86 on the
// broadcast channel).
bool IsProbe(const Report& report);

// A responder that grants `channel` to every channel probe.
std::function<void(const Report&)> GrantChannel(uint32_t channel);
// The answer a device gives to a probe frame (payload length 17 by default).
Report ProbeAnswer(const Report& probeReport, uint32_t channel, uint16_t payloadLength = 17);

}  // namespace fakehid
