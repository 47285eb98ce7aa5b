// "About" and the logo button: the about box and the program's web site.

#include "about_commands.h"
#include "command_list.h"

#include <wx/log.h>

#include <sys/stat.h>

#include <fstream>

const char* const kWebSiteAddress = "https://zerv.example.org/";

wxString LicenceText(const wxString& folder)
{
    // A licence is a few pages; a larger file is not one, and is not read.
    constexpr off_t kMaxLicenceSize = 1024 * 1024;
    std::string path(wxString(folder + "/Copyright.txt").fn_str());
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return wxString();
    if (st.st_size > kMaxLicenceSize) {
        wxLogWarning("Licence file %s is too large to show", wxString(path));
        return wxString();
    }
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return wxString();
    wxString text;
    std::string line;
    while (std::getline(file, line)) {
        wxString converted = wxString::FromUTF8(line);
        // A line that is not UTF-8 still shows, byte for character.
        if (converted.empty() && !line.empty())
            converted = wxString::From8BitData(line.data(), line.size());
        text += converted + "\n";
    }
    return text;
}

void RunAbout(CommandContext& context)
{
    if (AboutBox* box = context.ui.dialogs.Find<AboutBox>())
        box->ShowAbout();
}

// The result is not examined: a browser that does not start says so itself.
void RunOpenWebSite(CommandContext& context) { context.ui.OpenInBrowser(std::string(kWebSiteAddress) + "?r=app"); }
