#pragma once
// Where the program finds the files installed with it: its resources folder
// and the default provider in it.

#include <wx/string.h>

// The folder of the running executable, where the provider and the program's
// pictures live.
wxString ResourcesDirectory();

// The default provider's path: libzerv.so in ResourcesDirectory(), or the
// path in ZERV_LIBRARY when that is set.
wxString DefaultLibraryPath();
