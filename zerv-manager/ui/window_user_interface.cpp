#include "window_user_interface.h"

#include "about_box.h"
#include "backup_domain_dlg.h"
#include "device_settings_dlg.h"
#include "fido2_settings_dlg.h"
#include "key_generation_dlg.h"
#include "enroll_2fa_key_dlg.h"
#include "main_window.h"
#include "manager_config.h"
#include "manager_app.h"
#include "object_browser_dlg.h"
#include "settings_dlg.h"
#include "message_boxes.h"
#include "object_identity_dlg.h"
#include "request_cert_dlg.h"
#include "two_factor_pin_dlg.h"
#include "sign_file_dlg.h"
#include "verify_file_dlg.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/textdlg.h>
#include <wx/valtext.h>
#include <wx/utils.h>

CWindowUserInterface::CWindowUserInterface(CMainWindow* window, wxWindow* parent)
    : m_window(window), m_parent(parent) {}

void CWindowUserInterface::ShowError(const wxString& text) {
    wxBusyCursorSuspender idle;
    ShowErrorBox(m_parent, text);
}

void CWindowUserInterface::ShowNotice(const wxString& text, const wxString& title) {
    wxBusyCursorSuspender idle;
    ::ShowNotice(m_parent, text, title);
}

bool CWindowUserInterface::Ask(const wxString& text, const wxString& title, bool destructive) {
    wxBusyCursorSuspender idle;
    return AskQuestion(m_parent, text, title, destructive);
}

wxString CWindowUserInterface::ChooseFileToSave(const wxString& message, const wxString& defaultName,
                                                const wxString& filter) {
    wxBusyCursorSuspender idle;
    wxFileDialog chooser(m_parent, message, wxEmptyString, defaultName, filter, wxFD_SAVE | wxFD_OVERWRITE_PROMPT,
                         wxDefaultPosition, wxDefaultSize, "filedlg");
    return chooser.ShowModal() == wxID_OK ? chooser.GetPath() : wxString();
}

wxString CWindowUserInterface::ChooseFileToOpen(const wxString& message, const wxString& filter) {
    wxBusyCursorSuspender idle;
    wxFileDialog chooser(m_parent, message, wxEmptyString, wxEmptyString, filter, wxFD_OPEN, wxDefaultPosition,
                         wxDefaultSize, "filedlg");
    return chooser.ShowModal() == wxID_OK ? chooser.GetPath() : wxString();
}

bool CWindowUserInterface::AskPassword(const wxString& message, const wxString& caption, std::string& password) {
    wxBusyCursorSuspender idle;
    return AskPasswordBox(m_parent, message, caption, password);
}

std::string CWindowUserInterface::AskUserPassword(CommandContext& context) {
    wxBusyCursorSuspender idle;
    // The step verifies the password on the device selected in the drop-down:
    // that must still be the command's.
    if (m_window->GetSelectedSerial() != context.serial) {
        context.deviceGone = true;
        ShowError(_("The selected device is no longer connected."));
        return std::string();
    }
    return m_window->GetUserPassword(m_parent);
}

void CWindowUserInterface::ShowPage(const wxString& html) { m_window->ShowPage(html); }

void CWindowUserInterface::WithDialogParent(wxWindow* dialog, const std::function<void()>& run) {
    // The dialog's own questions and messages belong to the dialog.
    wxWindow* parent = m_parent;
    m_parent = dialog;
    run();
    m_parent = parent;
}

