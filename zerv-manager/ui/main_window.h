#pragma once
// The program's one top-level window: the device row, the information page,
// the menus and every command's handler.

#include "manager_config.h"
#include "provider_loader.h"

#include <wx/bmpbuttn.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/html/htmlwin.h>
#include <wx/progdlg.h>

#include <string>
#include <vector>

enum MainWindowId {
    ID_MAINWINDOW = 10000,
    ID_REFRESH_BUTTON = 10001,
    ID_DEVICE_CHOICE = 10002,
    ID_HTML_WINDOW = 10003,
    ID_SETTINGS_BUTTON = 10004,
    ID_2FA_BUTTON = 10005,
    ID_LOGO_BUTTON = 10006,
    ID_VERIFY_FILES_MI = 10007,
    ID_CHECK_UPDATES_MI = 10010,
    ID_GENERATE_RSA_KEY_PAIR_MI = 10014,
    ID_REQUEST_CERT_MI = 10015,
    ID_BACKUP_MI = 10016,
    ID_RESTORE_MI = 10017,
    ID_IMPORT_CERT_MI = 10019,
    ID_GENERATE_CSR_MI = 10020,
    ID_IMPORT_PRIVATE_KEY_MI = 10021,
    ID_READ_LOGS_MI = 10022,
    ID_BROWSE_OBJECTS_MI = 10023,
    ID_GENERATE_EC_KEY_PAIR_MI = 10024,
    ID_ENROLL_2FA_MI = 10025,
    ID_FIDO2_SETTINGS_MI = 10026,
    ID_BACKUP_DOMAIN_MI = 10027,
    ID_SIGN_FILES_MI = 10028,
    ID_GENERATE_SYMMETRIC_KEY_MI = 10029,
    ID_UPDATE_EVENT = 6000,
    ID_WORKER_EVENT = 6001,
    ID_FILE_EVENT = 6002,
};

extern const char* const kProgramVersion;  // "3.2"

// The user password of one device, in memory only. The password is not empty
// only after a login with it succeeded on the device with that serial number.
class CUserPinCache {
public:
    ~CUserPinCache() { Wipe(); }
    // Zeroes and empties the password; the serial number stays.
    void Wipe();

    std::string m_password;  // UTF-8
    std::string m_serial;    // UTF-8, as the device list shows it
};

class CMainWindow : public wxFrame {
    wxDECLARE_CLASS(CMainWindow);
    wxDECLARE_EVENT_TABLE();

public:
    CMainWindow(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                const wxSize& size, long style);
    ~CMainWindow() override;

    void CreateControls();
    wxBitmap GetBitmapResource(const wxString& name);

    // Rebuilds the device list and the information page from the provider.
    void DoDeviceRefresh();

    // Services for the commands and dialogs.
    CK_SLOT_ID GetSelectedSlot();
    std::string GetUserPassword(wxWindow* parent);
    bool CheckDeviceInitialized();

    // Every command that logged in with the password from GetUserPassword
    // passes the result here: a password the device refuses
    // (CKR_PIN_INCORRECT) is wiped at once, so it is never sent again and
    // cannot walk the device into lock-out.
    void CheckPasswordResult(CK_RV rv);

    // The command steps that every handler shares; each false return has
    // shown its message and ends the command.
    bool VendorCheck();
    bool DeviceCheck();  // a device is listed
    bool FirmwareGate();  // the selected device's firmware can back up and restore
    // A copy of the selected device's token information.
    CK_TOKEN_INFO SelectedTokenInfo();

    // The loaded provider's handle (unloaded when the program ends).
    static wxDllType s_library;

    wxChoice* m_deviceChoice = nullptr;
    wxBitmapButton* m_refreshButton = nullptr;
    wxBitmapButton* m_settingsButton = nullptr;
    wxButton* m_twoFactorButton = nullptr;
    wxHtmlWindow* m_infoPage = nullptr;
    wxMenu* m_toolsMenu = nullptr;
    std::vector<CK_TOKEN_INFO> m_tokenInfos;
    std::vector<CK_SLOT_ID> m_slotIds;
    wxProgressDialog* m_progressDialog = nullptr;
    CUserPinCache m_pinCache;
    CConfig m_config;

    // The HTML fragment last shown on the information page.
    const wxString& PageText() const { return m_pageText; }

private:
    void ShowPage(const wxString& html);
    int LoadProvider();

    void OnLogoButtonClick(wxCommandEvent& event);
    void OnDeviceChoiceSelected(wxCommandEvent& event);
    void OnRefreshClick(wxCommandEvent& event);
    void OnDeviceSettingsClick(wxCommandEvent& event);
    void On2FAButtonClick(wxCommandEvent& event);
    void OnCheckUpdatesMiClick(wxCommandEvent& event);
    void OnAboutMiClick(wxCommandEvent& event);
    void OnPreferencesClick(wxCommandEvent& event);
    void OnFIDO2SettingsMiClick(wxCommandEvent& event);
    void OnEnroll2FAMiClick(wxCommandEvent& event);
    void OnVerifyFilesMiClick(wxCommandEvent& event);
    void OnSignFilesMiClick(wxCommandEvent& event);
    void OnGenerateECKeyPairMiClick(wxCommandEvent& event);
    void OnGenerateKeyPairMiClick(wxCommandEvent& event);
    void OnGenerateSymmetricKeyMiClick(wxCommandEvent& event);
    void OnGenerateCsrMiClick(wxCommandEvent& event);
    void OnRequestCertMiClick(wxCommandEvent& event);
    void OnImportCertMiClick(wxCommandEvent& event);
    void OnImportPrivateKeyClick(wxCommandEvent& event);
    void OnBrowseObjectsMiClick(wxCommandEvent& event);
    void OnReadLogsMiClick(wxCommandEvent& event);
    void OnBackupMiClick(wxCommandEvent& event);
    void OnRestoreMiClick(wxCommandEvent& event);
    void OnBackupDomainMiClick(wxCommandEvent& event);
    void OnUpdateEvent(wxThreadEvent& event);
    void OnWorkerEvent(wxThreadEvent& event);
    void OnFileEvent(wxCommandEvent& event);

    wxString m_pageText;
};

// Initializes the token in slot after asking for its label and passwords;
// info is refreshed from the device. True when C_InitToken succeeded.
bool InitializeDevice(CK_TOKEN_INFO& info, wxWindow* parent, CK_SLOT_ID slot);

// False when backup and restore must not run on this device.
bool CheckFirmwareForBackup(wxWindow* parent, const CK_TOKEN_INFO& info);

// The device table of the information page, appended to page.
void FormatTokenInfo(wxString& page, const CK_TOKEN_INFO& info);
void AddInfoRow(wxString& page, const wxString& label, const wxString& value);
void AddInfoRowYesNo(wxString& page, const wxString& label, CK_FLAGS flag);
