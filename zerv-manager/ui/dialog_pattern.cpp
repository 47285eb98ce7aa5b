/*
 * Helpers shared by the program's dialogs: a two-phase creation that builds the controls, fits the
 * dialog and centres it, then the OK (or given label) and Cancel row, and a check of typed token
 * passwords before they are sent, which shows the first refusal over the dialog.
 */
#include "dialog_pattern.h"

#include "message_boxes.h"
#include "password_entry.h"

#include <wx/button.h>
#include <wx/statline.h>

bool CreateDialogWindow(wxDialog* dialog, wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                        const wxSize& size, long style, const std::function<void()>& createControls)
{
    // Set before the window is created so that it applies from the start.
    dialog->SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    // Qualified so that the derived dialog's own Create, which calls this function, is not entered
    // again.
    if (!dialog->wxDialog::Create(parent, id, caption, pos, size, style, "dialog"))
        return false;
    createControls();
    // A dialog whose createControls sets no sizer is left at the size it was given.
    if (dialog->GetSizer())
        dialog->GetSizer()->SetSizeHints(dialog);
    dialog->Centre();
    return true;
}

void AddOkCancelButtons(wxDialog* dialog, wxSizer* sizer, const wxString& okLabel)
{
    sizer->Add(new wxStaticLine(dialog, wxID_STATIC), wxSizerFlags().Expand().Border(wxALL));
    wxStdDialogButtonSizer* buttons = new wxStdDialogButtonSizer;
    // Enter presses OK; Escape presses Cancel.
    wxButton* ok = new wxButton(dialog, wxID_OK, okLabel.empty() ? _("&OK") : okLabel);
    ok->SetDefault();
    buttons->AddButton(ok);
    buttons->AddButton(new wxButton(dialog, wxID_CANCEL, _("&Cancel")));
    // Realize arranges the buttons in the platform's order.
    buttons->Realize();
    sizer->Add(buttons, wxSizerFlags().Right().Border(wxALL));
}

bool AcceptTokenPasswords(wxDialog* dialog, std::initializer_list<TokenPassword> passwords, unsigned long min,
                          unsigned long max)
{
    for (const TokenPassword& password : passwords) {
        std::string typed(password.typed.utf8_str());
        // An empty password is refused before its kind is checked; a current password is judged
        // apart from the lengths, and a new one against min and max.
        wxString refusal = typed.empty()      ? EmptyPasswordRefusal(password.name)
                           : password.current ? CurrentPasswordRefusal(password.name, typed)
                                              : PasswordLengthRefusal(password.name, typed, min, max);
        // The UTF-8 copy is wiped before any return, whether or not it was refused.
        WipeText(typed);
        if (!refusal.empty()) {
            ShowErrorBox(dialog, refusal);
            // The first refusal stops the check, so later passwords are not judged until it is
            // corrected.
            return false;
        }
    }
    return true;
}
