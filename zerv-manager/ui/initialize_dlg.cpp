#include "initialize_dlg.h"

#include "dialog_grid.h"
#include "dialog_pattern.h"
#include "message_boxes.h"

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
}

void CInitializeDlg::CreateControls()
{
    constexpr int kWrap = 400;
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    CDialogGrid grid(this, top);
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
    grid.AddRow(_("Admin (SO) password"), m_soPassword);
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
    EndModal(wxID_OK);
}
