// The device settings button: the settings dialog for the selected device.

#include "command_list.h"

void RunDeviceSettings(CommandContext& context) {
    context.ui.EditDeviceSettings(context);
    // Saved settings, a re-initialization or a factory reset: the page shows
    // the device as it is now, and so does a cancelled dialog.
    context.deviceChanged = true;
}
