// libzerv-hid-emulator.so: the hidapi functions of Debian's hidapi.h (0.13),
// serving the emulated devices named in ZERV_EMULATOR_SOCKETS (colon-separated
// Unix socket paths, read at every enumeration) instead of hidraw devices.
// Preload it into a client process: LD_PRELOAD=.../libzerv-hid-emulator.so
#include <hidapi/hidapi.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hid_link.h"
#include "utf8.h"
#include "zerv/link_framing.h"
#include "zerv/wait_time.h"

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Enumerated paths are this prefix followed by the socket path; hid_open_path strips the prefix to
// find the socket again.
const char kPathPrefix[] = "zerv-emulator:";
// Every output report goes to the emulator at this size, zero padded.
constexpr size_t kOutputReport = hid_report::kSize;

// Fields that the emulator's info answer leaves out stay zero or empty.
struct Description {
    unsigned short vid = 0, pid = 0, usagePage = 0, release = 0;
    int interfaceNumber = 0;
    std::string manufacturer, product, serial;
};

// A sequence cut off at the end is left out.
std::wstring Wide(const std::string& s)
{
    std::wstring out;
    utf8::ForEachCodePoint(s, [&](uint32_t cp) { out.push_back(static_cast<wchar_t>(cp)); });
    return out;
}

// The copy is allocated with malloc and NUL-terminated, so FreeInfo can release it with free.
wchar_t* WideDup(const std::string& s)
{
    std::wstring w = Wide(s);
    wchar_t* p = static_cast<wchar_t*>(std::malloc((w.size() + 1) * sizeof(wchar_t)));
    std::wmemcpy(p, w.c_str(), w.size() + 1);
    return p;
}

// Kept per thread, for failures that have no device; hid_error(nullptr) reads it.
thread_local std::wstring g_error;

void SetGlobalError(const std::string& e) { g_error = Wide(e); }

int Connect(const std::string& path)
{
    sockaddr_un addr{};
    // A path needs room for its terminating NUL, which the zeroed address supplies; longer paths
    // are refused rather than cut.
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    // SOCK_CLOEXEC keeps the socket from being inherited by programs the client execs.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for one frame of the given type (others are dropped) within timeoutMs
// (-1: no limit). 1 got it, 0 timeout, -1 closed or failed.
int WaitFrame(int fd, hidlink::FrameReader& reader, char want, std::vector<uint8_t>& payload, int timeoutMs,
              std::deque<std::vector<uint8_t>>* inputs)
{
    // Kept on the clock's own scale: a deadline in whole milliseconds would end
    // the wait up to a millisecond before the time asked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        char type;
        std::vector<uint8_t> p;
        // Frames already buffered are checked before polling, so a frame that arrived together
        // with an earlier one is not waited for in vain. Frames of other types are dropped, except
        // input reports when inputs is given, which are queued.
        while (reader.Take(type, p)) {
            if (type == want) {
                payload = p;
                return 1;
            }
            if (inputs && type == hidlink::kInput)
                inputs->push_back(p);
        }
        // A negative timeoutMs leaves wait at -1, which makes poll block with no limit.
        int wait = -1;
        if (timeoutMs >= 0) {
            // A spent (or zero) limit still takes what has already arrived, as
            // hidapi does; what is left is rounded up, so the wait lasts at least
            // the time asked, as hidapi's does.
            wait = zerv::MillisecondsUntil(deadline);
        }
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, wait);
        // An interrupted poll is retried. The deadline stays fixed, so retries do not lengthen the
        // total wait.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        // Fill reads what the socket holds; false means end of stream or a read error.
        if (!reader.Fill(fd))
            return -1;
    }
}

