#include "message_boxes.h"

#include <wx/msgdlg.h>

void ShowErrorBox(wxWindow* parent, const wxString& text) {
    wxMessageBox(text, _("Error"), wxOK | wxICON_EXCLAMATION | wxCENTRE, parent);
}

void ShowStopBox(wxWindow* parent, const wxString& text) {
    wxMessageBox(text, _("Error"), wxOK | wxICON_ERROR | wxCENTRE, parent);
}

void ShowNotice(wxWindow* parent, const wxString& text, const wxString& title) {
    wxMessageBox(text, title, wxOK | wxICON_INFORMATION | wxCENTRE, parent);
}

bool AskQuestion(wxWindow* parent, const wxString& text, const wxString& title) {
    return wxMessageBox(text, title, wxYES_NO | wxCENTRE, parent) == wxYES;
}
