#pragma once
// The device's security settings (password lengths, login-failure limits,
// session timeout, option bits), its password buttons and its reset buttons.
// The opener sets m_context (the device settings command's) before
// ShowModal; the dialog's device work runs in that command's provider scope
// (device_settings_actions.h) and leaves the token information there.

#include "device_settings_actions.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/spinctrl.h>

class CZERVSettings : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CZERVSettings);
    wxDECLARE_EVENT_TABLE();

public:
    enum {
        ID_SU_FAIL_COUNT_CHECK = 10001,
        ID_SESSION_TIMEOUT_CHECK = 10002,
        ID_SU_FAIL_COUNT = 10003,
        ID_SO_FAIL_COUNT = 10004,
        ID_SO_FAIL_COUNT_CHECK = 10005,
        ID_SESSION_TIMEOUT = 10006,
        ID_MAX_PASSWORD_LENGTH = 10007,
        ID_MIN_PASSWORD_LENGTH = 10008,
        ID_SET_PASSWORD_BUTTON = 10009,
        ID_REINITIALIZE_BUTTON = 10010,
        ID_CHANGE_SU_PW_BUTTON = 10011,
        ID_CHANGE_SO_PW_BUTTON = 10012,
        ID_FACTORY_RESET_BUTTON = 10013,
        ID_BUTTON_PRESS_CHECK = 10014,
        ID_FIDO2_CHECK = 10015,
        ID_FIDO_CHECK = 10016,
    };

    CZERVSettings();
    CZERVSettings(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                  long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    wxSpinCtrl* m_minPasswordLength = nullptr;
    wxSpinCtrl* m_maxPasswordLength = nullptr;
    wxCheckBox* m_soFailCountCheck = nullptr;
    wxSpinCtrl* m_soFailCount = nullptr;
    wxCheckBox* m_suFailCountCheck = nullptr;
    wxSpinCtrl* m_suFailCount = nullptr;
    wxCheckBox* m_sessionTimeoutCheck = nullptr;
    wxSpinCtrl* m_sessionTimeout = nullptr;
    wxCheckBox* m_buttonPressCheck = nullptr;
    wxButton* m_changeSuPwButton = nullptr;
    wxButton* m_setPasswordButton = nullptr;
    wxButton* m_reInitializeButton = nullptr;
    wxCheckBox* m_fido2Check = nullptr;
    wxCheckBox* m_fidoCheck = nullptr;
    wxButton* m_factoryResetButton = nullptr;

    CommandContext* m_context = nullptr;
    // What the device holds, as read when the dialog opened and as each
    // accepted setter left it: Save sends only what differs from it.
    DeviceSettingsValues m_device;
    // True once the configuration was read from the device; without it Save
    // stays off, since saving would switch every option off.
    bool m_configRead = false;

private:
    void Init();
    void CreateControls();

    void OnInitDialog(wxInitDialogEvent& event);
    void OnSoFailCountCheckClick(wxCommandEvent& event);
    void OnSuFailCountCheckClick(wxCommandEvent& event);
    void OnSessionTimeoutCheckClick(wxCommandEvent& event);
    void OnChangeSuPwButtonClick(wxCommandEvent& event);
    void OnSetPasswordButtonClick(wxCommandEvent& event);
    void OnChangeSoPwButtonClick(wxCommandEvent& event);
    void OnReInitializeButtonClick(wxCommandEvent& event);
    void OnFactoryResetButtonClick(wxCommandEvent& event);
    void OnSaveButtonClick(wxCommandEvent& event);

    // The values the controls hold, as Save would send them.
    DeviceSettingsValues WantedSettings();
    // One of the three password buttons: the dialog's texts, the device call.
    void RunPasswordAction(PasswordAction action);
};

// Provides the window implementation of its dialog to ui.
class CWindowUserInterface;
void ProvideDeviceSettingsDialog(CWindowUserInterface& ui);
