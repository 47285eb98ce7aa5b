// zerv-manager-picture OUTPUT.png: starts the manager as the program does, in
// the current environment (HOME, the provider configuration of the working
// directory), and saves a picture of its main window once the device list is
// shown. The README's picture and the demo without a display come from here.

#include "main_window.h"
#include "manager_app.h"
#include "manager_harness.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    // Nothing may wait for a user here: a dialog is reported and cancelled.
    zerv_ui_test::hook().Register();
    wxApp::SetInstance(new ZERVConfigApp);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "the manager did not start\n");
        return 1;
    }
    CMainWindow* window = wxGetApp()->m_mainWindow;
    zerv_ui_test::Settle();
    bool saved = zerv_ui_test::SaveWindowPicture(window, argv[1]);
    window->Destroy();
    zerv_ui_test::Settle();
    wxTheApp->OnExit();
    wxEntryCleanup();
    if (!saved) {
        std::fprintf(stderr, "could not save %s\n", argv[1]);
        return 1;
    }
    std::printf("%s\n", argv[1]);
    return 0;
}
