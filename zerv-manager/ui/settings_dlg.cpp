/*
 * Edits the program's external PKCS#11 library and update check, held in CConfig, and the
 * provider's network settings, held in the file CLibConfig loads. CreateControls loads the
 * provider file itself and fills the network fields. The opener then calls SetConfig and
 * SetConfigLogTarget before ShowModal. Test Connection and Save both start with ReadNetworkFields.
 * Save test-loads a newly chosen library and writes the provider file only when its network values
 * changed, asking first if the old file is unusable. It then changes CConfig and closes.
 * CProgramSettingsWindow returns the library path and whether the provider file was written.
 */
#include "settings_dlg.h"

#include "dialog_grid.h"
#include "dialog_pattern.h"
#include "file_reader.h"
#include "lib_config.h"
#include "manager_app.h"
#include "manager_config.h"
#include "manager_log.h"
#include "message_boxes.h"
#include "program_settings_command.h"
#include "provider_loader.h"
#include "window_ids.h"
#include "window_user_interface.h"

#include <wx/filedlg.h>
#include <wx/sizer.h>
#include <wx/utils.h>
#include <wx/valtext.h>

wxIMPLEMENT_DYNAMIC_CLASS(CSettingsDlg, wxDialog);

wxBEGIN_EVENT_TABLE(CSettingsDlg, wxDialog)
    EVT_CHECKBOX(ID_USE_EXTERNAL_LIB_CHECK, CSettingsDlg::OnUseExternalLibCheckClick)
    EVT_BUTTON(ID_BROWSE_BUTTON, CSettingsDlg::OnBrowseButtonClick)
    EVT_CHECKBOX(ID_NETWORK_CHECK, CSettingsDlg::OnNetworkCheckClick)
    EVT_BUTTON(ID_TEST_CONNECTION_BUTTON, CSettingsDlg::OnTestConnectionButtonClick)
    EVT_BUTTON(wxID_OK, CSettingsDlg::OnSaveButtonClick)
wxEND_EVENT_TABLE()

namespace {
std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

// A group's title across the grid, in bold.
void AddGroupTitle(CDialogGrid& grid, const wxString& title)
{
    wxStaticText* text = grid.AddText(title);
    text->SetFont(text->GetFont().Bold());
}

}  // namespace

CSettingsDlg::CSettingsDlg() { Init(); }

CSettingsDlg::CSettingsDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                           const wxSize& size, long style)
{
    Init();
    Create(parent, id, caption, pos, size, style);
}

