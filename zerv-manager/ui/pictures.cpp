/*
 * Loads a PNG by name from the resources directory; the bitmap is invalid when the file is missing
 * or fails to load.
 */
#include "pictures.h"

#include "resource_paths.h"

#include <wx/filefn.h>
#include <wx/filename.h>

wxBitmap LoadPicture(const wxString& name)
{
    wxString path = ResourcesDirectory() + wxFILE_SEP_PATH + name;
    wxBitmap bitmap;
    if (wxFileExists(path))
        bitmap.LoadFile(path, wxBITMAP_TYPE_PNG);
    return bitmap;
}
