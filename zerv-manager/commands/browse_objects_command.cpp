// "Browse objects...": the object browser for the selected device.

#include "browse_objects_command.h"

#include "command_list.h"

void RunBrowseObjects(CommandContext& context)
{
    if (ObjectBrowserDialog* dialog = context.ui.dialogs.Find<ObjectBrowserDialog>())
        dialog->BrowseObjects(context);
}
