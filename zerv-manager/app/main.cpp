// Zerv_Manager's entry point: the application object of ui/manager_app.
#include "manager_app.h"

#include <gdk/gdk.h>
#include <wx/log.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Whether the environment names a display GTK may open: X11's, Wayland's,
// Wayland's default socket (found without WAYLAND_DISPLAY), or a backend that
// needs neither.
bool DisplayNamed()
{
    if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))
        return true;
    const char* backend = std::getenv("GDK_BACKEND");
    if (backend && std::strstr(backend, "broadway"))
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && access((std::string(runtime) + "/wayland-0").c_str(), F_OK) == 0;
}

int NoDisplay()
{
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

int Run()
{
    if (!wxTheApp->CallOnInit())
        return -1;  // OnExit is not called when OnInit failed
    CallOnExit onExit;
    return wxTheApp->OnRun();
}

}  // namespace

int main(int argc, char** argv)
{
    // The release build's start: no assertion dialogs, and the log level Info
    // so that debug and trace records are never produced.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    // Without a display nothing of the program is started: no display named
    // ends it before GTK writes to the home, and one that cannot be opened
    // fails the toolkit's start. (wxEntry would show that failure in a message
    // box, and GTK aborts the process at the first window without a display.)
    if (!DisplayNamed())
        return NoDisplay();
    wxApp::SetInstance(new ZERVConfigApp);
    if (!wxEntryStart(argc, argv))
        return NoDisplay();
    EntryCleanup cleanup;
    if (gdk_display_get_default() == nullptr)
        return NoDisplay();
    try {
        return Run();
    } catch (...) {
        wxTheApp->OnUnhandledException();
        return -1;
    }
}
