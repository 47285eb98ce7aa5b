// The link between the hidapi shim (in the client process) and the emulator's
// HID front, over a Unix stream socket. Every unit is a frame:
//   1 byte type, 2 bytes little-endian payload length, the payload.
// Shim to emulator: 'Q' (empty) asks for the device description; 'O' carries
// one output report exactly as hid_write received it (report id first, zero
// padded to 65 bytes). Emulator to shim: 'I' answers 'Q' with "key=value"
// lines (vid, pid, manufacturer, product, serial, usage_page, release,
// interface); 'N' carries one input report as hid_read must deliver it
// (plain framing: report id 2 and 64 bytes; channel framing: 64 frame bytes).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace hidlink {

constexpr char kQuery = 'Q';
constexpr char kInfo = 'I';
constexpr char kOutput = 'O';
constexpr char kInput = 'N';

inline bool WriteAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline bool SendFrame(int fd, char type, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> f;
    f.reserve(size + 3);
    f.push_back(static_cast<uint8_t>(type));
    f.push_back(static_cast<uint8_t>(size & 0xFF));
    f.push_back(static_cast<uint8_t>(size >> 8));
    f.insert(f.end(), data, data + size);
    return WriteAll(fd, f.data(), f.size());
}

// Accumulates bytes and cuts frames out of them.
struct FrameReader {
    std::vector<uint8_t> buffer;
    bool Take(char& type, std::vector<uint8_t>& payload)
    {
        if (buffer.size() < 3)
            return false;
        size_t len = buffer[1] | size_t(buffer[2]) << 8;
        if (buffer.size() < 3 + len)
            return false;
        type = static_cast<char>(buffer[0]);
        payload.assign(buffer.begin() + 3, buffer.begin() + 3 + len);
        buffer.erase(buffer.begin(), buffer.begin() + 3 + len);
        return true;
    }
    // Reads what is available; false on end of stream or error.
    bool Fill(int fd)
    {
        uint8_t tmp[4096];
        for (;;) {
            ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buffer.insert(buffer.end(), tmp, tmp + n);
            return true;
        }
    }
};

}  // namespace hidlink
