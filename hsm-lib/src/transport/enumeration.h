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

// Network: the one daemon named in the configuration, device id 0.
std::vector<uint64_t> EnumerateIPSlots(CContext* context);
ostra::CTransport* CreateIPTransport(uint64_t deviceId, CContext* context);
