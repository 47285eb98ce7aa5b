#pragma once
// The label and the two new passwords of a device's initialization.

#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

class CInitializeDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CInitializeDlg);
    wxDECLARE_EVENT_TABLE();

public:
    enum { ID_LABEL = 10001, ID_SO_PASSWORD = 10002, ID_USER_PASSWORD = 10003 };

    CInitializeDlg();
    CInitializeDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                   long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    wxTextCtrl* m_label = nullptr;
    wxTextCtrl* m_soPassword = nullptr;
    wxTextCtrl* m_userPassword = nullptr;
    unsigned m_minLength = 0;  // least number of characters of either password

    // For the passwords of a PKCS#11 token: after the minimum-length checks
    // above, an empty password is taken as Cancel, and one outside the
    // token's lengths (min..max bytes of UTF-8) is refused with the lengths
    // named; nothing reaches the token.
    void SetTokenLimits(unsigned long min, unsigned long max);
    // For a device that is initialized already: the texts say that the
    // admin password asked for is the device's current one (the token checks
    // it and keeps it) and what re-initializing erases.
    void AskForCurrentAdminPassword();

private:
    wxStaticText* m_intro = nullptr;
    wxStaticText* m_soLabel = nullptr;
    bool m_tokenChecks = false;
    bool m_currentAdminPassword = false;
    unsigned long m_tokenMin = 0;
    unsigned long m_tokenMax = 0;

    void Init();
    void CreateControls();
    void OnOkButtonClick(wxCommandEvent& event);
};
