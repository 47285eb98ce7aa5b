#pragma once
// Where the program finds the files installed with it: its own folder, which
// holds the default provider, and its resources folder (pictures, licence).

#include <wx/string.h>

// The folder of the running executable, where the default provider lives.
wxString ProgramDirectory();

// The folder of the program's pictures and licence text. Installed, these are
// architecture-independent files apart from the program (share/zerv-manager
// under the prefix, found from the program's folder); in the build tree, and
// wherever that folder is absent, the program's own folder.
wxString ResourcesDirectory();

// The provider installed with the program: libzerv.so in ProgramDirectory().
wxString BundledProviderPath();

// The default provider's path: BundledProviderPath(), or the path in
// ZERV_LIBRARY when that is set.
wxString DefaultLibraryPath();
