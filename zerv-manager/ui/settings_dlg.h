#pragma once
// The program's preferences: which provider library to load and whether to
// check for updates (the program's settings, CConfig), and the networked
// device the provider reaches (its configuration file in force, CLibConfig,
// whose path the dialog shows). The opener hands over the settings with
// SetConfig and the log target of the configuration editor with
// SetConfigLogTarget before ShowModal. "&Save" closes the dialog with OK only
// after everything the user changed was accepted: a changed library
// test-loads, the provider's file is written (only when its values changed),
// and only then do the settings take the update-check choice. The caller
// reads m_libraryPath and m_providerConfigSaved afterwards.

#include "logtarget.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/filepicker.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>

class CConfig;

class CSettingsDlg : public wxDialog, public ostra::ILogTarget {
    wxDECLARE_DYNAMIC_CLASS(CSettingsDlg);
    wxDECLARE_EVENT_TABLE();

public:
    enum {
        ID_LIBRARY_PATH = 10001,
        ID_UPDATE_CHECK = 10002,
        ID_USE_EXTERNAL_LIB_CHECK = 10003,
        ID_BROWSE_BUTTON = 10004,
        ID_DAEMON_ADDRESS = 10005,
        ID_DAEMON_PORT = 10006,
        ID_NETWORK_CHECK = 10007,
        ID_TEST_CONNECTION_BUTTON = 10008,
        ID_CA_FILE = 10010,
    };
    // The connection test's limit for the connect and the handshake.
    static constexpr int kConnectionTimeoutMs = 1000;

    CSettingsDlg();
    CSettingsDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                 long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    void SetConfig(CConfig* config);
    void SetConfigLogTarget(ostra::ILogTarget* target) { m_configLog = target; }

    // The last line logged through the dialog (the connection test's reason).
    void log(int level, const std::string& text) override;

    wxCheckBox* m_useExternalLibCheck = nullptr;
    wxTextCtrl* m_libraryPathText = nullptr;
    wxButton* m_browseButton = nullptr;
    wxCheckBox* m_updateCheck = nullptr;
    wxCheckBox* m_networkCheck = nullptr;
    wxTextCtrl* m_daemonAddressText = nullptr;
    wxTextCtrl* m_daemonPortText = nullptr;
    wxFilePickerCtrl* m_caFilePicker = nullptr;
    wxButton* m_testConnectionButton = nullptr;
    // The provider's configuration file the dialog edits (the one in force).
    wxStaticText* m_providerConfigPath = nullptr;
    // Shown when the provider's configuration file cannot be used.
    wxStaticText* m_providerConfigNote = nullptr;

    wxString m_libraryPath;  // after "&Save": empty when no external library is used
    wxString m_daemonAddress;
    wxString m_daemonPort;
    CConfig* m_config = nullptr;
    ostra::ILogTarget* m_configLog = nullptr;
    std::string m_lastMessage;
    bool m_providerConfigSaved = false;  // "&Save" wrote the provider's configuration file

private:
    void Init();
    void CreateControls();
    void EnableNetworkControls(bool on);
    void EnableLibraryControls(bool on);
    // The configuration editor's log: the opener's, else the dialog itself.
    ostra::ILogTarget* ConfigLog();
    // Validates and transfers the fields, then reads the port: false (the
    // user was told, the focus is on the field) when they cannot be used.
    bool ReadNetworkFields(int32_t& port);

    void OnUseExternalLibCheckClick(wxCommandEvent& event);
    void OnBrowseButtonClick(wxCommandEvent& event);
    void OnNetworkCheckClick(wxCommandEvent& event);
    void OnTestConnectionButtonClick(wxCommandEvent& event);
    void OnSaveButtonClick(wxCommandEvent& event);
};

// Provides the window implementation of its dialog to ui.
class CWindowUserInterface;
void ProvideProgramSettingsDialog(CWindowUserInterface& ui);
