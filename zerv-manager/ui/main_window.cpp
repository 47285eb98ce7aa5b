#include "main_window.h"

#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include <algorithm>

const char* const kProgramVersion = "3.2";

wxDllType CMainWindow::s_library = nullptr;

void CUserPinCache::Wipe() {
    std::fill(m_password.begin(), m_password.end(), '\0');
    m_password.clear();
}

wxIMPLEMENT_CLASS(CMainWindow, wxFrame);

// clang-format off
wxBEGIN_EVENT_TABLE(CMainWindow, wxFrame)
    EVT_BUTTON(ID_LOGO_BUTTON, CMainWindow::OnLogoButtonClick)
    EVT_CHOICE(ID_DEVICE_CHOICE, CMainWindow::OnDeviceChoiceSelected)
    EVT_BUTTON(ID_REFRESH_BUTTON, CMainWindow::OnRefreshClick)
    EVT_BUTTON(ID_SETTINGS_BUTTON, CMainWindow::OnDeviceSettingsClick)
    EVT_BUTTON(ID_2FA_BUTTON, CMainWindow::On2FAButtonClick)
    EVT_MENU(ID_CHECK_UPDATES_MI, CMainWindow::OnCheckUpdatesMiClick)
    EVT_MENU(wxID_ABOUT, CMainWindow::OnAboutMiClick)
    EVT_MENU(wxID_PREFERENCES, CMainWindow::OnPreferencesClick)
    EVT_MENU(ID_FIDO2_SETTINGS_MI, CMainWindow::OnFIDO2SettingsMiClick)
    EVT_MENU(ID_ENROLL_2FA_MI, CMainWindow::OnEnroll2FAMiClick)
    EVT_MENU(ID_VERIFY_FILES_MI, CMainWindow::OnVerifyFilesMiClick)
    EVT_MENU(ID_SIGN_FILES_MI, CMainWindow::OnSignFilesMiClick)
    EVT_MENU(ID_GENERATE_EC_KEY_PAIR_MI, CMainWindow::OnGenerateECKeyPairMiClick)
    EVT_MENU(ID_GENERATE_RSA_KEY_PAIR_MI, CMainWindow::OnGenerateKeyPairMiClick)
    EVT_MENU(ID_GENERATE_SYMMETRIC_KEY_MI, CMainWindow::OnGenerateSymmetricKeyMiClick)
    EVT_MENU(ID_GENERATE_CSR_MI, CMainWindow::OnGenerateCsrMiClick)
    EVT_MENU(ID_REQUEST_CERT_MI, CMainWindow::OnRequestCertMiClick)
    EVT_MENU(ID_IMPORT_CERT_MI, CMainWindow::OnImportCertMiClick)
    EVT_MENU(ID_IMPORT_PRIVATE_KEY_MI, CMainWindow::OnImportPrivateKeyClick)
    EVT_MENU(ID_BROWSE_OBJECTS_MI, CMainWindow::OnBrowseObjectsMiClick)
    EVT_MENU(ID_READ_LOGS_MI, CMainWindow::OnReadLogsMiClick)
    EVT_MENU(ID_BACKUP_MI, CMainWindow::OnBackupMiClick)
    EVT_MENU(ID_RESTORE_MI, CMainWindow::OnRestoreMiClick)
    EVT_MENU(ID_BACKUP_DOMAIN_MI, CMainWindow::OnBackupDomainMiClick)
wxEND_EVENT_TABLE()
// clang-format on

CMainWindow::CMainWindow(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                         const wxSize& size, long style) {
    Create(parent, id, title, pos, size, style, "frame");
    CreateControls();
    GetSizer()->SetSizeHints(this);
    Centre();
    SetSize(wxSize(GetSize().GetWidth(), 500));
    Centre();
    Raise();
}

CMainWindow::~CMainWindow() = default;

wxBitmap CMainWindow::GetBitmapResource(const wxString& name) {
    wxString path = ResourcesDirectory() + wxFILE_SEP_PATH + name;
    wxBitmap bitmap;
    if (wxFileExists(path)) bitmap.LoadFile(path, wxBITMAP_TYPE_PNG);
    return bitmap;
}

