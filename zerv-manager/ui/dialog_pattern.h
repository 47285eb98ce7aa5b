#pragma once
// What every dialog of the program does the same way: command events stay in
// the dialog (wxWS_EX_BLOCK_EVENTS), the window is named "dialog", the
// controls are built, the sizer fits it and it is centred; the standard OK and
// Cancel buttons sit in the platform's button row.

#include <wx/dialog.h>
#include <wx/sizer.h>

#include <functional>
#include <string>

bool CreateDialogWindow(wxDialog* dialog, wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                        const wxSize& size, long style, const std::function<void()>& createControls);

// Appends a static line and the "&OK" (or okLabel) / "&Cancel" row to sizer,
// with the toolkit's standard borders.
void AddOkCancelButtons(wxDialog* dialog, wxSizer* sizer, const wxString& okLabel = wxString());

// OK of a dialog whose two passwords go to the token next: an empty one ends
// the dialog as Cancel, one outside the token's lengths (min..max bytes) is
// refused with them named and the dialog stays. True when both may be sent.
bool AcceptTokenPasswords(wxDialog* dialog, const wxString& firstName, const wxString& first,
                          const wxString& secondName, const wxString& second, unsigned long min, unsigned long max);
