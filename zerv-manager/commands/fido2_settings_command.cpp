// "FIDO2 Settings...": the dialog finds the authenticators itself, so it
// opens with no device listed and with any provider.

#include "fido2_settings_command.h"

#include "command_list.h"

void RunFido2Settings(CommandContext& context)
{
    if (Fido2SettingsDialog* dialog = context.ui.dialogs.Find<Fido2SettingsDialog>())
        dialog->EditFido2Settings();
}
