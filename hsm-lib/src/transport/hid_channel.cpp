// Channel framing of the HID transport, as zerv/link_framing.h lays it out.
// Each frame goes out as an output report of one byte more, report id 0.

#include "hid_transport.h"

#include "exceptions.h"
#include "logtarget.h"
#include "zerv/link_framing.h"

#include <hidapi/hidapi.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace ostra {

namespace {

using hid_channel::kBroadcast;
using hid_channel::kCmdError;
using hid_channel::kCmdInit;
using hid_channel::kCmdMessage;
using hid_channel::kCommandBit;
using hid_channel::kContHeader;
using hid_channel::kContPayload;
using hid_channel::kFill;
using hid_channel::kFrameSize;
using hid_channel::kInitHeader;
using hid_channel::kInitNonceSize;
using hid_channel::kInitPayload;

// Receive results.
const int kSequenceError = -4;
const int kTimedOut = -5;
const int kTooLong = -6;
const int kDeviceFailed = -127;

void PutChannel(uint8_t* frame, uint32_t channel)
{
    frame[0] = static_cast<uint8_t>(channel >> 24);
    frame[1] = static_cast<uint8_t>(channel >> 16);
    frame[2] = static_cast<uint8_t>(channel >> 8);
    frame[3] = static_cast<uint8_t>(channel);
}

// An initialisation frame with `count` payload bytes and kFill after them.
void BuildInit(uint8_t* frame, uint32_t channel, uint8_t command, uint16_t length, const uint8_t* payload, size_t count)
{
    std::memset(frame, kFill, kFrameSize);
    PutChannel(frame, channel);
    frame[4] = command;
    frame[5] = static_cast<uint8_t>(length >> 8);
    frame[6] = static_cast<uint8_t>(length);
    if (count != 0)
        std::memcpy(frame + kInitHeader, payload, count);
}

}  // namespace

void CHIDTransport::sendFrame(const uint8_t* frame, bool probing)
{
    uint8_t report[kFrameSize + 1];
    report[0] = 0;
    std::memcpy(report + 1, frame, kFrameSize);
    if (hid_write(m_device, report, sizeof(report)) != static_cast<int>(sizeof(report))) {
        if (probing)
            throw IOException(lastError().c_str());  // the device just keeps the plain framing
        failLink("null");
    }
}

int CHIDTransport::receiveFrame(uint8_t* frame, uint32_t& channel)
{
    if (!m_device)
        return kDeviceFailed;
    std::memset(frame, kFill, kFrameSize);
    // Past the deadline nothing more is read, however fast frames keep coming.
    int got = 0;
    // A report of another size is no frame: it is skipped.
    for (int limitMs = remainingMs(); limitMs > 0; limitMs = remainingMs()) {
        got = hid_read_timeout(m_device, frame, kFrameSize, limitMs);
        if (got <= 0 || got == static_cast<int>(kFrameSize))
            break;
        got = 0;
    }
    if (got == static_cast<int>(kFrameSize)) {
        channel = (uint32_t(frame[0]) << 24) | (uint32_t(frame[1]) << 16) | (uint32_t(frame[2]) << 8) | frame[3];
        return 0;
    }
    if (m_log)
        m_log->log(LOG_INFO, "hid transport received timeout");
    return got < 0 ? kDeviceFailed : kTimedOut;
}

int CHIDTransport::channelProbe()
{
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_probeMs);
    int result = channelAllocate();
    if (result == 0 && m_log)
        m_log->log(LOG_DEBUG, "u2f transport detected");
    return result;
}