// Sends a query and waits up to three seconds for the info frame, whose text is key=value lines.
// Numbers are parsed with base 0, so 0x1050 and 4176 give the same vid. Unknown keys and lines
// without '=' are skipped, and an empty answer still succeeds.
bool Describe(int fd, hidlink::FrameReader& reader, Description& d)
{
    if (!hidlink::SendFrame(fd, hidlink::kQuery, nullptr, 0))
        return false;
    std::vector<uint8_t> payload;
    if (WaitFrame(fd, reader, hidlink::kInfo, payload, 3000, nullptr) != 1)
        return false;
    std::string text(payload.begin(), payload.end());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        // The last line may lack its newline. In that case nl is the end of the text and pos moves
        // past it, which ends the loop.
        pos = nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "vid")
            d.vid = static_cast<unsigned short>(std::strtoul(v.c_str(), nullptr, 0));
        else if (k == "pid")
            d.pid = static_cast<unsigned short>(std::strtoul(v.c_str(), nullptr, 0));
        else if (k == "usage_page")
            d.usagePage = static_cast<unsigned short>(std::strtoul(v.c_str(), nullptr, 0));
        else if (k == "release")
            d.release = static_cast<unsigned short>(std::strtoul(v.c_str(), nullptr, 0));
        else if (k == "interface")
            d.interfaceNumber = static_cast<int>(std::strtol(v.c_str(), nullptr, 0));
        else if (k == "manufacturer")
            d.manufacturer = v;
        else if (k == "product")
            d.product = v;
        else if (k == "serial")
            d.serial = v;
    }
    return true;
}

bool DescribePath(const std::string& socketPath, Description& d)
{
    // Enumeration opens a connection of its own for each socket and closes it once the device is
    // described.
    int fd = Connect(socketPath);
    if (fd < 0)
        return false;
    hidlink::FrameReader reader;
    bool ok = Describe(fd, reader, d);
    ::close(fd);
    return ok;
}

hid_device_info* NewInfo(const std::string& socketPath, const Description& d)
{
    // calloc zeroes every field not set below. The caller owns the node and releases it with
    // FreeInfo. usage is always 1 and the bus is always reported as USB.
    hid_device_info* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    std::string path = kPathPrefix + socketPath;
    info->path = strdup(path.c_str());
    info->vendor_id = d.vid;
    info->product_id = d.pid;
    info->serial_number = WideDup(d.serial);
    info->release_number = d.release;
    info->manufacturer_string = WideDup(d.manufacturer);
    info->product_string = WideDup(d.product);
    info->usage_page = d.usagePage;
    info->usage = 1;
    info->interface_number = d.interfaceNumber;
    info->next = nullptr;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

void FreeInfo(hid_device_info* d)
{
    while (d) {
        hid_device_info* next = d->next;
        std::free(d->path);
        std::free(d->serial_number);
        std::free(d->manufacturer_string);
        std::free(d->product_string);
        std::free(d);
        d = next;
    }
}

std::vector<std::string> SocketPaths()
{
    std::vector<std::string> out;
    const char* env = std::getenv("ZERV_EMULATOR_SOCKETS");
    if (!env)
        return out;
    std::string s = env;
    size_t pos = 0;
    // Splits on ':' and skips empty pieces from leading, trailing or doubled colons. For example,
    // "a::b:" gives a and b, and the loop ends once pos passes the end.
    while (pos <= s.size()) {
        size_t c = s.find(':', pos);
        if (c == std::string::npos)
            c = s.size();
        if (c > pos)
            out.push_back(s.substr(pos, c - pos));
        pos = c + 1;
    }
    return out;
}

}  // namespace

// One socket connection per opened device. reader keeps partial frames between calls, and inputs
// holds reports already taken off the socket. broken latches after any socket failure, so later
// reads and writes fail at once. mutex serialises writes and reads on one handle, and info is
// owned by the handle and freed by hid_close.
struct hid_device_ {
    int fd = -1;
    std::string socketPath;
    Description description;
    hid_device_info* info = nullptr;
    hidlink::FrameReader reader;
    std::deque<std::vector<uint8_t>> inputs;
    bool nonblocking = false;
    bool broken = false;
    std::wstring error;
    std::mutex mutex;
};

