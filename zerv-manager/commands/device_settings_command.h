#pragma once
// "Device settings": the settings dialog on the command's device.

#include "command_context.h"

class DeviceSettingsDialog {
public:
    virtual ~DeviceSettingsDialog() = default;
    // The dialog on the command's device; it returns when the dialog closes.
    virtual void EditDeviceSettings(CommandContext& context) = 0;
};
