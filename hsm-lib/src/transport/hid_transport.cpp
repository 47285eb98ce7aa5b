#include "hid_transport.h"

#include "exceptions.h"
#include "logtarget.h"
#include "zerv/link_framing.h"
#include "zerv/wait_time.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ostra {

namespace {

const char kMaker[] = "Ostrane";
const int kDefaultReportLength = static_cast<int>(hid_report::kSize);

// The C library's multibyte form of a device string, at most 255 bytes.
// False when the device has no such string or it cannot be converted.
bool ToMultibyte(const wchar_t* text, std::string& out)
{
    out.clear();
    if (!text)
        return false;
    char buffer[256];
    size_t n = wcstombs(buffer, text, sizeof(buffer) - 1);
    if (n == static_cast<size_t>(-1))
        return false;
    out.assign(buffer, n);
    return true;
}

bool Matches(const wchar_t* text, const std::string& filter)
{
    std::string converted;
    return ToMultibyte(text, converted) && converted == filter;
}

bool IsMaker(const wchar_t* manufacturer) { return Matches(manufacturer, kMaker); }

// A device that may be listed at all: a manufacturer and a non-empty serial
// number; with vendor id 0 the manufacturer must be the maker.
bool Qualifies(const hid_device_info* info, uint16_t vid)
{
    if (!info->serial_number || info->serial_number[0] == L'\0' || !info->manufacturer_string)
        return false;
    return vid != 0 || IsMaker(info->manufacturer_string);
}

void PrepareLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { hid_init(); });
}

// hidapi keeps its last error outside any device in one unguarded global, so
// transports opened side by side take turns at finding and opening their
// device; only the settle time and the framing probe run concurrently.
std::mutex g_openMutex;

// hidraw device paths are "/dev/hidrawN"; the report descriptor lives in sysfs.
int PlatformOutputReportLength(const char* path)
{
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (strncmp(base, "hidraw", 6) != 0)
        return kDefaultReportLength;
    std::ifstream in(std::string("/sys/class/hidraw/") + base + "/device/report_descriptor", std::ios::binary);
    if (!in)
        return kDefaultReportLength;
    std::vector<uint8_t> descriptor((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int length = OutputReportLength(descriptor.data(), descriptor.size());
    return length > 0 ? length : kDefaultReportLength;
}

}  // namespace

int OutputReportLength(const uint8_t* descriptor, size_t size)
{
    struct Globals {
        uint32_t reportSize = 0;
        uint32_t reportCount = 0;
        uint32_t reportId = 0;
    };
    Globals globals;
    std::vector<Globals> stack;
    std::map<uint32_t, uint64_t> outputBits;  // per report id
    size_t i = 0;
    while (i < size) {
        uint8_t prefix = descriptor[i++];
        if (prefix == 0xFE) {  // long item: size, tag, data
            if (i >= size)
                break;
            i += 2u + descriptor[i];
            continue;
        }
        size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + dataSize > size)
            break;
        uint32_t value = 0;
        for (size_t k = 0; k < dataSize; ++k)
            value |= static_cast<uint32_t>(descriptor[i + k]) << (8 * k);
        i += dataSize;
        int type = (prefix >> 2) & 3;
        int tag = prefix >> 4;
        if (type == 0 && tag == 9) {  // Output
            outputBits[globals.reportId] += static_cast<uint64_t>(globals.reportSize) * globals.reportCount;
        } else if (type == 1) {
            switch (tag) {
            case 7: globals.reportSize = value; break;
            case 8: globals.reportId = value; break;
            case 9: globals.reportCount = value; break;
            case 10: stack.push_back(globals); break;
            case 11:
                if (!stack.empty()) {
                    globals = stack.back();
                    stack.pop_back();
                }
                break;
            default: break;
            }
        }
    }
    uint64_t longest = 0;
    for (const auto& entry : outputBits)
        longest = std::max(longest, (entry.second + 7) / 8);
    if (longest == 0 || longest > INT_MAX - 1)
        return 0;
    return static_cast<int>(longest) + 1;
}

