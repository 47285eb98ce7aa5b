#pragma once
// What the HID fuzz targets share: one device on the scripted hidapi of the
// transport tests, and a transport set up to find it.

#include "fake_hid.h"
#include "hid_transport.h"
#include "zerv/usb_ids.h"

#include <cstdint>

namespace zerv_fuzz {

// The scripted device needs no time to settle, so reopening the link after
// an answer left outstanding costs nothing here.
class FuzzTransport : public ostra::CHIDTransport {
public:
    FuzzTransport() { setWaits(0, 250); }
};

// Resets the scripted hidapi to one device (granting `channel` to every probe
// when it is not 0) and returns a closed transport for it, with a 10 ms timeout.
inline ostra::CHIDTransport* ScriptedDeviceTransport(uint32_t channel = 0)
{
    fakehid::reset();
    fakehid::Device device;
    device.path = "fuzz-device";
    device.serial = L"000000000001";
    device.grantChannel = channel;
    fakehid::state().devices.push_back(device);
    auto* transport = new FuzzTransport();
    transport->setVidPid(kZervVendorId, kZervProductId);
    transport->setSerial("000000000001");
    transport->setTimeout(10);
    return transport;
}

}  // namespace zerv_fuzz