namespace {

// Records the message on the device, when there is one, and for the calling thread.
void SetError(hid_device* dev, const std::string& e)
{
    if (dev)
        dev->error = Wide(e);
    SetGlobalError(e);
}

// Truncates to maxlen - 1 characters and always ends with a NUL, so "abcd" with maxlen 3 gives
// "ab". Truncation still returns 0.
int CopyString(const std::string& s, wchar_t* out, size_t maxlen)
{
    if (!out || maxlen == 0)
        return -1;
    std::wstring w = Wide(s);
    size_t n = std::min(w.size(), maxlen - 1);
    std::wmemcpy(out, w.c_str(), n);
    out[n] = 0;
    return 0;
}

}  // namespace

// Nothing needs preparing or releasing: each enumeration and each open connects on demand.
SHIM_EXPORT int hid_init(void) { return 0; }

SHIM_EXPORT int hid_exit(void) { return 0; }

SHIM_EXPORT struct hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    hid_device_info *head = nullptr, *tail = nullptr;
    for (const std::string& path : SocketPaths()) {
        Description d;
        // Sockets that can't be reached or don't answer in time are left out.
        if (!DescribePath(path, d))
            continue;
        // A vendor or product id of 0 matches any device.
        if ((vendor_id && d.vid != vendor_id) || (product_id && d.pid != product_id))
            continue;
        hid_device_info* info = NewInfo(path, d);
        if (tail)
            tail->next = info;
        else
            head = info;
        tail = info;
    }
    // An empty list returns null and sets the thread's error.
    if (!head)
        SetGlobalError("No HID devices found in the system.");
    return head;
}

SHIM_EXPORT void hid_free_enumeration(struct hid_device_info* devs) { FreeInfo(devs); }

SHIM_EXPORT hid_device* hid_open_path(const char* path)
{
    // Only paths with the emulator prefix are served; any other path fails here without reaching a
    // hidraw device.
    if (!path || std::strncmp(path, kPathPrefix, sizeof(kPathPrefix) - 1) != 0) {
        SetGlobalError("not an emulated device");
        return nullptr;
    }
    std::string socketPath = path + sizeof(kPathPrefix) - 1;
    int fd = Connect(socketPath);
    if (fd < 0) {
        SetGlobalError("Failed to open a device with path '" + std::string(path) + "'");
        return nullptr;
    }
    hid_device* dev = new hid_device_();
    dev->fd = fd;
    dev->socketPath = socketPath;
    // Describing over the kept connection uses dev->reader, so frames that arrive after the info
    // frame stay buffered for later reads.
    if (!Describe(fd, dev->reader, dev->description)) {
        ::close(fd);
        delete dev;
        SetGlobalError("Failed to open a device with path '" + std::string(path) + "'");
        return nullptr;
    }
    dev->info = NewInfo(socketPath, dev->description);
    return dev;
}

SHIM_EXPORT hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number)
{
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    std::string chosen;
    // Takes the first device whose serial matches, or any device when serial_number is null, then
    // opens it by path, which connects to its socket again.
    for (hid_device_info* d = list; d && chosen.empty(); d = d->next)
        if (!serial_number || (d->serial_number && std::wcscmp(d->serial_number, serial_number) == 0))
            chosen = d->path;
    hid_free_enumeration(list);
    if (chosen.empty()) {
        SetGlobalError("Device with requested VID/PID/(SerialNumber) not found");
        return nullptr;
    }
    return hid_open_path(chosen.c_str());
}

SHIM_EXPORT int hid_write(hid_device* dev, const unsigned char* data, size_t length)
{
    // Checked before locking, because dev may be null.
    if (!dev || !data || length == 0) {
        SetError(dev, "Invalid argument");
        return -1;
    }
    std::lock_guard<std::mutex> lock(dev->mutex);
    // Reports longer than one output report are refused, not split.
    if (length > kOutputReport) {
        SetError(dev, "Message too long");
        return -1;
    }
    std::vector<uint8_t> report(data, data + length);
    report.resize(kOutputReport, 0);  // shorter reports are zero padded
    // A latched broken flag fails at once without writing, and any failed send latches it.
    if (dev->broken || !hidlink::SendFrame(dev->fd, hidlink::kOutput, report.data(), report.size())) {
        dev->broken = true;
        SetError(dev, "Broken pipe: the emulated device is gone");
        return -1;
    }
    // A success clears the device error, so hid_error then reports Success.
    dev->error.clear();
    return static_cast<int>(length);
}

