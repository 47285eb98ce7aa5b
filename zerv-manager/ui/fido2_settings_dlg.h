#pragma once
// Sets and changes the PIN of a FIDO2 authenticator, or resets it, through
// libfido2 and never through the provider. Only the first authenticator
// listed is used; each command opens it, works and closes it again.

#include <wx/dialog.h>

class CFIDO2SettingsDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CFIDO2SettingsDlg);
    wxDECLARE_EVENT_TABLE();

public:
    enum { ID_CHANGE_PIN_BUTTON = 10001, ID_SET_PIN_BUTTON = 10015, ID_RESET_BUTTON = 10016 };

    CFIDO2SettingsDlg() = default;
    CFIDO2SettingsDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                      long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    // New PIN only: set it. New and old PIN: change it. Neither: reset the
    // authenticator. PINs are UTF-8. Says the outcome itself.
    void PerformCmd(const char* newPin, const char* oldPin);

private:
    void CreateControls();
    void OnSetPINButtonClick(wxCommandEvent& event);
    void OnChangePINButtonClick(wxCommandEvent& event);
    void OnResetButtonClick(wxCommandEvent& event);
};

// Provides the window implementation of its dialog to ui.
class CWindowUserInterface;
void ProvideFido2SettingsDialog(CWindowUserInterface& ui);
