/*
 * Implements the hidapi C entry points over one process-wide State that tests script and inspect.
 * hid_enumerate builds a calloc'd list from State::devices, and hid_open_path hands out a slot of
 * a fixed 16-entry handle array whose index ties later I/O back to its device. hid_write records
 * each report and may queue a probe answer. hid_read_timeout serves that device's own answers
 * first, then the shared input queue or the endless generator. Writes and reads take one mutex,
 * and reset() replaces the whole State between tests.
 */
#include "fake_hid.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <thread>

// Completing the opaque hidapi type here lets a handle carry nothing but the slot index shared by
// State::devices and State::deviceInput.
struct hid_device_ {
    size_t index;  // into the device list
};

namespace fakehid {

namespace {
State g_state;
// One handle per device slot, so only the first 16 devices can be opened, and reopening a device
// returns the same pointer.
hid_device g_handles[16];
// Writes and reads may come from several threads at once (devices opened
// side by side); they take turns on the state.
std::mutex g_ioMutex;

// Allocates with calloc so that hid_free_enumeration can release these strings with free, as it
// does the strdup'd path.
wchar_t* Copy(const std::wstring& text)
{
    wchar_t* out = static_cast<wchar_t*>(calloc(text.size() + 1, sizeof(wchar_t)));
    wcscpy(out, text.c_str());
    return out;
}
}  // namespace

State& state() { return g_state; }

// Assigning a fresh State also drops the callbacks, queues, counters and failure flags, but not
// the handle array.
void reset() { g_state = State(); }

// Builds a 64-byte frame without a report id, filled with 0xEE, on the broadcast channel. The
// probe's 8 nonce bytes come from report offsets 8..15, because the leading report id shifts frame
// offset 7 to report offset 8, so the probe must hold at least 16 bytes. Example: channel
// 0x11223344 and length 17 give bytes 5..6 = 00 11 and bytes 15..18 = 11 22 33 44.
Report ProbeAnswer(const Report& probe, uint32_t channel, uint16_t payloadLength)
{
    // probe: report id 0, then the frame; the nonce sits at frame offset 7.
    Report frame(64, 0xEE);
    std::fill(frame.begin(), frame.begin() + 4, 0xFF);
    frame[4] = 0x86;
    frame[5] = static_cast<uint8_t>(payloadLength >> 8);
    frame[6] = static_cast<uint8_t>(payloadLength);
    std::copy(probe.begin() + 8, probe.begin() + 16, frame.begin() + 7);
    frame[15] = static_cast<uint8_t>(channel >> 24);
    frame[16] = static_cast<uint8_t>(channel >> 16);
    frame[17] = static_cast<uint8_t>(channel >> 8);
    frame[18] = static_cast<uint8_t>(channel);
    return frame;
}

bool IsProbe(const Report& report)
{
    // Only a full 65-byte report with report id 0, the all-0xFF channel and command 0x86 counts,
    // so plain-framing writes are never mistaken for probes.
    return report.size() == 65 && report[0] == 0 && report[1] == 0xFF && report[2] == 0xFF && report[3] == 0xFF &&
           report[4] == 0xFF && report[5] == 0x86;
}

std::function<void(const Report&)> GrantChannel(uint32_t channel)
{
    // The answer goes to the shared input queue, unlike a Device's own grantChannel, which queues
    // into that device's deviceInput slot.
    return [channel](const Report& report) {
        if (IsProbe(report))
            g_state.input.push_back(ProbeAnswer(report, channel));
    };
}

}  // namespace fakehid

using fakehid::g_state;

extern "C" {

int hid_init(void) { return 0; }

int hid_exit(void) { return 0; }

struct hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    hid_device_info* head = nullptr;
    // Tail pointer appends in device order without walking the list each time.
    hid_device_info** tail = &head;
    for (const fakehid::Device& d : g_state.devices) {
        // A zero vendor or product id matches any, as in hidapi.
        if ((vendor_id && d.vid != vendor_id) || (product_id && d.pid != product_id))
            continue;
        auto* info = static_cast<hid_device_info*>(calloc(1, sizeof(hid_device_info)));
        // An empty path is reported as null rather than as an empty string.
        info->path = d.path.empty() ? nullptr : strdup(d.path.c_str());
        info->vendor_id = d.vid;
        info->product_id = d.pid;
        info->serial_number = d.hasSerial ? fakehid::Copy(d.serial) : nullptr;
        info->manufacturer_string = d.hasManufacturer ? fakehid::Copy(d.manufacturer) : nullptr;
        info->product_string = d.hasProduct ? fakehid::Copy(d.product) : nullptr;
        info->usage_page = d.usagePage;
        info->release_number = d.release;
        *tail = info;
        tail = &info->next;
    }
    return head;
}

