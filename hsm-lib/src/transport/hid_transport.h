#pragma once
// USB HID transport over hidapi. A device speaks either the plain report
// framing (report id 1 out, 2 in, 24-bit message length in the first report)
// or the channel framing (64-byte frames addressed to a channel granted by the
// device, as in the U2F HID protocol). open() probes for the channel framing
// and falls back to the plain one when the device does not answer.

#include "transport.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <string>

struct hid_device_;
typedef struct hid_device_ hid_device;

namespace ostra {

class ILogTarget;

class CHIDTransport : public CTransport {
public:
    CHIDTransport();
    ~CHIDTransport() override;

    void open() override;
    bool isOpen() override;
    void close() override;
    void setTimeout(int milliseconds) override;
    int getTimeout() override;
    int read(uint8_t* buffer, uint32_t length) override;
    int write(const uint8_t* data, uint32_t length) override;
    int write(const std::string& data) override;
    const char* name() override;
    // A refused answer may have more of itself on the way: the channel
    // framing takes a new channel at once, the plain framing closes the
    // device (the next exchange opens it again).
    void answerRejected() override;
    bool answerLeftUnread() override;

    virtual void setVidPid(uint16_t vid, uint16_t pid);
    virtual void setProduct(const char* product);
    virtual std::string product();
    virtual void setSerial(const char* serial);
    virtual std::string serial();
    virtual uint16_t releaseNumber();
    virtual void setUsagePage(uint16_t usagePage);
    virtual uint16_t pid();
    virtual uint16_t vid();

    // The pause after opening the device before it is spoken to, and how long
    // the channel probe waits for an answer (500 and 250 ms for a real device).
    void setWaits(int settleMs, int probeMs)
    {
        m_settleMs = settleMs;
        m_probeMs = probeMs;
    }
    void setLogTarget(ILogTarget* target) { m_log = target; }
    int32_t channelId() const { return m_channelId; }
    int32_t writePacketSize() const { return m_writePacketSize; }

private:
    // Plain framing.
    int plainWrite(const uint8_t* data, uint32_t length);
    int plainRead(uint8_t* buffer, uint32_t length);

    // Channel framing (hid_channel.cpp).
    int channelProbe();
    void sendFrame(const uint8_t* frame, bool probing = false);
    // Waits for one frame until the deadline; 0 or a receive result.
    int receiveFrame(uint8_t* frame, uint32_t& channel);
    // Asks the device for a new channel (within the exchange's deadline); frames
    // still on their way to the old one are ignored from then on.
    int channelAllocate();
    int channelWrite(const uint8_t* data, uint32_t length);
    int channelRead(uint8_t* buffer, uint32_t length);

    // Moves up to `length` queued bytes into the buffer; returns the count.
    uint32_t deliver(uint8_t* buffer, uint32_t length);
    // The library's last error text for the open device ("null" when it has none).
    std::string lastError();
    // Before a new request: makes sure nothing of an earlier answer can be
    // read as this request's answer. Throws when that cannot be done in time.
    void discardStale();
    // Plain framing: drops the outstanding answer when all of it is already
    // there; false when it is not (it may still be on its way).
    bool drainPlain();
    // Milliseconds left until the deadline of the exchange in progress, rounded
    // up so that a wait given them never ends early (0 when past).
    int remainingMs() const;
    // Closes the device after the library itself failed, so that the next
    // exchange opens it afresh; throws an IOException with the library's text.
    [[noreturn]] void failLink(const char* fallback);

    ILogTarget* m_log = nullptr;
    int32_t m_channelId = -1;
    hid_device* m_device = nullptr;
    uint16_t m_vid = 0;
    uint16_t m_pid = 0;
    int32_t m_writePacketSize = 0;
    int32_t m_readPacketSize = 0;
    int32_t m_timeout = 4000;
    std::deque<uint8_t> m_receiveQueue;
    std::string m_product;
    std::string m_serial;
    uint16_t m_usagePage = 0;
    uint16_t m_releaseNumber = 0;
    // A read ended before its whole answer arrived: the answer, or its rest, may still come.
    bool m_stale = false;
    // Plain framing: bytes of the answer in progress not yet received (0: none begun).
    uint32_t m_plainLeft = 0;
    // Every wait of one exchange (a write and the read of its answer) ends by this time.
    std::chrono::steady_clock::time_point m_deadline;
    bool m_armed = false;  // a write set the deadline for the read that follows
    int m_settleMs = 500;
    int m_probeMs = 250;
};

// Serial numbers of the connected devices with these ids (0 = any), sorted and
// unique. A device needs a manufacturer and a non-empty serial number; with
// vendor id 0 only the maker's devices are listed. Throws on failure.
std::set<std::string> ListHIDSerials(uint16_t vid, uint16_t pid);

// Bytes per output report, report id byte included, from a HID report
// descriptor; 0 when it declares no output report.
int OutputReportLength(const uint8_t* descriptor, size_t size);

}  // namespace ostra
