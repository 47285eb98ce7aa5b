#pragma once
// How an authenticator's state file keeps its PIN: the hexadecimal text of
// the first 16 bytes of the PIN's SHA-256, the hash the PIN protocols send.
// In a header of its own so that tests reading a state file compute it the
// same way.

#include <openssl/sha.h>

#include <string>

namespace fido {

inline std::string StatePinHash(const std::string& pin)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), md);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        hex.push_back(digits[md[i] >> 4]);
        hex.push_back(digits[md[i] & 15]);
    }
    return hex;
}

}  // namespace fido
