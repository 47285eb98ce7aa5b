#pragma once
// What every dialog of the program does the same way: command events stay in
// the dialog (wxWS_EX_BLOCK_EVENTS), the window is named "dialog", the
// controls are built, the sizer fits it and it is centred; the standard OK and
// Cancel buttons sit in the platform's button row.

#include <wx/dialog.h>
#include <wx/sizer.h>

#include <functional>
#include <initializer_list>
#include <string>

bool CreateDialogWindow(wxDialog* dialog, wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                        const wxSize& size, long style, const std::function<void()>& createControls);

// Appends a static line and the "&OK" (or okLabel) / "&Cancel" row to sizer,
// with the toolkit's standard borders.
void AddOkCancelButtons(wxDialog* dialog, wxSizer* sizer, const wxString& okLabel = wxString());

// A password field of a dialog whose passwords go to the token next: its
// name in messages, what was typed, and whether it is a current password
// (judged as every current password is) or a new one (judged by the token's
// present lengths).
struct TokenPassword {
    wxString name;
    wxString typed;
    bool current;
};

// OK of a dialog whose passwords go to the token next, checked in order: an
// empty one or one outside what its kind allows is refused with its reason
// and the dialog stays open with everything typed. True when all may be sent.
bool AcceptTokenPasswords(wxDialog* dialog, std::initializer_list<TokenPassword> passwords, unsigned long min,
                          unsigned long max);
