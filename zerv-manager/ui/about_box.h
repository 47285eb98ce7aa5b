#pragma once
// The about box and the program's web site.

#include <wx/string.h>

class wxWindow;

// The program's web site: the about box links to it, the logo button opens
// it (with "?r=app", so the site knows the visit came from the program).
extern const char* const kWebSiteAddress;

// The licence text: the lines of the file "Copyright.txt" in this folder,
// read as UTF-8, each followed by "\n"; empty when the file cannot be read
// or is larger than any licence text.
wxString LicenceText(const wxString& folder);

// The about box of the program, with its licence from the resources
// directory. It stays open beside the main window (GTK's about boxes are not
// modal); while it is open, this brings it forward.
void ShowAboutBox(wxWindow* parent);