int CHIDTransport::channelAllocate()
{
    // The nonce tells this process's answer from another's on the broadcast
    // channel, so it comes from the kernel's random source.
    uint8_t nonce[kInitNonceSize];
    if (getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
        throw IOException("no random nonce for the channel probe");

    uint8_t frame[kFrameSize];
    BuildInit(frame, kBroadcast, kCmdInit, sizeof(nonce), nonce, sizeof(nonce));
    const bool probing = m_channelId == -1;
    try {
        sendFrame(frame, probing);
    } catch (const std::exception&) {
        if (!probing)
            throw;
        return kDeviceFailed;
    }

    for (;;) {
        uint32_t channel = 0;
        int result = receiveFrame(frame, channel);
        if (result != 0)
            return result;
        size_t length = (size_t(frame[5]) << 8) | frame[6];
        if (channel == kBroadcast && frame[4] == kCmdInit && length == hid_channel::kInitAnswerSize &&
            std::memcmp(frame + kInitHeader, nonce, sizeof(nonce)) == 0)
            break;
    }
    const uint8_t* granted = frame + kInitHeader + kInitNonceSize;
    m_channelId = static_cast<int32_t>((uint32_t(granted[0]) << 24) | (uint32_t(granted[1]) << 16) |
                                       (uint32_t(granted[2]) << 8) | granted[3]);
    return 0;
}

int CHIDTransport::channelWrite(const uint8_t* data, uint32_t length)
{
    const uint32_t channel = static_cast<uint32_t>(m_channelId);
    uint8_t frame[kFrameSize];
    size_t count = std::min<size_t>(length, kInitPayload);
    BuildInit(frame, channel, kCmdMessage, static_cast<uint16_t>(length), data, count);
    sendFrame(frame);
    size_t sent = count;
    uint8_t sequence = 0;
    while (sent < length) {
        std::memset(frame, kFill, kFrameSize);
        PutChannel(frame, channel);
        frame[4] = sequence++;
        count = std::min<size_t>(length - sent, kContPayload);
        std::memcpy(frame + kContHeader, data + sent, count);
        sendFrame(frame);
        sent += count;
    }
    return static_cast<int>(length);
}

int CHIDTransport::channelRead(uint8_t* buffer, uint32_t length)
{
    if (!m_receiveQueue.empty())
        return static_cast<int>(deliver(buffer, length));

    const uint32_t ours = static_cast<uint32_t>(m_channelId);
    uint8_t frame[kFrameSize];
    uint32_t channel = 0;
    int result = 0;
    for (;;) {
        result = receiveFrame(frame, channel);
        if (result != 0 || (channel == ours && (frame[4] == kCmdMessage || frame[4] == kCmdError)))
            break;
    }

    // An error frame's code may itself be 127: only a failed read means a broken link.
    bool linkFailed = result == kDeviceFailed;
    bool whole = false;
    if (result == 0 && frame[4] == kCmdError) {
        result = -static_cast<int>(frame[kInitHeader]);
        whole = true;
    } else if (result == 0) {
        uint32_t total = (uint32_t(frame[5]) << 8) | frame[6];
        std::vector<uint8_t> message(frame + kInitHeader, frame + kInitHeader + std::min<size_t>(total, kInitPayload));
        uint8_t expected = 0;
        while (message.size() < total) {
            result = receiveFrame(frame, channel);
            if (result != 0) {
                linkFailed = result == kDeviceFailed;
                break;
            }
            if (channel != ours)
                continue;
            if ((frame[4] & kCommandBit) || frame[4] != expected) {
                result = kSequenceError;
                break;
            }
            ++expected;
            size_t count = std::min<size_t>(total - message.size(), kContPayload);
            message.insert(message.end(), frame + kContHeader, frame + kContHeader + count);
        }
        if (result == 0 && total > length) {
            // Cut to the buffer it would be another answer; the whole of it was read.
            if (m_log)
                m_log->logf(LOG_ERROR, "hid transport: answer of %u bytes exceeds the buffer of %u",
                            static_cast<unsigned>(total), static_cast<unsigned>(length));
            result = kTooLong;
            whole = true;
        } else if (result == 0) {
            m_receiveQueue.insert(m_receiveQueue.end(), message.begin(), message.end());
            result = static_cast<int>(total);
            whole = true;
        }
    }

    if (result <= 0 && result != kTimedOut && m_log)
        m_log->logf(LOG_INFO, "hid transport received error %d", result);
    // A timeout or a broken sequence leaves frames of this answer on their
    // way: the next request takes a fresh channel.
    if (!whole)
        m_stale = true;
    if (linkFailed && m_device)
        close();  // the link itself failed: the next exchange opens it afresh
    return static_cast<int>(deliver(buffer, length));
}

}  // namespace ostra
