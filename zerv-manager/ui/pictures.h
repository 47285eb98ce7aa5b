#pragma once
// The program's pictures, PNG files of its resources directory.

#include <wx/bitmap.h>
#include <wx/string.h>

// The picture of that file name; an empty bitmap when it is missing.
wxBitmap LoadPicture(const wxString& name);
