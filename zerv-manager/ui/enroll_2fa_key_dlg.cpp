/*
 * The dialog that collects a base32 one-time-code secret, its key ID and a private flag.
 * wxTextValidators bind the two text fields to m_keyValue and m_idValue, refusing either while
 * empty and copying them in on OK. COtpEnrolmentWindow shows the dialog modally and copies the
 * answers into an OtpEnrolment. The destructor overwrites the secret, both in the member and in
 * its field.
 */
#include "enroll_2fa_key_dlg.h"

#include "dialog_grid.h"
#include "dialog_pattern.h"
#include "two_factor_commands.h"
#include "window_user_interface.h"
#include "window_ids.h"

#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/valtext.h>

wxIMPLEMENT_DYNAMIC_CLASS(CEnroll2FAKeyDlg, wxDialog);

// No handlers are needed: the default OK runs the validators and copies the values in before it
// closes the dialog.
wxBEGIN_EVENT_TABLE(CEnroll2FAKeyDlg, wxDialog)
wxEND_EVENT_TABLE()

CEnroll2FAKeyDlg::CEnroll2FAKeyDlg() { Init(); }

CEnroll2FAKeyDlg::CEnroll2FAKeyDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                   const wxSize& size, long style)
{
    Init();
    Create(parent, id, caption, pos, size, style);
}

CEnroll2FAKeyDlg::~CEnroll2FAKeyDlg()
{
    // The secret is not kept beyond the dialog: its text is overwritten.
    for (size_t i = 0; i < m_keyValue.length(); ++i)
        m_keyValue[i] = ' ';
    // The child controls still exist here, since the base window destroys them after this body
    // runs.
    if (wxTextCtrl* key = dynamic_cast<wxTextCtrl*>(FindWindow(ID_KEY)))
        key->ChangeValue(wxString());
}

bool CEnroll2FAKeyDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                              const wxSize& size, long style)
{
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CEnroll2FAKeyDlg::Init()
{
    m_privateCheck = nullptr;
    m_keyValue.clear();
    m_idValue.clear();
}

void CEnroll2FAKeyDlg::CreateControls()
{
    // The notes wrap at 400 pixels, so the explanations do not stretch the dialog.
    constexpr int kWrap = 400;
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    CDialogGrid grid(this, top);
    // Each note sits in the field column on its own row, above the field it explains.
    auto help = [&](const wxString& text) { grid.AddNote(text, kWrap); };
    auto field = [&](const wxString& label, wxWindow* control) { grid.AddRow(label, control); };

    help(_("Copy and paste the 2FA key in the key field. The key should be in base32 ie. oxyp 34ju ..."));
    // wxFILTER_EMPTY refuses OK while the field is empty; the validator copies the text into
    // m_keyValue when OK is accepted.
    field(_("Key"), new wxTextCtrl(this, ID_KEY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                   wxTextValidator(wxFILTER_EMPTY, &m_keyValue)));
    help(_("Use a unique combination of your account and service provider for the ID field, ie. ") +
         "\"alice@mail.example.com\"");
    field(_("Key ID"), new wxTextCtrl(this, ID_KEY_ID, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                      wxTextValidator(wxFILTER_EMPTY, &m_idValue)));
    help(_("A key marked as private requires the HSM user password to be entered before it can be used."));
    // The box has no label of its own, since the row's label says what it is, and it starts
    // ticked.
    m_privateCheck = new wxCheckBox(this, ID_PRIVATE, wxEmptyString);
    m_privateCheck->SetValue(true);
    field(_("Private"), m_privateCheck);

    AddOkCancelButtons(this, top);
}

namespace {

class COtpEnrolmentWindow : public OtpEnrolmentDialog, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    // On Cancel this returns false and leaves answer untouched.
    bool AskOtpEnrolment(OtpEnrolment& answer) override
    {
        wxBusyCursorSuspender idle;
        CEnroll2FAKeyDlg dialog(m_ui.Parent(), kDialogId, _("Enroll 2FA Key"), wxDefaultPosition, wxSize(400, 300),
                                wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
        if (dialog.ShowModal() != wxID_OK)
            return false;
        // The strings are converted to UTF-8 for the enrolment command.
        answer.secret = std::string(dialog.m_keyValue.utf8_str());
        answer.id = std::string(dialog.m_idValue.utf8_str());
        answer.privateKey = dialog.m_privateCheck->GetValue();
        return true;
    }
};

}  // namespace

// Registers COtpEnrolmentWindow with ui as the implementation of OtpEnrolmentDialog.
void ProvideOtpEnrolmentDialog(CWindowUserInterface& ui) { ui.Install<OtpEnrolmentDialog, COtpEnrolmentWindow>(); }
