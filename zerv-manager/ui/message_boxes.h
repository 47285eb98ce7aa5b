#pragma once
// Every message box, question and password prompt of the program. Texts are
// already translated by the caller; titles are translated here.

#include <wx/string.h>
#include <wx/window.h>

#include <string>

// "Error", exclamation icon, OK.
void ShowErrorBox(wxWindow* parent, const wxString& text);
// "Error", error (stop) icon, OK.
void ShowStopBox(wxWindow* parent, const wxString& text);
// Exclamation icon, OK, with its own title.
void ShowWarning(wxWindow* parent, const wxString& text, const wxString& title);
// Information icon, OK; the title is empty unless one is given.
void ShowNotice(wxWindow* parent, const wxString& text, const wxString& title = wxString());
// Yes and No; true only for Yes. A destructive question (it deletes or
// overwrites what is on the device) has No as its default: Enter answers No.
bool AskQuestion(wxWindow* parent, const wxString& text, const wxString& title, bool destructive = false);
// A masked password prompt with OK and Cancel; false when cancelled. The
// password is UTF-8.
bool AskPasswordBox(wxWindow* parent, const wxString& message, const wxString& caption, std::string& password);
