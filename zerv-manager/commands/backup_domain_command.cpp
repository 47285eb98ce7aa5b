// "Manage Backup domain...": the backup domain dialog. It opens with any
// provider and with no device listed; the dialog finds its device itself and
// says so where it cannot act.

#include "command_list.h"

void RunManageBackupDomain(CommandContext& context) { context.ui.ManageBackupDomain(context); }
