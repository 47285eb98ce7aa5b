#pragma once
// Where the program finds the files installed with it: its resources folder
// and the default provider in it.

#include <wx/string.h>

// The folder of the running executable, where the provider and the program's
// pictures live.
wxString ResourcesDirectory();

// The provider installed with the program: libzerv.so in ResourcesDirectory().
wxString BundledProviderPath();

// The default provider's path: BundledProviderPath(), or the path in
// ZERV_LIBRARY when that is set.
wxString DefaultLibraryPath();
