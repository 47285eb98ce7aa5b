/*
 * A three-field masked password dialog whose OK handler checks in a fixed order before closing:
 * the new password's byte length against m_minLength and m_maxLength, the confirmation match, the
 * optional token checks switched on by SetTokenLimits, the optional m_currentCheck refusal, and
 * the optional m_submit step. Each failed check shows an error box and keeps the dialog open; only
 * when all pass does it end with wxID_OK.
 */
#include "change_password_dlg.h"

#include "dialog_grid.h"
#include "dialog_pattern.h"
#include "message_boxes.h"
#include "password_entry.h"

#include <wx/sizer.h>

// The dynamic class and default constructor allow two-step creation: construct first, then call
// Create.
wxIMPLEMENT_DYNAMIC_CLASS(ChangePasswordDlg, wxDialog);

wxBEGIN_EVENT_TABLE(ChangePasswordDlg, wxDialog)
    EVT_BUTTON(wxID_OK, ChangePasswordDlg::OnOkButtonClick)
wxEND_EVENT_TABLE()

ChangePasswordDlg::ChangePasswordDlg() { Init(); }

ChangePasswordDlg::ChangePasswordDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                     const wxSize& size, long style)
{
    Init();
    Create(parent, id, caption, pos, size, style);
}

bool ChangePasswordDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                               const wxSize& size, long style)
{
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

// Every control pointer starts null so none is left undefined before CreateControls has run.
void ChangePasswordDlg::Init()
{
    m_description = nullptr;
    m_currentLabel = nullptr;
    m_currentPassword = nullptr;
    m_newLabel = nullptr;
    m_newPassword = nullptr;
    m_confirmLabel = nullptr;
    m_confirmPassword = nullptr;
}

void ChangePasswordDlg::CreateControls()
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    CDialogGrid grid(this, top);
    m_description = grid.AddText(wxEmptyString);
    // Each row makes its masked text control first, then hands it to the grid, which adds the
    // label and returns it.
    auto row = [&](wxStaticText*& label, const wxString& text, wxTextCtrl*& control, int id, wxSize size) {
        control = new wxTextCtrl(this, id, wxEmptyString, wxDefaultPosition, size, wxTE_PASSWORD);
        label = grid.AddRow(text, control);
    };
    // Only the first field gets an explicit width of 150; the others keep their default size.
    row(m_currentLabel, _("Current Password:"), m_currentPassword, ID_CURRENT_PASSWORD, wxSize(150, -1));
    row(m_newLabel, _("New Password:"), m_newPassword, ID_NEW_PASSWORD, wxDefaultSize);
    row(m_confirmLabel, _("Confirm New Password:"), m_confirmPassword, ID_CONFIRM_PASSWORD, wxDefaultSize);
    AddOkCancelButtons(this, top);
}

void ChangePasswordDlg::OnOkButtonClick(wxCommandEvent&)
{
    // The limits count UTF-8 bytes rather than characters: a one-letter password such as "é"
    // counts as two toward m_minLength and m_maxLength.
    size_t n = Utf8Length(m_newPassword->GetValue());
    if (n < m_minLength) {
        ShowErrorBox(this, wxString::Format(_("The new password is too short - the minimum length is %d bytes"),
                                            int(m_minLength)));
        return;
    }
    if (n > m_maxLength) {
        ShowErrorBox(this, wxString::Format(_("The new password is too long - the maximum length is %d bytes"),
                                            int(m_maxLength)));
        return;
    }
    if (m_confirmPassword->GetValue() != m_newPassword->GetValue()) {
        ShowErrorBox(this, _("The new passwords do not match"));
        return;
    }
    if (m_tokenChecks &&
        !AcceptTokenPasswords(
            this, {{m_currentName, m_currentPassword->GetValue(), true}, {m_newName, m_newPassword->GetValue(), false}},
            m_tokenMin, m_tokenMax))
        return;
    if (m_currentCheck) {
        wxString refusal = m_currentCheck(m_currentPassword->GetValue());
        if (!refusal.empty()) {
            ShowErrorBox(this, refusal);
            return;
        }
    }
    // A false result from m_submit keeps the dialog open with the fields as typed.
    if (m_submit && !m_submit())
        return;
    EndModal(wxID_OK);
}

void ChangePasswordDlg::SetTokenLimits(unsigned long min, unsigned long max, const wxString& currentName,
                                       const wxString& newName)
{
    // Setting the limits is what switches on the token check on OK; without this call that check
    // is skipped.
    m_tokenChecks = true;
    m_tokenMin = min;
    m_tokenMax = max;
    m_currentName = currentName;
    m_newName = newName;
}
