// Zerv_Manager's entry point: the application object of ui/manager_app.
#include "manager_app.h"

#include <wx/log.h>

int main(int argc, char** argv) {
    // The release build's start: no assertion dialogs, and the log level Info
    // so that debug and trace records are never produced.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    wxApp::SetInstance(new ZERVConfigApp);
    return wxEntry(argc, argv);
}
