// Zerv_Manager's entry point: the application object of ui/manager_app.
#include "manager_app.h"

#include <gdk/gdk.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>

namespace {

int NoDisplay() {
    std::fprintf(stderr, "Zerv_Manager needs a graphical display: none could be opened (DISPLAY or WAYLAND_DISPLAY)\n");
    return 1;
}

// Ends the toolkit's start when it leaves scope, as wxEntry does.
struct EntryCleanup {
    ~EntryCleanup() { wxEntryCleanup(); }
};

struct CallOnExit {
    ~CallOnExit() { wxTheApp->OnExit(); }
};

}  // namespace

int main(int argc, char** argv) {
    // The release build's start: no assertion dialogs, and the log level Info
    // so that debug and trace records are never produced.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    // Without a display nothing of the program is started: no display named
    // ends it before GTK writes to the home, and one that cannot be opened
    // fails the toolkit's start. (wxEntry would show that failure in a message
    // box, and GTK aborts the process at the first window without a display.)
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return NoDisplay();
    wxApp::SetInstance(new ZERVConfigApp);
    if (!wxEntryStart(argc, argv)) return NoDisplay();
    EntryCleanup cleanup;
    if (gdk_display_get_default() == nullptr) return NoDisplay();
    if (!wxTheApp->CallOnInit()) return -1;  // OnExit is not called when OnInit failed
    CallOnExit onExit;
    return wxTheApp->OnRun();
}
