// "Manage Backup domain...": the backup domain dialog. It opens with any
// provider and with no device listed; the dialog finds its device itself and
// says so where it cannot act.

#include "backup_domain_command.h"

#include "command_list.h"

void RunManageBackupDomain(CommandContext& context)
{
    if (BackupDomainDialog* dialog = context.ui.dialogs.Find<BackupDomainDialog>())
        dialog->ManageBackupDomain(context);
}
