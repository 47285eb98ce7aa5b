#include "enumeration.h"

// Placeholder until the transports exist: no device is found.
std::vector<uint64_t> EnumerateHIDSlots(CContext*)
{
    return {};
}

ostra::CTransport* CreateHIDTransport(uint64_t, CContext*)
{
    return nullptr;
}

std::vector<uint64_t> EnumerateIPSlots(CContext*)
{
    return {0};
}

ostra::CTransport* CreateIPTransport(uint64_t, CContext*)
{
    return nullptr;
}
