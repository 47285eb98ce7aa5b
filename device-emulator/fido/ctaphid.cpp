/*
 * Reassembles CTAPHID requests from 64-byte reports, passes each whole message to the
 * authenticator, and cuts the answer back into reports queued for Read. Write holds one message in
 * assembly at a time and clears m_busy before calling Dispatch. Dispatch answers INIT, PING, WINK
 * and CANCEL itself and hands MSG or CBOR to the Authenticator by its variant. Send and Error only
 * append to m_out, so a whole answer, keepalives included, is queued by the time Write returns.
 */
#include "ctaphid.h"

namespace fido {

namespace {

constexpr uint32_t kBroadcast = 0xFFFFFFFF;
constexpr size_t kInitData = 57, kContData = 59;
constexpr size_t kMaxMessage = kInitData + 128 * kContData;  // 7609 bytes

enum HidCommand : uint8_t {
    kPing = 0x01,
    kMsg = 0x03,
    kInit = 0x06,
    kWink = 0x08,
    kCbor = 0x10,
    kCancel = 0x11,
    kKeepalive = 0x3B,
    kError = 0x3F,
};
enum HidError : uint8_t {
    kErrInvalidCmd = 0x01,
    kErrInvalidLen = 0x03,
    kErrInvalidSeq = 0x04,
    kErrInvalidChannel = 0x0B
};
enum Capability : uint8_t { kCapWink = 0x01, kCapCbor = 0x04, kCapNoMsg = 0x08 };

uint32_t ChannelOf(const CtapHidDevice::Report& r)
{
    return static_cast<uint32_t>(r[0]) << 24 | static_cast<uint32_t>(r[1]) << 16 | static_cast<uint32_t>(r[2]) << 8 |
           r[3];
}

}  // namespace

CtapHidDevice::CtapHidDevice(std::shared_ptr<Authenticator> authenticator) : m_authenticator(std::move(authenticator))
{
}

bool CtapHidDevice::Read(Report& report)
{
    if (m_out.empty())
        return false;
    report = m_out.front();
    m_out.pop_front();
    return true;
}

void CtapHidDevice::Write(const Report& r)
{
    uint32_t cid = ChannelOf(r);
    // A set high bit marks an initialisation packet: byte 4 is the command, bytes 5-6 the
    // big-endian length, and data starts at byte 7. A continuation packet has its sequence number
    // in byte 4 and data from byte 5.
    if (r[4] & 0x80) {
        uint8_t command = r[4] & 0x7F;
        size_t length = static_cast<size_t>(r[5]) << 8 | r[6];
        if (cid == 0 || (cid == kBroadcast && command != kInit))
            return Error(cid, kErrInvalidChannel);
        if (command == kInit)
            m_busy = false;  // INIT resynchronises the channel
        if (length > kMaxMessage)
            return Error(cid, kErrInvalidLen);
        // An initialisation packet that passes these checks replaces whatever message was being
        // assembled, on any channel. It supplies up to 57 bytes, so a 100-byte message takes 57
        // here and 43 from continuation 0.
        m_busy = true;
        m_cid = cid;
        m_command = command;
        m_sequence = 0;
        m_length = length;
        m_payload.assign(reinterpret_cast<const char*>(&r[7]), std::min(length, kInitData));
    } else {
        if (!m_busy || cid != m_cid)
            return;  // a stray continuation is dropped
        if (r[4] != m_sequence++) {
            m_busy = false;
            return Error(cid, kErrInvalidSeq);
        }
        // Only the bytes still missing are taken, so padding in the last report is ignored.
        m_payload.append(reinterpret_cast<const char*>(&r[5]), std::min(m_length - m_payload.size(), kContData));
    }
    // A zero-length message is complete with its initialisation packet alone.
    if (m_payload.size() == m_length) {
        m_busy = false;
        Dispatch(m_cid, m_command, m_payload);
    }
}

void CtapHidDevice::Dispatch(uint32_t cid, uint8_t command, const std::string& payload)
{
    bool ctap2 = m_authenticator->ctap2();
    switch (command) {
    case kInit: {
        if (payload.size() != 8)
            return Error(cid, kErrInvalidLen);
        // A broadcast INIT gets a fresh channel from the counter, while INIT on an open channel
        // keeps that channel. The 17-byte answer, sent on the requesting cid, is the nonce, the
        // channel, four version bytes and the capabilities.
        uint32_t channel = cid == kBroadcast ? m_nextCid++ : cid;
        std::string answer = payload;
        for (int shift = 24; shift >= 0; shift -= 8)
            answer.push_back(static_cast<char>(channel >> shift));
        answer += std::string("\x02\x01\x00\x00", 4);  // CTAPHID version 2, device version 1.0.0
        answer.push_back(static_cast<char>(ctap2 ? kCapWink | kCapCbor : kCapWink | kCapNoMsg));
        return Send(cid, kInit, answer);
    }
    case kPing: return Send(cid, kPing, payload);
    case kWink: return Send(cid, kWink, std::string());
    case kCancel: return;  // nothing runs long enough to be cancelled
    case kMsg:
        if (ctap2)
            return Error(cid, kErrInvalidCmd);  // this variant advertises no U2F messages
        return Send(cid, kMsg, m_authenticator->Message(payload));
    case kCbor:
        if (!ctap2)
            return Error(cid, kErrInvalidCmd);
        // Keepalive reports are queued on the same channel ahead of the final answer, so Read
        // yields them first.
        return Send(cid, kCbor, m_authenticator->Command(payload, [&](uint8_t status) {
            Send(cid, kKeepalive, std::string(1, static_cast<char>(status)));
        }));
    default: return Error(cid, kErrInvalidCmd);
    }
}

void CtapHidDevice::Send(uint32_t cid, uint8_t command, const std::string& payload)
{
    size_t at = 0;
    uint8_t sequence = 0;
    // The do-while makes an empty payload still produce one initialisation report with length 0.
    // Continuation reports carry 59 bytes each, with sequence numbers from 0, and unused bytes
    // stay zero.
    do {
        Report r{};
        for (int i = 0; i < 4; ++i)
            r[i] = static_cast<uint8_t>(cid >> (24 - 8 * i));
        size_t room;
        uint8_t* data;
        if (at == 0) {
            r[4] = static_cast<uint8_t>(0x80 | command);
            r[5] = static_cast<uint8_t>(payload.size() >> 8);
            r[6] = static_cast<uint8_t>(payload.size());
            room = kInitData;
            data = &r[7];
        } else {
            r[4] = sequence++;
            room = kContData;
            data = &r[5];
        }
        size_t n = std::min(room, payload.size() - at);
        std::copy(payload.begin() + static_cast<std::ptrdiff_t>(at),
                  payload.begin() + static_cast<std::ptrdiff_t>(at + n), data);
        at += n;
        m_out.push_back(r);
    } while (at < payload.size());
}

void CtapHidDevice::Error(uint32_t cid, uint8_t code) { Send(cid, kError, std::string(1, static_cast<char>(code))); }

}  // namespace fido
