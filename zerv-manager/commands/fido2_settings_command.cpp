// "FIDO2 Settings...": the dialog finds the authenticators itself, so it
// opens with no device listed and with any provider.

#include "command_list.h"

void RunFido2Settings(CommandContext& context) { context.ui.EditFido2Settings(); }
