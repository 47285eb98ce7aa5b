#pragma once
// The FIDO authenticators attached over USB HID, through libfido2.

#include <cstddef>
#include <string>
#include <vector>

// Appends each authenticator's device path and product string, in the same
// order, at most 64; a failure means fewer or no entries.
void EnumFIDO(std::vector<std::string>& paths, std::vector<std::string>& names);

// The longest PIN, in bytes of UTF-8, that reaches an authenticator whole:
// libfido2 pads a PIN into a 64-byte block and takes 64 bytes without the
// terminating zero, which authenticators refuse or misread.
constexpr size_t kMaxFidoPinBytes = 63;
// The shortest PIN any FIDO2 authenticator holds, in bytes of UTF-8: four
// characters at least, and no character takes less than a byte.
constexpr size_t kMinFidoPinBytes = 4;

// libfido2's one-time start, for every user of the library in this program.
void FidoInitOnce();
