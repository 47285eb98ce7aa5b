// "Backup device..." and "Restore device...": the device's whole storage to a
// file and back, through the provider's backup and restore functions.

#include "command_list.h"

#include "backup_file.h"
#include "backup_image.h"
#include "password_entry.h"
#include "provider_loader.h"
#include "result_codes.h"

#include <wx/datetime.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <algorithm>
#include <vector>

namespace {

const char* const kBackupFilter = wxTRANSLATE("Backup files (*.zbk)|*.zbk");

// The image's length for the device call; the read bounded it by the capacity.
uint32_t ImageLength(const std::vector<uint8_t>& image)
{
    static_assert(kLargestBackupImage <= UINT32_MAX, "a backup length travels in 32 bits");
    return static_cast<uint32_t>(image.size());
}

}  // namespace

void RunBackup(CommandContext& context)
{
    std::vector<uint8_t> buffer(kLargestBackupImage);
    uint32_t length = kLargestBackupImage;
    CK_RV rv = vendorFunctions.u32BackupStorage(context.slot, buffer.data(), &length);
    if (rv != CKR_OK) {
        wxLogError("Backup failed, 0x%lx", rv);
        context.ui.ShowError(rv == CKR_ZERV_BUTTON_NOT_PRESSED
                                 ? _("Backup failed, button was not pressed.")
                                 : wxString::Format(_("Backup failed, error code: %s"), DescribeResult(rv)));
        return;
    }
    length = std::min(length, kLargestBackupImage);

    wxString now = wxDateTime::Now().Format("%Y-%m-%d-%H-%M-%S");
    wxString path = context.ui.ChooseFileToSave(
        _("Save the device backup file"), wxString::Format("hsm-backup-%s.zbk", now), wxGetTranslation(kBackupFilter));
    if (!path.empty()) {
        // Written beside the target and renamed when complete, owner-only:
        // a failure never leaves a torn backup or destroys an older one.
        std::string why;
        if (WriteBackupFile(path, buffer.data(), length, why)) {
            context.ui.ShowNotice(_("Backup completed.") + "\n" + wxString::Format(_("File: %s"), path));
        } else {
            wxLogError("Backup to %s failed: %s", path, wxString(why.c_str(), wxConvFile));
            context.ui.ShowError(_("Backup failed - cannot write to file.") + "\n" + wxString(why.c_str(), wxConvFile));
        }
    }
    std::fill(buffer.begin(), buffer.end(), 0);
}

void RunRestore(CommandContext& context)
{
    wxString path = context.ui.ChooseFileToOpen(_("Restore a backup file"), wxGetTranslation(kBackupFilter));
    if (path.empty())
        return;
    // It overwrites what the device holds: the question names the device and
    // the file, whatever else is plugged in.
    if (!context.ui.Ask(_("Any data currently on the device but not present in the selected backup file will be "
                          "lost. Continue?") +
                            "\n" + wxString::Format(_("Device: %s"), DeviceNaming(context.tokenInfo)) + "\n" +
                            wxString::Format(_("File: %s"), path),
                        _("Confirm restore"), true))
        return;
    // The chooser and the question took the user's time.
    if (!StillTheSelectedDevice(context))
        return;

    // Bounded by the largest image a device gives; what is no regular file
    // is refused before it is read.
    std::vector<uint8_t> image;
    std::string why;
    switch (ReadBackupFile(path, kLargestBackupImage, image, why)) {
    case ReadResult::kRead: break;
    case ReadResult::kMissing: context.ui.ShowError(_("Unable to open file")); return;
    case ReadResult::kRefused:
        // Half a backup must never reach the device.
        wxLogMessage("Restore of %s refused: %s", path, wxString(why.c_str(), wxConvFile));
        context.ui.ShowError(_("Unable to open file") + "\n" + wxString(why.c_str(), wxConvFile));
        return;
    }

    CK_RV rv = vendorFunctions.u32RestoreStorage(context.slot, image.data(), ImageLength(image));
    std::fill(image.begin(), image.end(), 0);
    if (rv == CKR_OK) {
        wxLogMessage("Backup %s restored.", path);
        context.changed = true;  // label, lengths and flags are the backup's now
        context.ui.ShowNotice(_("Restore completed."));
        return;
    }
    wxString text = rv == CKR_ZERV_BUTTON_NOT_PRESSED ? _("Restore failed, button was not pressed.")
                                                      : wxString::Format(_("Restore failed, error code: %s"),
                                                                         DescribeResult(rv, ResultContext::kRestore));
    wxLogMessage("Restore of %s failed: %s", path, text);
    context.ui.ShowError(text);
}