void CMainWindow::CreateControls() {
    // 1. Menus: "&Help" first, then "Tools".
    wxMenuBar* bar = new wxMenuBar;
    wxMenu* help = new wxMenu;
    help->Append(ID_CHECK_UPDATES_MI, _("Check for &Updates..."));
    help->Append(wxID_ABOUT, _("About"));
    bar->Append(help, _("&Help"));
    m_toolsMenu = new wxMenu;
    m_toolsMenu->Append(wxID_PREFERENCES, _("&Preferences..."));
    m_toolsMenu->Append(ID_FIDO2_SETTINGS_MI, _("FIDO2 Settings..."));
    m_toolsMenu->Append(ID_ENROLL_2FA_MI, _("Enroll 2FA ..."));
    m_toolsMenu->AppendSeparator();
    m_toolsMenu->Append(ID_VERIFY_FILES_MI, _("Verify files..."));
    m_toolsMenu->Append(ID_SIGN_FILES_MI, _("Sign files..."));
    m_toolsMenu->Append(ID_GENERATE_EC_KEY_PAIR_MI, _("Generate EC Key Pair..."));
    m_toolsMenu->Append(ID_GENERATE_RSA_KEY_PAIR_MI, _("Generate RSA Key Pair..."));
    m_toolsMenu->Append(ID_GENERATE_SYMMETRIC_KEY_MI, _("Generate Symmetric Key..."));
    m_toolsMenu->Append(ID_GENERATE_CSR_MI, _("Generate Certificate Signing Request (CSR)..."));
    m_toolsMenu->Append(ID_REQUEST_CERT_MI, _("Request Zerv Daemon certificate..."));
    m_toolsMenu->Append(ID_IMPORT_CERT_MI, _("Import X509 Certificate..."));
    m_toolsMenu->Append(ID_IMPORT_PRIVATE_KEY_MI, _("Import a private key..."));
    m_toolsMenu->Append(ID_BROWSE_OBJECTS_MI, _("Browse objects..."));
    m_toolsMenu->AppendSeparator();
    m_toolsMenu->Append(ID_READ_LOGS_MI, _("Retrieve device logs..."));
    m_toolsMenu->Append(ID_BACKUP_MI, _("Backup device..."));
    m_toolsMenu->Append(ID_RESTORE_MI, _("Restore device..."));
    m_toolsMenu->Append(ID_BACKUP_DOMAIN_MI, _("Manage Backup domain..."));
    bar->Append(m_toolsMenu, _("Tools"));
    SetMenuBar(bar);

    // 2. Controls: the button row above the information page.
    wxBoxSizer* frameSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(frameSizer);
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    frameSizer->Add(row, 0, wxEXPAND | wxALL, 5);

    wxBitmapButton* logo = new wxBitmapButton(this, ID_LOGO_BUTTON, GetBitmapResource("logo.png"),
                                              wxDefaultPosition, wxDefaultSize, wxBU_AUTODRAW);
    row->Add(logo, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_deviceChoice = new wxChoice(this, ID_DEVICE_CHOICE, wxDefaultPosition, wxSize(200, -1));
    row->Add(m_deviceChoice, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_refreshButton = new wxBitmapButton(this, ID_REFRESH_BUTTON, GetBitmapResource("sync.png"),
                                         wxDefaultPosition, wxSize(50, 50), wxBU_AUTODRAW);
    m_refreshButton->SetToolTip(_("Refresh device list"));
    row->Add(m_refreshButton, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_settingsButton = new wxBitmapButton(this, ID_SETTINGS_BUTTON, GetBitmapResource("cogs.png"),
                                          wxDefaultPosition, wxSize(50, 50), wxBU_AUTODRAW);
    m_settingsButton->SetToolTip(_("Device settings"));
    row->Add(m_settingsButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_twoFactorButton = new wxButton(this, ID_2FA_BUTTON, _("2FA"));
    row->Add(m_twoFactorButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    m_infoPage = new wxHtmlWindow(this, ID_HTML_WINDOW, wxDefaultPosition, wxSize(200, 150),
                                  wxHW_SCROLLBAR_AUTO | wxSUNKEN_BORDER | wxHSCROLL | wxVSCROLL, "htmlWindow");
    frameSizer->Add(m_infoPage, 1, wxEXPAND | wxALL, 5);

    // 3. The icon, 4. the Settings label, 5. the version in the title.
    wxBitmap icon = GetBitmapResource("hsmtool.png");
    if (icon.IsOk()) {
        wxIcon frameIcon;
        frameIcon.CopyFromBitmap(icon);
        SetIcon(frameIcon);
    }
    m_toolsMenu->SetLabel(wxID_PREFERENCES, _("&Settings..."));
    SetTitle(GetTitle() + " V" + kProgramVersion);

    // 6. Thread and file events.
    Bind(wxEVT_THREAD, &CMainWindow::OnUpdateEvent, this, ID_UPDATE_EVENT);
    Bind(wxEVT_THREAD, &CMainWindow::OnWorkerEvent, this, ID_WORKER_EVENT);
    Bind(wxEVT_BUTTON, &CMainWindow::OnFileEvent, this, ID_FILE_EVENT);

    // 7. Settings and provider.
    m_config.LoadConfig();
    int loaded = LoadProvider();

    // 8. The weekly version check runs on a worker thread when one is due and
    // the provider loaded; it comes with the background jobs and until then
    // nothing starts and the time of the last check stays.
    (void)loaded;

    // 9., 10.
    m_config.SaveConfig();
    DoDeviceRefresh();
}

int CMainWindow::LoadProvider() {
    wxDllType library = nullptr;
    int result = m_config.m_pkcs11Lib.empty()
                     ? iLoadDefaultLib(&library)
                     : iLoadLib(&library, &pFunctionList, m_config.m_pkcs11Lib.c_str());
    if (result == kLoadOk) {
        // A new window (as in tests) replaces the library of the last one.
        vUnloadLib(s_library);
        s_library = library;
    } else {
        wxLogMessage("Failed to load shared library");
    }
    return result;
}

void CMainWindow::ShowPage(const wxString& html) {
    m_pageText = html;
    m_infoPage->SetPage(html);
}

bool CMainWindow::VendorCheck() {
    if (vendorFunctions.count != 0) return true;
    wxMessageBox(_("Function not available - not an Ostrane device."), _("Error"), wxOK | wxICON_EXCLAMATION, this);
    return false;
}

void CMainWindow::OnDeviceChoiceSelected(wxCommandEvent&) {
    // Nothing: the next command uses the new selection.
}

void CMainWindow::OnRefreshClick(wxCommandEvent&) { DoDeviceRefresh(); }

// The commands below are bound now; each is built with its own dialogs and
// device work.
void CMainWindow::OnLogoButtonClick(wxCommandEvent&) {}
void CMainWindow::On2FAButtonClick(wxCommandEvent&) {}
void CMainWindow::OnCheckUpdatesMiClick(wxCommandEvent&) {}
void CMainWindow::OnAboutMiClick(wxCommandEvent&) {}
void CMainWindow::OnPreferencesClick(wxCommandEvent&) {}
void CMainWindow::OnFIDO2SettingsMiClick(wxCommandEvent&) {}
void CMainWindow::OnEnroll2FAMiClick(wxCommandEvent&) {}
void CMainWindow::OnVerifyFilesMiClick(wxCommandEvent&) {}
void CMainWindow::OnSignFilesMiClick(wxCommandEvent&) {}
void CMainWindow::OnGenerateECKeyPairMiClick(wxCommandEvent&) {}
void CMainWindow::OnGenerateKeyPairMiClick(wxCommandEvent&) {}
void CMainWindow::OnGenerateSymmetricKeyMiClick(wxCommandEvent&) {}
void CMainWindow::OnGenerateCsrMiClick(wxCommandEvent&) {}
void CMainWindow::OnRequestCertMiClick(wxCommandEvent&) {}
void CMainWindow::OnImportCertMiClick(wxCommandEvent&) {}
void CMainWindow::OnImportPrivateKeyClick(wxCommandEvent&) {}
void CMainWindow::OnBrowseObjectsMiClick(wxCommandEvent&) {}
void CMainWindow::OnBackupDomainMiClick(wxCommandEvent&) {}
void CMainWindow::OnUpdateEvent(wxThreadEvent&) {}
void CMainWindow::OnWorkerEvent(wxThreadEvent&) {}
void CMainWindow::OnFileEvent(wxCommandEvent&) {}
