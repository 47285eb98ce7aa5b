// "Backup device..." and "Restore device...": the device's whole storage to a
// file and back, through the provider's backup and restore functions.

#include "main_window.h"

#include "backup_file.h"
#include "message_boxes.h"
#include "pkcs11_guards.h"

#include <wx/datetime.h>
#include <wx/filedlg.h>
#include <wx/log.h>

#include <algorithm>
#include <vector>

namespace {

constexpr uint32_t kBackupCapacity = 524288;  // 512 KiB, the most a device holds
constexpr CK_RV kButtonNotPressed = 0x1B;
const char* const kBackupFilter = "Backup files (*.zbk)|*.zbk";

}  // namespace

void CMainWindow::OnBackupMiClick(wxCommandEvent&) {
    if (!VendorCheck() || !DeviceCheck() || !FirmwareGate()) return;

    pFunctionList->C_Initialize(nullptr);
    CFinalizeGuard finalize;
    std::vector<uint8_t> buffer(kBackupCapacity);
    uint32_t length = kBackupCapacity;
    CK_RV rv = vendorFunctions.u32BackupStorage(GetSelectedSlot(), buffer.data(), &length);
    if (rv != CKR_OK) {
        wxLogError("Backup failed, 0x%lx", rv);
        ShowErrorBox(this, rv == kButtonNotPressed ? _("Backup failed, button was not pressed.")
                                                   : wxString::Format(_("Backup failed, error code: 0x%lx"), rv));
        return;
    }
    length = std::min(length, kBackupCapacity);

    wxString now = wxDateTime::Now().Format("%Y-%m-%d-%H-%M-%S");
    wxFileDialog chooser(this, _("Save the device backup file"), wxEmptyString,
                         wxString::Format("hsm-backup-%s.zbk", now), _(kBackupFilter),
                         wxFD_SAVE | wxFD_OVERWRITE_PROMPT, wxDefaultPosition, wxDefaultSize, "filedlg");
    if (chooser.ShowModal() == wxID_OK) {
        // Written beside the target and renamed when complete, owner-only:
        // a failure never leaves a torn backup or destroys an older one.
        switch (WriteBackupFile(chooser.GetPath(), buffer.data(), length)) {
        case BackupFileResult::kOk:
            ShowNotice(this, _("Backup completed."));
            break;
        case BackupFileResult::kCannotOpen:
            ShowErrorBox(this, _("Backup failed - cannot create the file."));
            break;
        case BackupFileResult::kIncomplete:
            ShowErrorBox(this, _("Backup failed - cannot write to file."));
            break;
        }
    }
    std::fill(buffer.begin(), buffer.end(), 0);
}

void CMainWindow::OnRestoreMiClick(wxCommandEvent&) {
    if (!VendorCheck() || !DeviceCheck() || !FirmwareGate()) return;

    wxFileDialog chooser(this, _("Restore a backup file"), wxEmptyString, wxEmptyString, _(kBackupFilter), wxFD_OPEN,
                         wxDefaultPosition, wxDefaultSize, "filedlg");
    if (chooser.ShowModal() != wxID_OK) return;
    if (!AskQuestion(this,
                     _("Any data currently on the device but not present in the selected backup file will be lost. "
                       "Continue?"),
                     _("Confirm restore")))
        return;

    wxString path = chooser.GetPath();
    std::vector<uint8_t> image;
    switch (ReadBackupFile(path, image)) {
    case BackupFileResult::kOk:
        break;
    case BackupFileResult::kCannotOpen:
        ShowErrorBox(this, _("Unable to open file"));
        return;
    case BackupFileResult::kIncomplete:
        // Half a backup must never reach the device.
        ShowErrorBox(this, _("Unable to read the whole file - nothing was restored."));
        return;
    }

    pFunctionList->C_Initialize(nullptr);
    CFinalizeGuard finalize;
    CK_RV rv = vendorFunctions.u32RestoreStorage(GetSelectedSlot(), image.data(), static_cast<uint32_t>(image.size()));
    if (rv == CKR_OK) {
        wxLogMessage("Backup %s restored.", path);
        ShowNotice(this, _("Restore completed."));
    } else {
        wxString text = rv == kButtonNotPressed ? _("Restore failed, button was not pressed.")
                                                : wxString::Format(_("Restore failed, error code: 0x%lx"), rv);
        wxLogMessage("Restore of %s failed: %s", path, text);
        ShowErrorBox(this, text);
    }
    std::fill(image.begin(), image.end(), 0);
}
