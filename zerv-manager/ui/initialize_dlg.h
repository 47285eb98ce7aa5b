#pragma once
// The label and the two new passwords of a device's initialization.

#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>

#include <p11-kit/pkcs11.h>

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
    unsigned m_minLength = 0;  // least number of UTF-8 bytes of either password

    // For the passwords of a PKCS#11 token: after the minimum-length checks
    // above, an empty password is refused as empty, a new one outside the
    // token's lengths (min..max bytes of UTF-8) with the lengths named, and a
    // current admin password only when no device password can be it; the
    // dialog stays open and nothing reaches the token.
    void SetTokenLimits(unsigned long min, unsigned long max);
    // For a device that is initialized already: the texts say that the
    // admin password asked for is the device's current one (the token checks
    // it and keeps it) and what re-initializing erases.
    void AskForCurrentAdminPassword();
    // With several devices listed, the texts name the one this is for.
    void NameDevice(const CK_TOKEN_INFO& info, size_t listedDevices);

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

// Initializes the token of the device with this serial number (found inside
// a provider scope: the command's when one is open) after asking for its
// label and passwords (the dialog names the device when listedDevices is
// more than one); info is refreshed from the device. True when C_InitToken
// succeeded.
bool InitializeDevice(CK_TOKEN_INFO& info, wxWindow* parent, const std::string& serial, size_t listedDevices);