bool CSettingsDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                          const wxSize& size, long style)
{
    // Set before the window exists, so Validate and the data transfers also reach the children's
    // children.
    SetExtraStyle(wxWS_EX_VALIDATE_RECURSIVELY);
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CSettingsDlg::Init()
{
    m_useExternalLibCheck = nullptr;
    m_libraryPathText = nullptr;
    m_browseButton = nullptr;
    m_updateCheck = nullptr;
    m_networkCheck = nullptr;
    m_daemonAddressText = nullptr;
    m_daemonPortText = nullptr;
    m_caFilePicker = nullptr;
    m_testConnectionButton = nullptr;
    m_providerConfigPath = nullptr;
    m_providerConfigNote = nullptr;
    // m_config stays null until SetConfig, and m_configLog until the opener sets a log target.
    m_config = nullptr;
    m_configLog = nullptr;
}

void CSettingsDlg::CreateControls()
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    CDialogGrid grid(this, top);

    AddGroupTitle(grid, _("Zerv Manager Configuration"));
    m_useExternalLibCheck = new wxCheckBox(this, ID_USE_EXTERNAL_LIB_CHECK, wxEmptyString);
    grid.AddRow(_("Use external PKCS#11 Library"), m_useExternalLibCheck, false);
    // The path may be empty; Save clears it whenever the external library box is unticked.
    m_libraryPathText = new wxTextCtrl(this, ID_LIBRARY_PATH, wxEmptyString, wxDefaultPosition, wxSize(200, -1), 0,
                                       wxTextValidator(wxFILTER_NONE, &m_libraryPath));
    m_browseButton = new wxButton(this, ID_BROWSE_BUTTON, _("Browse"));
    wxBoxSizer* library = new wxBoxSizer(wxHORIZONTAL);
    library->Add(m_libraryPathText, wxSizerFlags(1).CenterVertical());
    library->Add(m_browseButton, wxSizerFlags().CenterVertical().Border(wxLEFT));
    grid.AddRow(_("PKCS#11 Shared library"), library);
    m_updateCheck = new wxCheckBox(this, ID_UPDATE_CHECK, wxEmptyString);
    grid.AddRow(_("Check for updates"), m_updateCheck, false);

    AddGroupTitle(grid, _("Zerv Device Library Configuration"));
    // The network fields come from the provider's configuration file. The
    // opener has not set the log target yet: a file that cannot be used is
    // logged through the dialog, and shown here; it stays as it is until a
    // save the user agrees to.
    CLibConfig libConfig(ConfigLog());
    libConfig.Load();
    // The file in force, as the provider finds it: the one a save changes.
    const wxString path(libConfig.m_path.c_str(), wxConvFile);
    m_providerConfigPath =
        new wxStaticText(this, wxID_ANY, libConfig.Exists() ? path : wxString::Format(_("%s (made when saved)"), path));
    grid.AddRow(_("Configuration file"), m_providerConfigPath);
    // m_overridden names another file that the provider now reads instead of path.
    if (!libConfig.m_overridden.empty())
        grid.AddText(wxString::Format(_("%s is in force now, but you may not replace it: saving writes %s, which "
                                        "then takes precedence over it."),
                                      wxString(libConfig.m_overridden.c_str(), wxConvFile), path),
                     360);
    // One line for each item the loaded file has that the provider does not use.
    for (const std::string& notUsed : libConfig.m_notUsed)
        grid.AddText(wxString::Format(_("Not used by the provider: %s"), wxString(notUsed.c_str(), wxConvFile)), 360);
    // An unusable file gets a red note; m_providerConfigNote stays null otherwise.
    if (!libConfig.Unusable().empty()) {
        m_providerConfigNote = grid.AddText(
            wxString::Format(_("The provider configuration %s cannot be used (%s). It is left as it is; saving "
                               "network settings replaces it and keeps the old file as a copy."),
                             path, wxString::FromUTF8(libConfig.Unusable())),
            360);
        m_providerConfigNote->SetForegroundColour(*wxRED);
    }
    m_networkCheck = new wxCheckBox(this, ID_NETWORK_CHECK, wxEmptyString);
    grid.AddRow(_("Connect to networked Zerv"), m_networkCheck, false);
    m_daemonAddressText = new wxTextCtrl(this, ID_DAEMON_ADDRESS, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                         wxTextValidator(wxFILTER_EMPTY, &m_daemonAddress));
    grid.AddRow(_("Zerv Daemon Address"), m_daemonAddressText);
    m_daemonPortText = new wxTextCtrl(this, ID_DAEMON_PORT, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                      wxTextValidator(wxFILTER_EMPTY | wxFILTER_DIGITS, &m_daemonPort));
    // Five digits still allow 99999; ReadNetworkFields refuses anything above 65535.
    m_daemonPortText->SetMaxLength(5);
    grid.AddRow(_("Zerv Daemon Port"), m_daemonPortText);
    m_caFilePicker =
        new wxFilePickerCtrl(this, ID_CA_FILE, wxEmptyString, wxEmptyString, wxFileSelectorDefaultWildcardStr,
                             wxDefaultPosition, wxDefaultSize, wxFLP_USE_TEXTCTRL | wxFLP_OPEN | wxFLP_FILE_MUST_EXIST);
    grid.AddRow(_("CA PEM File"), m_caFilePicker);
    m_testConnectionButton = new wxButton(this, ID_TEST_CONNECTION_BUTTON, _("Test Connection"));
    grid.AddRow(wxEmptyString, m_testConnectionButton, false);

    AddOkCancelButtons(this, top, _("&Save"));

    // The members are set before the dialog opens, when the validators copy them into the fields.
    // A port of 0 or less leaves the port field empty.
    m_daemonAddress = wxString::FromUTF8(libConfig.m_address);
    if (libConfig.m_port > 0)
        m_daemonPort = wxString::Format("%d", int(libConfig.m_port));
    m_caFilePicker->SetPath(wxString::FromUTF8(libConfig.m_caBundle));
    // The network box starts ticked only when the file holds an address.
    m_networkCheck->SetValue(!m_daemonAddress.empty());
    EnableNetworkControls(m_networkCheck->GetValue());
    // Off until SetConfig turns the library controls on for a configured library.
    EnableLibraryControls(false);
}

