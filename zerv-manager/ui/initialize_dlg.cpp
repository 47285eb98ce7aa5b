#include "initialize_dlg.h"

#include "dialog_pattern.h"
#include "message_boxes.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

wxIMPLEMENT_DYNAMIC_CLASS(CInitializeDlg, wxDialog);

wxBEGIN_EVENT_TABLE(CInitializeDlg, wxDialog)
    EVT_BUTTON(wxID_OK, CInitializeDlg::OnOkButtonClick)
wxEND_EVENT_TABLE()

CInitializeDlg::CInitializeDlg() { Init(); }

CInitializeDlg::CInitializeDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                               const wxSize& size, long style) {
    Init();
    Create(parent, id, caption, pos, size, style);
}

bool CInitializeDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                            const wxSize& size, long style) {
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CInitializeDlg::Init() {
    m_label = nullptr;
    m_soPassword = nullptr;
    m_userPassword = nullptr;
}

void CInitializeDlg::CreateControls() {
    constexpr int kWrap = 400;
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    auto explain = [&](const wxString& text) {
        wxStaticText* t = new wxStaticText(this, wxID_STATIC, text);
        t->Wrap(kWrap);
        top->Add(t, 0, wxALL, 5);
    };
    auto rowWith = [&](const wxString& label, wxTextCtrl* control, int proportion) {
        wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(new wxStaticText(this, wxID_STATIC, label), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        row->Add(control, proportion, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        top->Add(row, 0, wxEXPAND | wxALL, 0);
    };

    explain(_("Intializing will clear all current key material in the device and set new passwords."));
    m_label = new wxTextCtrl(this, ID_LABEL, _("HSM1"));
    m_label->SetMaxLength(32);
    rowWith(_("HSM Device Label"), m_label, 0);
    explain(_("The Admin or Security Officer password will be required to configure the device and re-set the User "
              "password if needed."));
    m_soPassword = new wxTextCtrl(this, ID_SO_PASSWORD, wxEmptyString, wxDefaultPosition, wxSize(200, -1),
                                  wxTE_PASSWORD);
    rowWith(_("Admin (SO) password"), m_soPassword, 0);
    explain(_("The User password (or PIN) will be required during the normal operation of the device, ie. creating "
              "keys and performing cryptographic operations."));
    m_userPassword = new wxTextCtrl(this, ID_USER_PASSWORD, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                    wxTE_PASSWORD);
    rowWith(_("User (SU) password"), m_userPassword, 1);
    AddOkCancelButtons(this, top);
}

void CInitializeDlg::OnOkButtonClick(wxCommandEvent&) {
    if (m_soPassword->GetValue().length() < m_minLength) {
        ShowErrorBox(this, wxString::Format(_("The admin password is too short - the minimum length is %d"), int(m_minLength)));
        return;
    }
    if (m_userPassword->GetValue().length() < m_minLength) {
        ShowErrorBox(this, wxString::Format(_("The user password is too short - the minimum length is %d"), int(m_minLength)));
        return;
    }
    EndModal(wxID_OK);
}
