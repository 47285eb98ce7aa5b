#pragma once
// The FIDO authenticators attached over USB HID, through libfido2.

#include <string>
#include <vector>

// Appends each authenticator's device path and product string, in the same
// order, at most 64; a failure means fewer or no entries.
void EnumFIDO(std::vector<std::string>& paths, std::vector<std::string>& names);

// libfido2's one-time start, for every user of the library in this program.
void FidoInitOnce();