void CWindowUserInterface::EditDeviceSettings(CommandContext& context) {
    wxBusyCursorSuspender idle;
    CZERVSettings dialog(m_parent, kDialogId, _("Device Settings"), wxDefaultPosition, wxSize(400, 300),
                         wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
    dialog.m_context = &context;
    WithDialogParent(&dialog, [&] { dialog.ShowModal(); });
}

void CWindowUserInterface::ManageBackupDomain(CommandContext& context) {
    wxBusyCursorSuspender idle;
    CBackupDomainDlg dialog(m_parent, kDialogId, _("Manage Zerv Backup Domain"), wxDefaultPosition, wxSize(400, 300),
                            wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL, context.serial,
                            m_window->m_config.m_updateServer, m_window->m_config.m_updateServerCA);
    dialog.Centre();
    WithDialogParent(&dialog, [&] { dialog.ShowModal(); });
}

bool CWindowUserInterface::AskProgramSettings(CConfig& config, ProgramSettingsAnswer& answer) {
    wxBusyCursorSuspender idle;
    CSettingsDlg dialog(m_parent, kDialogId, _("Settings"), wxDefaultPosition, wxSize(400, 300),
                        wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
    dialog.SetConfig(&config);
    dialog.SetConfigLogTarget(wxGetApp());
    bool saved = false;
    WithDialogParent(&dialog, [&] { saved = dialog.ShowModal() == wxID_OK; });
    if (saved) {
        answer.library = std::string(dialog.m_libraryPath.utf8_str());
        answer.providerConfigChanged = dialog.m_providerConfigSaved;
    }
    return saved;
}

void CWindowUserInterface::BrowseObjects(CommandContext& context) {
    wxBusyCursorSuspender idle;
    CCryptoUtils utils(wxGetApp());
    CObjectBrowserDlg dialog(m_parent, kDialogId, _("Object browser"), wxDefaultPosition, wxSize(450, 400),
                             wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
    dialog.m_context = &context;
    dialog.m_cryptoUtils = &utils;
    WithDialogParent(&dialog, [&] { dialog.ShowModal(); });
}

void CWindowUserInterface::EditFido2Settings() {
    wxBusyCursorSuspender idle;
    CFIDO2SettingsDlg dialog(m_parent, kDialogId, _("FIDO2 Authenticator"), wxDefaultPosition, wxSize(400, 300),
                             wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
    dialog.Centre();
    WithDialogParent(&dialog, [&] { dialog.ShowModal(); });
}

void CWindowUserInterface::ShowAbout() {
    wxBusyCursorSuspender idle;
    ShowAboutBox(m_parent);
}

bool CWindowUserInterface::OpenInBrowser(const std::string& address) {
    return CMainWindow::OpenDownloadAddress(address);
}

// The sign and verify dialogs have no close box: "&Close" ends them.
constexpr long kFileDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER | wxTAB_TRAVERSAL;

void CWindowUserInterface::SignFiles(CommandContext& context, const std::vector<SigningCertificate>& certificates) {
    wxBusyCursorSuspender idle;
    CSignfileDlg dialog(m_parent, kDialogId, _("Sign file"), wxDefaultPosition, wxSize(600, 300), kFileDialogStyle);
    dialog.m_context = &context;
    dialog.SetCertificates(certificates);
    WithDialogParent(&dialog, [&] { dialog.ShowModal(); });
}

void CWindowUserInterface::VerifyFiles(const wxString& signaturePath) {
    wxBusyCursorSuspender idle;
    CVerifyfileDlg dialog(m_parent, kDialogId, _("Verify file"), wxDefaultPosition, wxSize(600, 300),
                          kFileDialogStyle);
    dialog.m_ui = this;
    if (!signaturePath.empty()) {
        dialog.m_signaturePicker->SetPath(wxFileName(signaturePath).GetFullPath());
        dialog.ApplySignatureFile();
    }
    WithDialogParent(&dialog, [&] { dialog.ShowModal(); });
}

namespace {

constexpr long kKeyDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL;

std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

// What the EC and symmetric dialogs hand back alike.
template <typename Dialog>
void ReadKeyDialog(const Dialog& dialog, KeyRequest& request) {
    request.bits = static_cast<int>(dialog.m_bits);
    request.label = Utf8(dialog.m_labelValue);
    request.id = Utf8(dialog.m_idValue);
    request.isPrivate = dialog.m_private;
    request.extractable = dialog.m_extractable;
}

}  // namespace

bool CWindowUserInterface::AskKeyParameters(KeyRequest& request) {
    wxBusyCursorSuspender idle;
    switch (request.kind) {
    case KeyRequest::Kind::kRsa: {
        CGenerateKeyPairDlg dialog(m_parent, kDialogId, _("Generate RSA Key Pair"), wxDefaultPosition,
                                   wxSize(400, 300), kKeyDialogStyle);
        if (dialog.ShowModal() != wxID_OK) return false;
        request.bits = dialog.m_keySizeSpin->GetValue();
        request.label = Utf8(dialog.m_labelValue);
        request.id = Utf8(dialog.m_idValue);
        request.isPrivate = dialog.m_privateCheck->GetValue();
        request.extractable = dialog.m_extractableCheck->GetValue();
        return true;
    }
    case KeyRequest::Kind::kEc: {
        CGenerateECKeyPairDlg dialog(m_parent, kDialogId, _("Generate EC Key Pair"), wxDefaultPosition,
                                     wxSize(400, 300), kKeyDialogStyle);
        if (dialog.ShowModal() != wxID_OK) return false;
        request.family = dialog.m_curveIndex;
        ReadKeyDialog(dialog, request);
        return true;
    }
    case KeyRequest::Kind::kSymmetric: {
        CGenerateSymmetricKeyDlg dialog(m_parent, kDialogId, _("Generate Symmetric Key"), wxDefaultPosition,
                                        wxSize(400, 300), kKeyDialogStyle);
        if (dialog.ShowModal() != wxID_OK) return false;
        ReadKeyDialog(dialog, request);
        return true;
    }
    }
    return false;
}

bool CWindowUserInterface::RunJobInBackground(const wxString& progressText, std::function<void(JobResult&)> work,
                                              std::function<void(UserInterface&, const JobResult&)> done) {
    wxBusyCursorSuspender idle;
    return m_window->StartJob(CMainWindow::kRsaKeyPairJob, progressText, std::move(work), std::move(done));
}

bool CWindowUserInterface::AskOtpEnrolment(OtpEnrolment& answer) {
    wxBusyCursorSuspender idle;
    CEnroll2FAKeyDlg dialog(m_parent, kDialogId, _("Enroll 2FA Key"), wxDefaultPosition, wxSize(400, 300),
                            wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
    if (dialog.ShowModal() != wxID_OK) return false;
    answer.secret = std::string(dialog.m_keyValue.utf8_str());
    answer.id = std::string(dialog.m_idValue.utf8_str());
    answer.privateKey = dialog.m_privateCheck->GetValue();
    return true;
}

void CWindowUserInterface::ShowOneTimeCodes(CommandContext& context) {
    wxBusyCursorSuspender idle;
    C2FAPINDlg dialog(m_parent, context, kDialogId, _("Generate 2FA PIN"), wxDefaultPosition, wxSize(400, 300),
                      wxCAPTION | wxCLOSE_BOX | wxTAB_TRAVERSAL);
    if (dialog.Ready()) dialog.ShowModal();
}

bool CWindowUserInterface::AskCertificateDetails(CertificateDetails& details) {
    wxBusyCursorSuspender idle;
    CRequestCertDlg dialog(m_parent, kDialogId,
                           details.keyUsage ? _("Certificate details") : _("Request Zerv Daemon Certificate"),
                           wxDefaultPosition, wxSize(400, 300), kKeyDialogStyle);
    if (details.keyUsage) {
        dialog.SetHeader(_("Please provide the details for the certificate request."));
        dialog.m_emailNote->SetLabel(wxEmptyString);
    } else {
        dialog.HideKeyUsage();
    }
    if (dialog.ShowModal() != wxID_OK) return false;
    details.fields = dialog.Fields();
    details.usage = details.keyUsage ? dialog.GetKeyUsage() : 0;
    return true;
}

bool CWindowUserInterface::AskObjectIdentity(const wxString& header, std::string& label, std::string& id) {
    wxBusyCursorSuspender idle;
    CObjectIdentityDlg dialog(m_parent, kDialogId, _("Object Identity"), wxDefaultPosition, wxSize(400, 300),
                              kKeyDialogStyle);
    if (!header.empty()) dialog.SetHeader(header);
    if (dialog.ShowModal() != wxID_OK) return false;
    label = Utf8(dialog.m_labelValue);
    id = Utf8(dialog.m_idValue);
    return true;
}

bool CWindowUserInterface::AskAlphanumeric(const wxString& message, const wxString& caption, std::string& text) {
    wxBusyCursorSuspender idle;
    wxTextEntryDialog prompt(m_parent, message, caption, wxEmptyString, wxOK | wxCANCEL | wxCENTRE);
    wxTextValidator validator(wxFILTER_EMPTY | wxFILTER_INCLUDE_CHAR_LIST);
    validator.SetCharIncludes(kKeyTextCharacters);
    prompt.SetTextValidator(validator);
    if (prompt.ShowModal() != wxID_OK) return false;
    text = Utf8(prompt.GetValue());
    return true;
}

void CWindowUserInterface::ShowStop(const wxString& text) {
    wxBusyCursorSuspender idle;
    ShowStopBox(m_parent, text);
}

bool CWindowUserInterface::RunFirmwareUpdate(const std::string& serial) {
    wxBusyCursorSuspender idle;
    return m_window->StartFirmwareUpdate(serial);
}
