// "Backup device..." and "Restore device...": the device's whole storage to a
// file and back, through the provider's backup and restore functions.

#include "command_list.h"

#include "backup_file.h"
#include "backup_image.h"
#include "provider_loader.h"
#include "result_codes.h"

#include <wx/datetime.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <algorithm>
#include <vector>

namespace {

// The filter is only marked for translation here and translated with wxGetTranslation where it is
// used, so the save and open choosers show the same text in the current language.
const char* const kBackupFilter = wxTRANSLATE("Backup files (*.zbk)|*.zbk");

}  // namespace

// The buffer is sized for the largest image and length goes in as its capacity; the provider
// writes the image and sets length to the bytes it produced.
void RunBackup(CommandContext& context) {
    std::vector<uint8_t> buffer(kLargestBackupImage);
    uint32_t length = kLargestBackupImage;
    CK_RV rv = vendorFunctions.u32BackupStorage(context.slot, buffer.data(), &length);
    if (rv != CKR_OK) {
        wxLogError("Backup failed, 0x%lx", rv);
        // A button that was not pressed on the device gets its own sentence; any other code is
        // worded by DescribeResult.
        context.ui.ShowError(rv == kRvButtonNotPressed
                                 ? _("Backup failed, button was not pressed.")
                                 : wxString::Format(_("Backup failed, error code: %s"), DescribeResult(rv)));
        return;
    }
    // Clamping keeps a length reported larger than the buffer from making the write read past its
    // end.
    length = std::min(length, kLargestBackupImage);

    // The default name carries the time to the second, so backups made one after another get
    // distinct suggested names.
    wxString now = wxDateTime::Now().Format("%Y-%m-%d-%H-%M-%S");
    wxString path = context.ui.ChooseFileToSave(_("Save the device backup file"),
                                                wxString::Format("hsm-backup-%s.zbk", now),
                                                wxGetTranslation(kBackupFilter));
    // An empty path means the chooser was cancelled: nothing is written and no message is shown.
    if (!path.empty()) {
        // Written beside the target and renamed when complete, owner-only:
        // a failure never leaves a torn backup or destroys an older one.
        switch (WriteBackupFile(path, buffer.data(), length)) {
        case BackupFileResult::kOk:
            context.ui.ShowNotice(_("Backup completed."));
            break;
        case BackupFileResult::kCannotOpen:
            context.ui.ShowError(_("Backup failed - cannot create the file."));
            break;
        case BackupFileResult::kIncomplete:
            context.ui.ShowError(_("Backup failed - cannot write to file."));
            break;
        }
    }
    // The whole buffer, not only its first length bytes, is cleared once the file step is over,
    // whether it saved, failed or was cancelled.
    std::fill(buffer.begin(), buffer.end(), 0);
}

void RunRestore(CommandContext& context) {
    wxString path = context.ui.ChooseFileToOpen(_("Restore a backup file"), wxGetTranslation(kBackupFilter));
    if (path.empty()) return;
    if (!context.ui.Ask(_("Any data currently on the device but not present in the selected backup file will be "
                          "lost. Continue?"),
                        _("Confirm restore"), true))
        return;
    // The chooser and the question took the user's time.
    if (!StillTheSelectedDevice(context)) return;

    std::vector<uint8_t> image;
    switch (ReadBackupFile(path, image)) {
    case BackupFileResult::kOk:
        break;
    case BackupFileResult::kCannotOpen:
        context.ui.ShowError(_("Unable to open file"));
        return;
    case BackupFileResult::kIncomplete:
        // Half a backup must never reach the device.
        context.ui.ShowError(_("Unable to read the whole file - nothing was restored."));
        return;
    }

    // The image size is narrowed to the provider's 32-bit length.
    CK_RV rv = vendorFunctions.u32RestoreStorage(context.slot, image.data(), static_cast<uint32_t>(image.size()));
    // The image is cleared straight after the call, before its result is looked at, so it is
    // cleared on success and failure alike.
    std::fill(image.begin(), image.end(), 0);
    if (rv == CKR_OK) {
        wxLogMessage("Backup %s restored.", path);
        context.deviceChanged = true;  // label, lengths and flags are the backup's now
        context.ui.ShowNotice(_("Restore completed."));
        return;
    }
    // ResultContext::kRestore lets DescribeResult word the code as a restore failure.
    wxString text = rv == kRvButtonNotPressed
                        ? _("Restore failed, button was not pressed.")
                        : wxString::Format(_("Restore failed, error code: %s"),
                                           DescribeResult(rv, ResultContext::kRestore));
    wxLogMessage("Restore of %s failed: %s", path, text);
    context.ui.ShowError(text);
}
