// The device settings button: the settings dialog for the selected device.

#include "device_settings_command.h"

#include "command_list.h"

void RunDeviceSettings(CommandContext& context)
{
    if (DeviceSettingsDialog* dialog = context.ui.dialogs.Find<DeviceSettingsDialog>())
        dialog->EditDeviceSettings(context);
    // Saved settings, a re-initialization or a factory reset: the page shows
    // the device as it is now, and so does a cancelled dialog.
    context.changed = true;
}