void CSettingsDlg::SetConfig(CConfig* config)
{
    m_config = config;
    // Needs CreateControls to have run; the path reaches its field through the validator when the
    // dialog opens.
    m_libraryPath = wxString::FromUTF8(config->m_pkcs11Lib);
    m_useExternalLibCheck->SetValue(!m_libraryPath.empty());
    EnableLibraryControls(!m_libraryPath.empty());
    m_updateCheck->SetValue(config->m_updateCheck);
}

void CSettingsDlg::EnableNetworkControls(bool on)
{
    m_daemonAddressText->Enable(on);
    m_daemonPortText->Enable(on);
    m_testConnectionButton->Enable(on);
    m_caFilePicker->Enable(on);
}

void CSettingsDlg::EnableLibraryControls(bool on)
{
    m_libraryPathText->Enable(on);
    m_browseButton->Enable(on);
}

void CSettingsDlg::OnUseExternalLibCheckClick(wxCommandEvent&)
{
    EnableLibraryControls(m_useExternalLibCheck->GetValue());
}

void CSettingsDlg::OnNetworkCheckClick(wxCommandEvent&) { EnableNetworkControls(m_networkCheck->GetValue()); }

void CSettingsDlg::OnBrowseButtonClick(wxCommandEvent&)
{
    wxFileDialog chooser(this, _("Select the shared library"), wxEmptyString, wxEmptyString,
                         _("Shared libraries (*.so)|*.so;*.so.*"), wxFD_OPEN | wxFD_FILE_MUST_EXIST, wxDefaultPosition,
                         wxDefaultSize, "filedlg");
    if (chooser.ShowModal() == wxID_OK)
        m_libraryPathText->SetValue(chooser.GetPath());
}

// Transfers the fields and reads the port. port is -1 when networking is off. With networking on,
// "70000" converts but is above 65535, and "0" is below 1, so both are refused with the focus put
// on the port.
bool CSettingsDlg::ReadNetworkFields(int32_t& port)
{
    // The validators skip the disabled network fields.
    if (!Validate() || !TransferDataFromWindow())
        return false;
    port = -1;
    if (!m_networkCheck->GetValue())
        return true;
    unsigned long value = 0;
    if (!m_daemonPort.ToULong(&value, 10) || value < 1 || value > 65535) {
        ShowErrorBox(this, _("The daemon port must be a number from 1 to 65535."));
        m_daemonPortText->SetFocus();
        return false;
    }
    port = static_cast<int32_t>(value);
    return true;
}

void CSettingsDlg::OnTestConnectionButtonClick(wxCommandEvent&)
{
    int32_t port = -1;
    if (!ReadNetworkFields(port))
        return;
    // The CA path comes straight from the picker; no validator covers it.
    wxString ca = m_caFilePicker->GetPath();
    // An empty CA path only moves the focus to the picker, with no message.
    if (ca.empty()) {
        m_caFilePicker->SetFocus();
        return;
    }
    // The TLS library reads the bundle by its name: what is no regular file
    // (a FIFO would block the window) is refused first.
    std::string reason;
    // Only a refusal stops here; any other result goes on to the connection attempt.
    if (CheckRegularFile(std::string(ca.fn_str()), kMaxCaBundleSize, reason) == ReadResult::kRefused) {
        ShowErrorBox(this, wxString::Format(_("TLS Connection failed: %s"), wxString(reason.c_str(), wxConvFile)));
        return;
    }
    bool connected;
    {
        // The busy cursor covers only the blocking test and ends before any message box opens.
        wxBusyCursor busy;
        connected = TestTlsConnection(Utf8(m_daemonAddress), port, std::string(ca.fn_str()), kConnectionTimeoutMs, this,
                                      reason);
    }
    if (connected) {
        ShowNotice(this, _("TLS Connection succeeded."), _("Success"));
        return;
    }
    // The client's lines may end with the line breaks of mbed TLS's texts.
    wxString text = wxString::FromUTF8(reason);
    // Trailing line breaks are removed, so the full stop the format adds follows the text
    // directly.
    text.Trim();
    ShowErrorBox(this, wxString::Format(_("TLS Connection failed: %s."), text));
}

