#pragma once
// Slot enumerators and transport factories held by the provider context.

#include <cstdint>
#include <vector>

namespace ostra {
class CTransport;
}
class CContext;

// USB: the maker's HID devices with 12-character serial numbers, as device ids
// (six hexadecimal byte pairs of the serial, first pair = lowest byte).
std::vector<uint64_t> EnumerateHIDSlots(CContext* context);
ostra::CTransport* CreateHIDTransport(uint64_t deviceId, CContext* context);

// Opens several transports side by side, one thread each, and returns when all
// are done: each HID open waits for its device to settle and probes for the
// channel framing, so one after another every further device would add that
// wait again. A transport that fails to open stays closed; the first exchange
// on it opens it again and logs why. A single transport is left to that first
// exchange.
void OpenTransports(const std::vector<ostra::CTransport*>& transports);

// Network: the one daemon named in the configuration, device id 0.
std::vector<uint64_t> EnumerateIPSlots(CContext* context);
ostra::CTransport* CreateIPTransport(uint64_t deviceId, CContext* context);
