#pragma once
// The secret (base32, as a service hands it out) and the key ID of a
// one-time-code account to be stored on the device. The dialog only collects
// the text; the enrolment command does all device work.

#include <wx/checkbox.h>
#include <wx/dialog.h>

class CEnroll2FAKeyDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CEnroll2FAKeyDlg);
    wxDECLARE_EVENT_TABLE();

public:
    enum { ID_KEY = 10001, ID_KEY_ID = 10002, ID_PRIVATE = 10003 };

    CEnroll2FAKeyDlg();
    CEnroll2FAKeyDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                     long style);
    ~CEnroll2FAKeyDlg() override;
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    wxCheckBox* m_privateCheck = nullptr;
    wxString m_keyValue;  // the base32 secret, set by OK
    wxString m_idValue;   // the key ID, set by OK

private:
    void Init();
    void CreateControls();
};

// Provides the window implementation of its dialog to ui.
class CWindowUserInterface;
void ProvideOtpEnrolmentDialog(CWindowUserInterface& ui);
