#pragma once
// The four kinds of message box that the commands show. Texts are already
// translated by the caller; titles are translated here.

#include <wx/string.h>
#include <wx/window.h>

// "Error", exclamation icon, OK.
void ShowErrorBox(wxWindow* parent, const wxString& text);
// "Error", error (stop) icon, OK.
void ShowStopBox(wxWindow* parent, const wxString& text);
// Information icon, OK; the title is empty unless one is given.
void ShowNotice(wxWindow* parent, const wxString& text, const wxString& title = wxString());
// Yes and No; true only for Yes.
bool AskQuestion(wxWindow* parent, const wxString& text, const wxString& title);