std::set<std::string> ListHIDSerials(uint16_t vid, uint16_t pid)
{
    PrepareLibrary();
    std::set<std::string> serials;
    hid_device_info* list = hid_enumerate(vid, pid);
    for (hid_device_info* info = list; info; info = info->next) {
        std::string serial;
        if (Qualifies(info, vid) && ToMultibyte(info->serial_number, serial))
            serials.insert(serial);
    }
    hid_free_enumeration(list);
    return serials;
}

CHIDTransport::CHIDTransport() { PrepareLibrary(); }

CHIDTransport::~CHIDTransport() { close(); }

void CHIDTransport::open()
{
    close();
    std::unique_lock<std::mutex> finding(g_openMutex);
    hid_device_info* list = hid_enumerate(m_vid, m_pid);
    if (!list)
        throw IOException("Device not detected");

    hid_device_info* chosen = nullptr;
    for (hid_device_info* info = list; info && !chosen; info = info->next) {
        if (!Qualifies(info, m_vid))
            continue;
        if (m_usagePage != 0 && info->usage_page != m_usagePage)
            continue;
        m_releaseNumber = info->release_number;
        if (m_vid != 0 && (info->vendor_id != m_vid || info->product_id != m_pid))
            continue;
        if (!m_product.empty()) {
            if (!Matches(info->product_string, m_product))
                continue;
            if (!m_serial.empty() && !Matches(info->serial_number, m_serial))
                continue;
        } else if (!m_serial.empty()) {
            if (!Matches(info->serial_number, m_serial))
                continue;
        } else if (m_vid == 0) {
            continue;  // no filter at all: only an explicit vendor selects a device
        }
        chosen = info;
    }
    if (!chosen || !chosen->path) {
        hid_free_enumeration(list);
        throw IOException("Device not detected");
    }

    std::string product;
    if (ToMultibyte(chosen->product_string, product))
        m_product = product;
    std::string path = chosen->path;
    if (m_log)
        m_log->logf(LOG_DEBUG, "Opening device %s", path.c_str());
    m_device = hid_open_path(path.c_str());
    hid_free_enumeration(list);
    if (!m_device)
        throw IOException("Unable to connect to device");
    finding.unlock();

    // Give the device time to settle after the open.
    std::this_thread::sleep_for(std::chrono::milliseconds(m_settleMs));

    m_writePacketSize = PlatformOutputReportLength(path.c_str());
    m_readPacketSize = m_writePacketSize;

    m_channelId = -1;
    channelProbe();
}

bool CHIDTransport::isOpen() { return m_device != nullptr; }

void CHIDTransport::close()
{
    if (m_device) {
        hid_close(m_device);
        m_device = nullptr;
    }
    // Nothing sent to the closed link can reach a later one.
    m_receiveQueue.clear();
    m_stale = false;
    m_plainLeft = 0;
}

void CHIDTransport::setTimeout(int milliseconds) { m_timeout = milliseconds; }

int CHIDTransport::getTimeout() { return m_timeout; }

int CHIDTransport::read(uint8_t* buffer, uint32_t length)
{
    // A read without a request of its own (the raw port's second read) gets a timeout of its own.
    if (!m_armed)
        m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(m_timeout, 0));
    m_armed = false;
    return m_channelId == -1 ? plainRead(buffer, length) : channelRead(buffer, length);
}

int CHIDTransport::write(const uint8_t* data, uint32_t length)
{
    if (!m_device)
        throw IOException("Null handle");
    // One deadline covers the whole exchange: getting rid of an earlier
    // answer, sending, and every wait for this answer.
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(m_timeout, 0));
    m_armed = true;
    discardStale();
    return m_channelId == -1 ? plainWrite(data, length) : channelWrite(data, length);
}

int CHIDTransport::remainingMs() const { return zerv::MillisecondsUntil(m_deadline); }

