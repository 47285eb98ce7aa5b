#pragma once
// The application object: start-up, command line, the log of this start, and
// the log target the manager's other objects write to.

#include "logtarget.h"

#include <wx/app.h>
#include <wx/cmdline.h>

class CMainWindow;

class ZERVConfigApp : public ostra::ILogTarget, public wxApp {
    wxDECLARE_CLASS(ZERVConfigApp);
    wxDECLARE_EVENT_TABLE();

public:
    ZERVConfigApp() = default;
    ~ZERVConfigApp() override;

    bool OnInit() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

    // Library messages into the toolkit's log (see LogLibraryText).
    void log(int level, const std::string& text) override;

    CMainWindow* m_mainWindow = nullptr;
};

// The application object, or null when none exists; the manager's logging
// objects take it as their ostra::ILogTarget.
ZERVConfigApp* wxGetApp();

// The main window as the start-up builds it.
CMainWindow* CreateMainWindow();