SHIM_EXPORT int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    if (!dev || !data) {
        SetError(dev, "Invalid argument");
        return -1;
    }
    std::lock_guard<std::mutex> lock(dev->mutex);
    // Queued reports are served first; a broken device reports its failure only once none are
    // left.
    if (dev->inputs.empty()) {
        if (dev->broken) {
            SetError(dev, "The emulated device is gone");
            return -1;
        }
        std::vector<uint8_t> report;
        int r = WaitFrame(dev->fd, dev->reader, hidlink::kInput, report, milliseconds, nullptr);
        if (r < 0) {
            dev->broken = true;
            SetError(dev, "The emulated device is gone");
            return -1;
        }
        // A timeout returns 0 and leaves the error as it was.
        if (r == 0)
            return 0;
        dev->inputs.push_back(report);
    }
    std::vector<uint8_t> report = dev->inputs.front();
    dev->inputs.pop_front();
    // A report longer than the buffer is cut to fit, and the rest is lost.
    size_t n = std::min(length, report.size());
    std::memcpy(data, report.data(), n);
    dev->error.clear();
    return static_cast<int>(n);
}

SHIM_EXPORT int hid_read(hid_device* dev, unsigned char* data, size_t length)
{
    // Non-blocking means a zero timeout, which still returns a report that has already arrived;
    // otherwise the read waits without limit.
    return hid_read_timeout(dev, data, length, dev && dev->nonblocking ? 0 : -1);
}

SHIM_EXPORT int hid_set_nonblocking(hid_device* dev, int nonblock)
{
    if (!dev)
        return -1;
    // Only hid_read looks at this flag; hid_read_timeout goes by its own argument.
    dev->nonblocking = nonblock != 0;
    return 0;
}

SHIM_EXPORT int hid_send_feature_report(hid_device* dev, const unsigned char*, size_t)
{
    SetError(dev, "Feature reports are not supported by the emulated device");
    return -1;
}

SHIM_EXPORT int hid_get_feature_report(hid_device* dev, unsigned char*, size_t)
{
    SetError(dev, "Feature reports are not supported by the emulated device");
    return -1;
}

SHIM_EXPORT int hid_get_input_report(hid_device* dev, unsigned char*, size_t)
{
    SetError(dev, "Input report requests are not supported by the emulated device");
    return -1;
}

// Closing the socket ends this device's connection, and the handle and its info list are freed, so
// neither may be used afterwards.
SHIM_EXPORT void hid_close(hid_device* dev)
{
    if (!dev)
        return;
    ::close(dev->fd);
    FreeInfo(dev->info);
    delete dev;
}

SHIM_EXPORT int hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen)
{
    return dev ? CopyString(dev->description.manufacturer, string, maxlen) : -1;
}

SHIM_EXPORT int hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen)
{
    return dev ? CopyString(dev->description.product, string, maxlen) : -1;
}

SHIM_EXPORT int hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen)
{
    return dev ? CopyString(dev->description.serial, string, maxlen) : -1;
}

SHIM_EXPORT struct hid_device_info* hid_get_device_info(hid_device* dev) { return dev ? dev->info : nullptr; }

SHIM_EXPORT int hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t)
{
    SetError(dev, "Indexed strings are not supported by the emulated device");
    return -1;
}

SHIM_EXPORT const wchar_t* hid_error(hid_device* dev)
{
    // A device's own error comes first; otherwise the thread's last global error is returned.
    // Either one, when empty, reads as Success.
    if (dev)
        return dev->error.empty() ? L"Success" : dev->error.c_str();
    return g_error.empty() ? L"Success" : g_error.c_str();
}

SHIM_EXPORT const struct hid_api_version* hid_version(void)
{
    // Reports the version of the hidapi header this library was built against.
    static const hid_api_version v = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
    return &v;
}

SHIM_EXPORT const char* hid_version_str(void) { return HID_API_VERSION_STR; }
