#include "resource_paths.h"

#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

namespace {

constexpr const char* kProviderFile = "libzerv.so";

}  // namespace

wxString ProgramDirectory() { return wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath(); }

wxString ResourcesDirectory()
{
    // ZERV_RESOURCES_FROM_PROGRAM is the installed resources folder relative
    // to the installed program's folder (the build's install layout).
    wxString program = ProgramDirectory();
    wxFileName installed = wxFileName::DirName(program + wxFILE_SEP_PATH + ZERV_RESOURCES_FROM_PROGRAM);
    installed.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    if (installed.DirExists())
        return installed.GetPath();
    return program;
}

wxString BundledProviderPath() { return ProgramDirectory() + wxFILE_SEP_PATH + kProviderFile; }

wxString DefaultLibraryPath()
{
    wxString path = BundledProviderPath();
    wxString fromEnv;
    if (wxGetEnv("ZERV_LIBRARY", &fromEnv))
        path = fromEnv;
    // Deliberately no second attempt from the current working directory: a
    // library planted in whatever folder the program starts from would run
    // with the user's rights.
    return path;
}
