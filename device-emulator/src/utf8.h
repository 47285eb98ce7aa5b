// The one UTF-8 decoder of the emulator and its hidapi shim: the event log in
// UTF-16LE, and the shim's wide strings, are decoded through it.
// Header-only, as the shim builds none of the emulator's sources.
#pragma once

#include <cstdint>
#include <string>

namespace utf8 {

constexpr uint32_t kReplacement = 0xFFFD;

// Calls each(code point) for the characters of `s` in order. A byte that
// cannot begin a sequence stands for kReplacement; the bytes after a lead byte
// are taken as its continuation without a check. False when `s` ends inside
// a sequence: that last sequence yields nothing, and the caller chooses what
// stands for it.
template <typename Each>
bool ForEachCodePoint(const std::string& s, Each&& each)
{
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c >> 3) == 30) {
            cp = c & 0x07;
            n = 4;
        } else {
            each(kReplacement);
            ++i;
            continue;
        }
        if (i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            cp = cp << 6 | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        each(cp);
        i += n;
    }
    return true;
}

}  // namespace utf8