void CSettingsDlg::OnSaveButtonClick(wxCommandEvent&)
{
    int32_t port = -1;
    if (!ReadNetworkFields(port))
        return;

    // 1. A library other than the configured one must load before it is accepted.
    const bool external = m_useExternalLibCheck->GetValue();
    if (!external)
        m_libraryPath.clear();
    std::string library = Utf8(m_libraryPath);
    // A library equal to the configured one is not test-loaded again.
    if (external && library != m_config->m_pkcs11Lib) {
        wxBusyCursor busy;
        std::string why;
        if (iTestLoadLib(library.c_str(), &why) != kLoadOk) {
            ShowErrorBox(this, LoadFailureMessage(why));
            return;
        }
    }

    // 2. The provider's file is written only when its network values change,
    // so every other key and the USB identity stay as they are.
    CLibConfig libConfig(ConfigLog());
    libConfig.Load();
    bool changed = false;
    if (m_networkCheck->GetValue()) {
        std::string address = Utf8(m_daemonAddress), ca(m_caFilePicker->GetPath().fn_str());
        // With address, port and CA the same as in the file, changed stays false and the file is
        // not written.
        changed = address != libConfig.m_address || port != libConfig.m_port || ca != libConfig.m_caBundle;
        libConfig.m_address = address;
        libConfig.m_port = port;
        libConfig.m_caBundle = ca;
    } else {
        // Turning networking off clears only the address; the port and CA bundle stay in the file.
        // Nothing is written if there was no address.
        changed = !libConfig.m_address.empty();
        libConfig.m_address.clear();
    }
    if (changed && !libConfig.Unusable().empty()) {
        if (!AskQuestion(this,
                         wxString::Format(_("The provider configuration %s cannot be used (%s). Replace it with "
                                            "these settings? The old file is kept as a copy."),
                                          wxString(libConfig.m_path.c_str(), wxConvFile),
                                          wxString::FromUTF8(libConfig.Unusable())),
                         _("Replace provider configuration"), true))
            return;
        // Only after the user agreed may Save replace the unusable file.
        libConfig.m_replaceUnusable = true;
    }
    if (changed && !libConfig.Save()) {
        ShowErrorBox(this, _("Failed to save library config.") + "\n" + wxString::FromUTF8(libConfig.m_failure));
        return;
    }
    // m_movedAside is non-empty when Save kept the unusable file under another name.
    if (!libConfig.m_movedAside.empty())
        ShowNotice(this, wxString::Format(_("The unusable file %s was kept as %s."),
                                          wxString(libConfig.m_path.c_str(), wxConvFile),
                                          wxString(libConfig.m_movedAside.c_str(), wxConvFile)));
    // Read by the window after wxID_OK to report whether the provider file changed.
    m_providerConfigSaved = changed;

    // 3. The program's settings change only once nothing can fail any more.
    if (m_updateCheck->GetValue() != m_config->m_updateCheck) {
        m_config->m_updateCheck = m_updateCheck->GetValue();
        m_config->m_dirty = true;
    }
    EndModal(wxID_OK);
}

// Until the opener sets a log target, the dialog logs for itself. CreateControls runs in the
// constructor, before any target can be set, so its load always logs here.
ostra::ILogTarget* CSettingsDlg::ConfigLog() { return m_configLog ? m_configLog : this; }

// Keeps the last text and passes every line on to LogLibraryText.
void CSettingsDlg::log(int level, const std::string& text)
{
    m_lastMessage = text;
    LogLibraryText(level, text);
}

namespace {

class CProgramSettingsWindow : public ProgramSettingsDialog, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    // Gives the dialog the program's settings and the app as log target before showing it; answer
    // is filled only when the user saved.
    bool AskProgramSettings(CConfig& config, ProgramSettingsAnswer& answer) override
    {
        wxBusyCursorSuspender idle;
        CSettingsDlg dialog(m_ui.Parent(), kDialogId, _("Settings"), wxDefaultPosition, wxSize(400, 300),
                            wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
        dialog.SetConfig(&config);
        dialog.SetConfigLogTarget(wxGetApp());
        bool saved = false;
        m_ui.WithDialogParent(&dialog, [&] { saved = dialog.ShowModal() == wxID_OK; });
        if (saved) {
            // Empty when the external library box was unticked, since Save cleared the path.
            answer.library = std::string(dialog.m_libraryPath.utf8_str());
            answer.providerConfigChanged = dialog.m_providerConfigSaved;
        }
        return saved;
    }
};

}  // namespace

void ProvideProgramSettingsDialog(CWindowUserInterface& ui)
{
    ui.Install<ProgramSettingsDialog, CProgramSettingsWindow>();
}
