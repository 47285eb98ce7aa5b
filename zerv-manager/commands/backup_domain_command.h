#pragma once
// "Manage Backup domain": the backup domain dialog.

#include "command_context.h"

class BackupDomainDialog {
public:
    virtual ~BackupDomainDialog() = default;
    // It returns when the dialog closes. It acts on context.serial when that
    // is not empty (the device selected in the main window), otherwise on
    // the one device connected.
    virtual void ManageBackupDomain(CommandContext& context) = 0;
};