void hid_free_enumeration(struct hid_device_info* devs)
{
    while (devs) {
        hid_device_info* next = devs->next;
        free(devs->path);
        free(devs->serial_number);
        free(devs->manufacturer_string);
        free(devs->product_string);
        free(devs);
        devs = next;
    }
}

hid_device* hid_open_path(const char* path)
{
    // Compares as std::string against the C string. On a match it marks the state open and runs
    // onOpen before the handle is returned.
    for (size_t i = 0; i < g_state.devices.size() && i < 16; ++i) {
        if (g_state.devices[i].path == path) {
            g_state.open = true;
            g_state.openedPath = path;
            if (g_state.onOpen)
                g_state.onOpen();
            fakehid::g_handles[i].index = i;
            return &fakehid::g_handles[i];
        }
    }
    return nullptr;
}

// Only clears the flag, so queued input and the handle slot survive a close and a reopen.
void hid_close(hid_device*) { g_state.open = false; }

int hid_write(hid_device* dev, const unsigned char* data, size_t length)
{
    // The lock is held across the onWrite callback, so a callback must not call hid_write or
    // hid_read itself, since std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(fakehid::g_ioMutex);
    // A failing write records nothing, so written stays as it was.
    if (g_state.failWrites)
        return -1;
    fakehid::Report report(data, data + length);
    const fakehid::Device& device = g_state.devices[dev->index];
    g_state.written.push_back(report);
    g_state.writtenTo.push_back(device.path);
    // A device's own grant is queued in its deviceInput slot before onWrite runs.
    if (device.grantChannel && fakehid::IsProbe(report))
        g_state.deviceInput[dev->index].push_back(fakehid::ProbeAnswer(report, device.grantChannel));
    if (g_state.onWrite)
        g_state.onWrite(report);
    return static_cast<int>(length);
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    std::unique_lock<std::mutex> lock(fakehid::g_ioMutex);
    // A null handle reads slot 0's queue.
    std::deque<fakehid::Report>& own = g_state.deviceInput[dev ? dev->index : 0];
    // Per-device answers neither count as a read nor call beforeRead or the failure flag; bytes
    // beyond length are dropped.
    if (!own.empty()) {
        fakehid::Report report = own.front();
        own.pop_front();
        size_t n = std::min(length, report.size());
        std::copy_n(report.begin(), n, data);
        return static_cast<int>(n);
    }
    // reads counts only reads that reach the shared path, including ones that fail or time out.
    ++g_state.reads;
    if (g_state.beforeRead)
        g_state.beforeRead();
    // failNextRead is one-shot: it is cleared as it fires.
    if (g_state.failNextRead) {
        g_state.failNextRead = false;
        return -1;
    }
    if (g_state.input.empty() && g_state.endless) {
        // Waits the shorter of the caller's timeout and gapMs, or the full gap for a blocking
        // read. The lock is released while sleeping so that other devices' I/O can proceed.
        // Example: timeout 5 with gap 20 sleeps 5 and returns 0 without generating a report, while
        // timeout 300 with gap 20 sleeps 20 and then generates report number endlessSent. A gap of
        // 0 generates a report on every call.
        int wait = milliseconds < 0 ? g_state.gapMs : std::min(milliseconds, g_state.gapMs);
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        lock.lock();
        if (wait < g_state.gapMs)
            return 0;
        g_state.input.push_back(g_state.endless(g_state.endlessSent++));
    }
    // An empty queue reads as a timeout; a queued empty report also returns 0, since nothing is
    // copied.
    if (g_state.input.empty())
        return 0;
    fakehid::Report report = g_state.input.front();
    g_state.input.pop_front();
    size_t n = std::min(length, report.size());
    std::copy_n(report.begin(), n, data);
    return static_cast<int>(n);
}

// With the -1 timeout, a read waits one gap when endless is set and otherwise returns 0 at once on
// an empty queue.
int hid_read(hid_device* dev, unsigned char* data, size_t length) { return hid_read_timeout(dev, data, length, -1); }

// Null for empty text lets the caller fall back to its own message.
const wchar_t* hid_error(hid_device*) { return g_state.errorText.empty() ? nullptr : g_state.errorText.c_str(); }
}
