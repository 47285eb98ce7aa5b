#include "initialize_dlg.h"

#include "dialog_grid.h"
#include "dialog_pattern.h"
#include "message_boxes.h"
#include "password_entry.h"

#include <wx/sizer.h>

wxIMPLEMENT_DYNAMIC_CLASS(CInitializeDlg, wxDialog);

wxBEGIN_EVENT_TABLE(CInitializeDlg, wxDialog) EVT_BUTTON(wxID_OK, CInitializeDlg::OnOkButtonClick) wxEND_EVENT_TABLE()

    CInitializeDlg::CInitializeDlg()
{
    Init();
}

CInitializeDlg::CInitializeDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                               const wxSize& size, long style)
{
    Init();
    Create(parent, id, caption, pos, size, style);
}

bool CInitializeDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                            const wxSize& size, long style)
{
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CInitializeDlg::Init()
{
    m_label = nullptr;
    m_soPassword = nullptr;
    m_userPassword = nullptr;
    m_intro = nullptr;
    m_soLabel = nullptr;
}

void CInitializeDlg::CreateControls()
{
    constexpr int kWrap = 400;
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    CDialogGrid grid(this, top);
    m_intro =
        grid.AddText(_("Intializing will clear all current key material in the device and set new passwords."), kWrap);
    m_label = new wxTextCtrl(this, ID_LABEL, _("HSM1"));
    m_label->SetMaxLength(32);
    ShowCharacters(m_label, 32);  // a label of the longest kind shows whole
    grid.AddRow(_("HSM Device Label"), m_label);
    grid.AddText(_("The Admin or Security Officer password will be required to configure the device and re-set the "
                   "User password if needed."),
                 kWrap);
    m_soPassword =
        new wxTextCtrl(this, ID_SO_PASSWORD, wxEmptyString, wxDefaultPosition, wxSize(200, -1), wxTE_PASSWORD);
    m_soLabel = grid.AddRow(_("Admin (SO) password"), m_soPassword);
    grid.AddText(_("The User password (or PIN) will be required during the normal operation of the device, ie. "
                   "creating keys and performing cryptographic operations."),
                 kWrap);
    m_userPassword =
        new wxTextCtrl(this, ID_USER_PASSWORD, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    grid.AddRow(_("User (SU) password"), m_userPassword);
    AddOkCancelButtons(this, top);
}

void CInitializeDlg::OnOkButtonClick(wxCommandEvent&)
{
    if (m_soPassword->GetValue().length() < m_minLength) {
        ShowErrorBox(
            this, wxString::Format(_("The admin password is too short - the minimum length is %d"), int(m_minLength)));
        return;
    }
    if (m_userPassword->GetValue().length() < m_minLength) {
        ShowErrorBox(
            this, wxString::Format(_("The user password is too short - the minimum length is %d"), int(m_minLength)));
        return;
    }
    if (m_tokenChecks) {
        std::string admin(m_soPassword->GetValue().utf8_str());
        std::string user(m_userPassword->GetValue().utf8_str());
        bool empty = admin.empty() || user.empty();
        wxString refusal =
            PasswordLengthRefusal(m_currentAdminPassword ? _("current admin (SO) password") : _("admin (SO) password"),
                                  admin, m_tokenMin, m_tokenMax);
        if (refusal.empty())
            refusal = PasswordLengthRefusal(_("user (SU) password"), user, m_tokenMin, m_tokenMax);
        WipeText(admin);
        WipeText(user);
        if (empty) {
            EndModal(wxID_CANCEL);
            return;
        }
        if (!refusal.empty()) {
            ShowErrorBox(this, refusal);
            return;
        }
    }
    EndModal(wxID_OK);
}

void CInitializeDlg::SetTokenLimits(unsigned long min, unsigned long max)
{
    m_tokenChecks = true;
    m_tokenMin = min;
    m_tokenMax = max;
}

void CInitializeDlg::AskForCurrentAdminPassword()
{
    constexpr int kWrap = 400;
    m_currentAdminPassword = true;
    m_intro->SetLabel(
        _("This device is initialized already. Re-initializing erases every key, certificate and "
          "one-time-code secret on it and sets its label and a new user password. The admin (SO) "
          "password asked for here is the device's current one: the device checks it, counts a wrong "
          "one as a failed admin login, and keeps it as its admin password."));
    m_intro->Wrap(kWrap);
    m_soLabel->SetLabel(_("Current admin (SO) password"));
    GetSizer()->SetSizeHints(this);
    Centre();
}
