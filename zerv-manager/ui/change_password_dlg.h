#pragma once
// The current secret and a new one typed twice; the callers relabel it for
// the device passwords and the authenticator PIN.

#include <functional>
#include <utility>

#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

class ChangePasswordDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(ChangePasswordDlg);
    wxDECLARE_EVENT_TABLE();

public:
    enum { ID_CURRENT_PASSWORD = 10001, ID_NEW_PASSWORD = 10002, ID_CONFIRM_PASSWORD = 10003 };

    ChangePasswordDlg();
    ChangePasswordDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                      long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    wxStaticText* m_description = nullptr;
    wxStaticText* m_currentLabel = nullptr;
    wxTextCtrl* m_currentPassword = nullptr;
    wxStaticText* m_newLabel = nullptr;
    wxTextCtrl* m_newPassword = nullptr;
    wxStaticText* m_confirmLabel = nullptr;
    wxTextCtrl* m_confirmPassword = nullptr;
    unsigned m_minLength = 0;  // accepted length range of the new secret, in UTF-8 bytes
    unsigned m_maxLength = 0;

    // For secrets that go to a PKCS#11 token: after the checks of the new
    // secret above, an empty current or new secret is refused as empty, a
    // current one that no password of the device can be and a new one outside
    // the token's lengths (min..max bytes of UTF-8) are refused with their
    // names and the reason; the dialog stays open and nothing reaches the
    // token.
    void SetTokenLimits(unsigned long min, unsigned long max, const wxString& currentName, const wxString& newName);
    // For other secrets: the caller's judgement of the current one, a refusal
    // or empty when it may be sent; a refusal keeps the dialog open.
    void SetCurrentCheck(std::function<wxString(const wxString&)> check) { m_currentCheck = std::move(check); }
    // The change itself, made on OK once every check passed: the dialog
    // closes when it returns true and otherwise stays open with what was
    // typed (a wrong current password, say, after its message).
    void SetSubmit(std::function<bool()> submit) { m_submit = std::move(submit); }

private:
    bool m_tokenChecks = false;
    unsigned long m_tokenMin = 0;
    unsigned long m_tokenMax = 0;
    wxString m_currentName;
    wxString m_newName;
    std::function<wxString(const wxString&)> m_currentCheck;
    std::function<bool()> m_submit;

    void Init();
    void CreateControls();
    void OnOkButtonClick(wxCommandEvent& event);
};
