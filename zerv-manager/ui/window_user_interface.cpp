/*
 * Implements the program's UserInterface with real wx windows. Every box is parented to m_parent,
 * which is the main window or, within WithDialogParent, the running dialog. Each method that waits
 * for the user suspends the busy cursor first. The constructor installs each feature's dialog
 * implementation. The user password is obtained from the main window, but only while its drop-down
 * still selects the command's device.
 */
#include "window_user_interface.h"

#include "about_box.h"
#include "backup_domain_dlg.h"
#include "device_settings_dlg.h"
#include "fido2_settings_dlg.h"
#include "firmware_updater.h"
#include "key_generation_dlg.h"
#include "enroll_2fa_key_dlg.h"
#include "main_window.h"
#include "message_boxes.h"
#include "object_browser_dlg.h"
#include "object_identity_dlg.h"
#include "request_cert_dlg.h"
#include "settings_dlg.h"
#include "sign_file_dlg.h"
#include "two_factor_pin_dlg.h"
#include "verify_file_dlg.h"

#include <wx/filedlg.h>
#include <wx/textdlg.h>
#include <wx/valtext.h>
#include <wx/utils.h>

CWindowUserInterface::CWindowUserInterface(CMainWindow* window, wxWindow* parent) : m_window(window), m_parent(parent)
{
    // Each feature's dialog, in the file of its dialog.
    ProvideFirmwareUpdater(*this);
    ProvideAboutBox(*this);
    ProvideBackupDomainDialog(*this);
    ProvideCertificateDetailsDialog(*this);
    ProvideDeviceSettingsDialog(*this);
    ProvideFido2SettingsDialog(*this);
    ProvideKeyParametersDialog(*this);
    ProvideObjectBrowserDialog(*this);
    ProvideObjectIdentityDialog(*this);
    ProvideOneTimeCodesDialog(*this);
    ProvideOtpEnrolmentDialog(*this);
    ProvideProgramSettingsDialog(*this);
    ProvideSignFilesDialog(*this);
    ProvideVerifyFilesDialog(*this);
}

void CWindowUserInterface::ShowError(const wxString& text)
{
    wxBusyCursorSuspender idle;
    ShowErrorBox(m_parent, text);
}

void CWindowUserInterface::ShowNotice(const wxString& text, const wxString& title)
{
    wxBusyCursorSuspender idle;
    ::ShowNotice(m_parent, text, title);
}

bool CWindowUserInterface::Ask(const wxString& text, const wxString& title, bool destructive)
{
    wxBusyCursorSuspender idle;
    return AskQuestion(m_parent, text, title, destructive);
}

wxString CWindowUserInterface::ChooseFileToSave(const wxString& message, const wxString& defaultName,
                                                const wxString& filter)
{
    wxBusyCursorSuspender idle;
    wxFileDialog chooser(m_parent, message, wxEmptyString, defaultName, filter, wxFD_SAVE | wxFD_OVERWRITE_PROMPT,
                         wxDefaultPosition, wxDefaultSize, "filedlg");
    // A cancelled chooser returns an empty path; wxFD_OVERWRITE_PROMPT has the user confirm
    // replacing an existing file first.
    return chooser.ShowModal() == wxID_OK ? chooser.GetPath() : wxString();
}

wxString CWindowUserInterface::ChooseFileToOpen(const wxString& message, const wxString& filter)
{
    wxBusyCursorSuspender idle;
    wxFileDialog chooser(m_parent, message, wxEmptyString, wxEmptyString, filter, wxFD_OPEN, wxDefaultPosition,
                         wxDefaultSize, "filedlg");
    // As with saving, a cancelled chooser yields an empty string.
    return chooser.ShowModal() == wxID_OK ? chooser.GetPath() : wxString();
}

bool CWindowUserInterface::AskPassword(const wxString& message, const wxString& caption, std::string& password)
{
    wxBusyCursorSuspender idle;
    return AskPasswordBox(m_parent, message, caption, password);
}

std::string CWindowUserInterface::AskUserPassword(CommandContext& context)
{
    wxBusyCursorSuspender idle;
    // The step verifies the password on the device selected in the drop-down:
    // that must still be the command's.
    if (m_window->GetSelectedSerial() != context.serial) {
        // The command gets an empty password with context.deviceGone set and the error already
        // shown.
        context.deviceGone = true;
        ShowError(_("The selected device is no longer connected."));
        return std::string();
    }
    // Only reached when the selected serial still equals context.serial.
    return m_window->GetUserPassword(m_parent);
}

void CWindowUserInterface::ShowPage(const wxString& html) { m_window->ShowPage(html); }

void CWindowUserInterface::WithDialogParent(wxWindow* dialog, const std::function<void()>& run)
{
    // The dialog's own questions and messages belong to the dialog.
    wxWindow* parent = m_parent;
    // Saved and restored around run, so nested calls unwind back to each outer parent in turn.
    m_parent = dialog;
    run();
    m_parent = parent;
}

bool CWindowUserInterface::OpenInBrowser(const std::string& address)
{
    return CMainWindow::OpenDownloadAddress(address);
}

bool CWindowUserInterface::RunJobInBackground(const wxString& progressText, std::function<void(JobResult&)> work,
                                              std::function<void(UserInterface&, const JobResult&)> done)
{
    wxBusyCursorSuspender idle;
    // StartJob's answer is returned; the work and done callbacks are moved into the job.
    return m_window->StartJob(CMainWindow::kRsaKeyPairJob, progressText, std::move(work), std::move(done));
}

bool CWindowUserInterface::AskAlphanumeric(const wxString& message, const wxString& caption, std::string& text)
{
    wxBusyCursorSuspender idle;
    wxTextEntryDialog prompt(m_parent, message, caption, wxEmptyString, wxOK | wxCANCEL | wxCENTRE);
    // wxFILTER_EMPTY refuses an empty entry, and the include list admits only kKeyTextCharacters,
    // so OK cannot accept other text.
    wxTextValidator validator(wxFILTER_EMPTY | wxFILTER_INCLUDE_CHAR_LIST);
    validator.SetCharIncludes(kKeyTextCharacters);
    prompt.SetTextValidator(validator);
    // On cancel, text is left untouched.
    if (prompt.ShowModal() != wxID_OK)
        return false;
    // The entry is handed back as UTF-8 bytes.
    text = std::string(prompt.GetValue().utf8_str());
    return true;
}

void CWindowUserInterface::ShowStop(const wxString& text)
{
    wxBusyCursorSuspender idle;
    ShowStopBox(m_parent, text);
}