void CHIDTransport::discardStale()
{
    // Bytes of an earlier answer that its caller did not take belong to no later request.
    m_receiveQueue.clear();
    if (m_stale) {
        // The answer to a request that timed out or broke off may still
        // arrive; read as the answer to this request it would hand one caller
        // another's result.
        if (m_channelId != -1) {
            // Late frames go to the old channel and are ignored.
            if (channelAllocate() != 0)
                throw IOException("The device granted no new channel");
        } else if (!drainPlain()) {
            // The answer, or its rest, is still on its way, and the plain
            // framing cannot tell it from the next one: only a fresh link is
            // sure never to deliver it.
            if (m_log)
                m_log->log(LOG_INFO, "hid transport reopens the device: an earlier answer is outstanding");
            open();
            m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(m_timeout, 0));
        }
        m_stale = false;
        m_plainLeft = 0;
        // Whatever else of it came in meanwhile.
        uint8_t report[kDefaultReportLength + 64];
        for (int i = 0; i < 4096 && hid_read_timeout(m_device, report, sizeof report, 0) > 0; ++i) {
        }
    }
}

bool CHIDTransport::drainPlain()
{
    const size_t size = static_cast<size_t>(m_readPacketSize);
    std::vector<uint8_t> report(size);
    uint32_t left = m_plainLeft;
    bool inMessage = left > 0;
    for (int i = 0; i < 1 << 16; ++i) {
        std::fill(report.begin(), report.end(), 0);
        if (hid_read_timeout(m_device, report.data(), size, 0) <= 0 || report[0] != hid_plain::kIn)
            return false;
        if (report[1] == hid_plain::kFirst && !inMessage) {
            uint32_t total = hid_plain::GetLength(report.data());
            left = total - std::min<uint32_t>(total, static_cast<uint32_t>(size - hid_plain::kFirstHeader));
            inMessage = true;
        } else if (report[1] == hid_plain::kNext && inMessage) {
            left -= std::min<uint32_t>(left, static_cast<uint32_t>(size - hid_plain::kNextHeader));
        } else {
            return false;
        }
        if (left == 0)
            return true;
    }
    return false;
}

void CHIDTransport::failLink(const char* fallback)
{
    std::string text;
    if (!ToMultibyte(hid_error(m_device), text) || text.empty())
        text = fallback;
    close();
    throw IOException(text.c_str());
}

int CHIDTransport::write(const std::string& data)
{
    return write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
}

const char* CHIDTransport::name() { return "HID"; }

void CHIDTransport::answerRejected()
{
    if (!m_device)
        return;
    m_receiveQueue.clear();
    if (m_channelId != -1) {
        // Frames of the refused answer still on their way go to the old
        // channel and are ignored from now on.
        m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(m_timeout, 0));
        if (channelAllocate() == 0) {
            m_stale = false;
            return;
        }
    }
    // The plain framing cannot tell the rest of the refused answer, should
    // the device have sent one, from the next answer: only a fresh link is
    // sure never to deliver it. The next exchange opens the device again.
    if (m_log)
        m_log->log(LOG_INFO, "hid transport closes the device: an answer was refused");
    close();
}

bool CHIDTransport::answerLeftUnread() { return !m_receiveQueue.empty(); }

void CHIDTransport::setVidPid(uint16_t vid, uint16_t pid)
{
    m_vid = vid;
    m_pid = pid;
}

void CHIDTransport::setProduct(const char* product) { m_product = product; }

std::string CHIDTransport::product() { return m_product; }

void CHIDTransport::setSerial(const char* serial) { m_serial = serial; }

std::string CHIDTransport::serial() { return m_serial; }

uint16_t CHIDTransport::releaseNumber() { return m_releaseNumber; }

void CHIDTransport::setUsagePage(uint16_t usagePage) { m_usagePage = usagePage; }

uint16_t CHIDTransport::pid() { return m_pid; }

uint16_t CHIDTransport::vid() { return m_vid; }

std::string CHIDTransport::lastError()
{
    std::string text;
    if (!ToMultibyte(hid_error(m_device), text))
        return "null";
    return text;
}

