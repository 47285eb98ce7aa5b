#pragma once
// One table for the window tests of passwords and PINs: texts by their
// characters and their UTF-8 bytes, and whether the emulated device (its
// password lengths set to 6..12) and the emulated FIDO2 authenticator take
// each as a new password or PIN. Both count bytes, so the manager must too;
// each test checks its column against the device or authenticator itself.

#include <string>
#include <vector>

namespace password_lengths {

struct Row {
    const char* name;
    std::string text;  // UTF-8
    size_t characters;
    size_t bytes;
    bool deviceTakes;         // as a new user password, with lengths 6..12
    bool authenticatorTakes;  // as a new FIDO2 PIN (4..63 bytes)
};

inline std::string Repeat(const std::string& text, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += text;
    return out;
}

inline std::vector<Row> Rows()
{
    const std::string mi = "\xE5\xAF\x86";  // three bytes
    const std::string ma = "\xE7\xA0\x81";  // three bytes
    const std::string ae = "\xC3\xA4";      // two bytes
    return {
        {"2 characters in 6 bytes", mi + ma, 2, 6, true, true},
        {"2 characters in 4 bytes", ae + ae, 2, 4, false, true},
        {"3 characters in 3 bytes", "abc", 3, 3, false, false},
        {"4 characters in 12 bytes", mi + ma + mi + ma, 4, 12, true, true},
        {"5 characters in 13 bytes", mi + ma + mi + ma + "a", 5, 13, false, true},
        {"21 characters in 63 bytes", Repeat(mi, 21), 21, 63, false, true},
        {"22 characters in 64 bytes", Repeat(mi, 21) + "a", 22, 64, false, false},
    };
}

}  // namespace password_lengths
