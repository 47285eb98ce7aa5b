// "Browse objects...": the object browser for the selected device.

#include "command_list.h"

void RunBrowseObjects(CommandContext& context) { context.ui.BrowseObjects(context); }