uint32_t CHIDTransport::deliver(uint8_t* buffer, uint32_t length)
{
    uint32_t count = static_cast<uint32_t>(std::min<size_t>(length, m_receiveQueue.size()));
    std::copy_n(m_receiveQueue.begin(), count, buffer);
    m_receiveQueue.erase(m_receiveQueue.begin(), m_receiveQueue.begin() + count);
    return count;
}

// The plain framing's reports, as zerv/link_framing.h (hid_plain) lays them out.
int CHIDTransport::plainWrite(const uint8_t* data, uint32_t length)
{
    const size_t size = static_cast<size_t>(m_writePacketSize);
    std::vector<uint8_t> report(size);
    uint32_t sent = 0;
    bool first = true;
    while (sent < length) {
        std::fill(report.begin(), report.end(), 0);
        report[0] = hid_plain::kOut;
        report[1] = first ? hid_plain::kFirst : hid_plain::kNext;
        size_t header = hid_plain::kNextHeader;
        if (first) {
            hid_plain::PutLength(report.data(), length);
            header = hid_plain::kFirstHeader;
        }
        uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(length - sent, size - header));
        std::memcpy(report.data() + header, data + sent, chunk);
        int written = hid_write(m_device, report.data(), size);
        if (written < 0 || static_cast<size_t>(written) < size)
            failLink("HID write failed.");
        sent += chunk;
        first = false;
    }
    return static_cast<int>(length);
}

int CHIDTransport::plainRead(uint8_t* buffer, uint32_t length)
{
    if (!m_receiveQueue.empty())
        return static_cast<int>(deliver(buffer, length));
    if (!m_device)
        throw IOException("Null handle");

    const size_t size = static_cast<size_t>(m_readPacketSize);
    std::vector<uint8_t> report(size);
    std::vector<uint8_t> message;
    uint32_t total = 0;
    bool firstSeen = false;
    // Until the answer is whole, a failure leaves it outstanding: none of its
    // bytes are delivered, and the next request first gets rid of the rest.
    m_stale = true;
    do {
        std::fill(report.begin(), report.end(), 0);
        int got = hid_read_timeout(m_device, report.data(), size, remainingMs());
        if (got < 0)
            failLink("null");
        if (got == 0) {
            // Timed out; an answer cut off here is a failure, not a shorter answer.
            m_plainLeft = firstSeen ? total - static_cast<uint32_t>(message.size()) : 0;
            if (firstSeen && m_log)
                m_log->logf(LOG_INFO, "hid transport: answer cut off after %u of %u bytes",
                            static_cast<unsigned>(message.size()), static_cast<unsigned>(total));
            return 0;
        }
        if (report[0] != hid_plain::kIn)
            throw IOException("Invalid HID report id received");
        if (report[1] == hid_plain::kFirst) {
            if (firstSeen)
                throw IOException("Invalid HID packet received (new message inside a message)");
            firstSeen = true;
            total = hid_plain::GetLength(report.data());
            uint32_t count = std::min<uint32_t>(total, static_cast<uint32_t>(size - hid_plain::kFirstHeader));
            message.assign(report.begin() + hid_plain::kFirstHeader, report.begin() + hid_plain::kFirstHeader + count);
        } else if (report[1] == hid_plain::kNext) {
            if (!firstSeen)
                throw IOException("Invalid HID packet received (out of order)");
            uint32_t chunk = std::min<uint32_t>(total - static_cast<uint32_t>(message.size()),
                                                static_cast<uint32_t>(size - hid_plain::kNextHeader));
            message.insert(message.end(), report.begin() + hid_plain::kNextHeader,
                           report.begin() + hid_plain::kNextHeader + chunk);
        } else {
            throw IOException("Invalid HID packet id received");
        }
    } while (message.size() < total);
    m_stale = false;
    m_receiveQueue.assign(message.begin(), message.end());
    return static_cast<int>(deliver(buffer, length));
}

}  // namespace ostra
