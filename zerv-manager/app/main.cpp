// Zerv_Manager's entry point: the application object of ui/manager_app.
#include "manager_app.h"

#include <wx/log.h>

// The release build's start: no assertion dialogs, and the log level Info so
// that debug and trace records are never produced.
class ZervManagerInit {
public:
    ZervManagerInit() {
        wxSetAssertHandler(nullptr);
        wxLog::SetLogLevel(wxLOG_Info);
    }
};
static ZervManagerInit s_init;

wxIMPLEMENT_APP(ZERVConfigApp);
