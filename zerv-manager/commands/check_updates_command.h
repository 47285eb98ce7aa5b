#pragma once
// "Check for Updates": the firmware update the check may offer.

#include <string>

class FirmwareUpdater {
public:
    virtual ~FirmwareUpdater() = default;
    // Updates the firmware of the device with this serial number in the
    // background, the device busy until it ends; the session's texts and its
    // end are reported by the window. False (and it has said so) when the
    // update could not be started.
    virtual bool RunFirmwareUpdate(const std::string& serial) = 0;
};
