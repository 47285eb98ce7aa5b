/*
 * Thin wrappers over the toolkit's modal message box and password prompt, each centred over
 * parent. The error, stop, warning and notice boxes differ only in title and icon.
 */
#include "message_boxes.h"

#include <wx/msgdlg.h>
#include <wx/textdlg.h>

void ShowErrorBox(wxWindow* parent, const wxString& text)
{
    wxMessageBox(text, _("Error"), wxOK | wxICON_EXCLAMATION | wxCENTRE, parent);
}

void ShowStopBox(wxWindow* parent, const wxString& text)
{
    wxMessageBox(text, _("Error"), wxOK | wxICON_ERROR | wxCENTRE, parent);
}

void ShowWarning(wxWindow* parent, const wxString& text, const wxString& title)
{
    wxMessageBox(text, title, wxOK | wxICON_EXCLAMATION | wxCENTRE, parent);
}

void ShowNotice(wxWindow* parent, const wxString& text, const wxString& title)
{
    wxMessageBox(text, title, wxOK | wxICON_INFORMATION | wxCENTRE, parent);
}

bool AskQuestion(wxWindow* parent, const wxString& text, const wxString& title, bool destructive)
{
    // A destructive question defaults to No, so Enter does not confirm it. Only Yes returns true.
    return wxMessageBox(text, title, wxYES_NO | wxCENTRE | (destructive ? wxNO_DEFAULT : 0), parent) == wxYES;
}

bool AskPasswordBox(wxWindow* parent, const wxString& message, const wxString& caption, std::string& password)
{
    wxPasswordEntryDialog prompt(parent, message, caption, wxEmptyString, wxOK | wxCANCEL | wxCENTRE);
    // On Cancel or a closed prompt, password is left untouched.
    if (prompt.ShowModal() != wxID_OK)
        return false;
    // The entry is stored as UTF-8 bytes.
    password = std::string(prompt.GetValue().utf8_str());
    return true;
}
