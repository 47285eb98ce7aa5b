#pragma once
// "About" and the logo button: the program's web site and its licence text.

#include <wx/string.h>

// The program's web site: the about box links to it, the logo button opens
// it (with "?r=app", so the site knows the visit came from the program).
extern const char* const kWebSiteAddress;

// The licence text: the lines of the file "Copyright.txt" in this folder,
// read as UTF-8, each followed by "\n"; empty when the file cannot be read
// or is larger than any licence text.
wxString LicenceText(const wxString& folder);

class AboutBox {
public:
    virtual ~AboutBox() = default;
    // The about box (it stays open beside the window).
    virtual void ShowAbout() = 0;
};
