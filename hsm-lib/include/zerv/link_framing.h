#pragma once
// How a device message travels on the links, for both ends: the provider's
// transports (hsm-lib/src/transport/), the device emulator's fronts and its
// hidapi shim.

#include <cstddef>
#include <cstdint>

// The network daemon's link: a request goes out as one frame, a header (the
// message's length, 32-bit little-endian, then a zero byte) and the message;
// each answer comes back as one TLS record with no header.
namespace tls_frame {

constexpr uint32_t kHeaderSize = 5;
constexpr uint32_t kMaxFrame = 4096;  // header and message
constexpr uint32_t kMaxMessage = kMaxFrame - kHeaderSize;

}  // namespace tls_frame

// A HID report of the device: a report id byte, then 64 bytes of data.
namespace hid_report {

constexpr size_t kDataSize = 64;
constexpr size_t kSize = 1 + kDataSize;

}  // namespace hid_report

// The HID plain framing: a message goes as reports of report id kOut to the
// device and comes back as reports of report id kIn. Byte 1 of a report is its
// packet marker: kFirst starts a message and is followed by the message's
// length, 24-bit little-endian, kNext continues it; the rest of the report is
// payload, zero-padded. The device's reports are hid_report::kSize bytes; the
// provider takes the size its report descriptor gives where it has one.
namespace hid_plain {

constexpr uint8_t kOut = 1;
constexpr uint8_t kIn = 2;
constexpr uint8_t kFirst = 0;
constexpr uint8_t kNext = 1;
constexpr size_t kLengthSize = 3;
constexpr size_t kNextHeader = 2;                           // report id, marker
constexpr size_t kFirstHeader = kNextHeader + kLengthSize;  // report id, marker, length

// The length a first report carries, at report + kNextHeader.
inline void PutLength(uint8_t* report, uint32_t length)
{
    for (size_t i = 0; i < kLengthSize; ++i)
        report[kNextHeader + i] = static_cast<uint8_t>(length >> (8 * i));
}

inline uint32_t GetLength(const uint8_t* report)
{
    uint32_t length = 0;
    for (size_t i = 0; i < kLengthSize; ++i)
        length |= static_cast<uint32_t>(report[kNextHeader + i]) << (8 * i);
    return length;
}

}  // namespace hid_plain

// The HID channel framing: 64-byte frames addressed to a 32-bit channel
// (big-endian). A message starts with an initialisation frame (channel, a
// command with the high bit set, 16-bit big-endian payload length, payload)
// and goes on in continuation frames (channel, sequence number 0..127,
// payload). Unused payload bytes are kFill. Each frame is one report with
// report id 0.
namespace hid_channel {

constexpr size_t kFrameSize = hid_report::kDataSize;
constexpr size_t kInitHeader = 7;  // channel, command, length
constexpr size_t kContHeader = 5;  // channel, sequence number
constexpr size_t kInitPayload = kFrameSize - kInitHeader;
constexpr size_t kContPayload = kFrameSize - kContHeader;
constexpr size_t kSequences = 128;
// The longest payload one initialisation frame and its continuations carry.
constexpr size_t kMaxPayload = kInitPayload + kSequences * kContPayload;

constexpr uint8_t kCommandBit = 0x80;  // set in a command, clear in a sequence number
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr uint8_t kCmdPing = 0x81;
constexpr uint8_t kCmdInit = 0x86;
constexpr uint8_t kCmdMessage = 0xC0;
constexpr uint8_t kCmdError = 0xBF;
constexpr uint8_t kFill = 0xEE;

// The initialisation request carries an 8-byte nonce on the broadcast
// channel; its answer (17 bytes) echoes the nonce, then the granted channel,
// the protocol version, the firmware's major and minor version, a build
// number and capability bits.
constexpr size_t kInitNonceSize = 8;
constexpr size_t kInitAnswerSize = kInitNonceSize + 4 + 5;

}  // namespace hid_channel
