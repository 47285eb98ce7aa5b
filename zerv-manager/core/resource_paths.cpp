#include "resource_paths.h"

#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

namespace {

constexpr const char* kProviderFile = "libzerv.so";

}  // namespace

wxString ResourcesDirectory() { return wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath(); }

wxString BundledProviderPath() { return ResourcesDirectory() + wxFILE_SEP_PATH + kProviderFile; }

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
