/*
 * Starts the program and ends it. Start-up declares the command line, makes the data directory and
 * a log file for this start, then initializes curl and the image handlers. Only after that does it
 * build and show the main window. Exit unloads the provider library that the main window loaded,
 * and the app also passes library log messages on to the toolkit's log.
 */
#include "manager_app.h"

#include "main_window.h"
#include "manager_config.h"
#include "manager_log.h"
#include "provider_loader.h"

#include <curl/curl.h>
#include <wx/image.h>
#include <wx/wfstream.h>

#include <cstdlib>
#include <ctime>

wxIMPLEMENT_CLASS(ZERVConfigApp, wxApp);

wxBEGIN_EVENT_TABLE(ZERVConfigApp, wxApp)
wxEND_EVENT_TABLE()

ZERVConfigApp::~ZERVConfigApp() = default;

// Null before any application object exists, and also when the running application is not a
// ZERVConfigApp.
ZERVConfigApp* wxGetApp() { return dynamic_cast<ZERVConfigApp*>(wxApp::GetInstance()); }

void ZERVConfigApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    static const wxCmdLineEntryDesc kCommandLine[] = {
        {wxCMD_LINE_SWITCH, "u", "update", "Perform firmware update", wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
        {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};
    parser.SetDesc(kCommandLine);
    // Only "-" starts a switch, so "/u" is never read as the update switch.
    parser.SetSwitchChars("-");
}

bool ZERVConfigApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    (void)parser.Found("u");  // accepted; it changes nothing
    return true;
}

CMainWindow* CreateMainWindow()
{
    return new CMainWindow(nullptr, ID_MAINWINDOW, _("Ostrane Device Manager"), wxDefaultPosition,
                           wxSize(wxDefaultCoord, 500), wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
}

bool ZERVConfigApp::OnInit()
{
    if (!wxApp::OnInit())
        return false;
    SetAppName("Ostrane Device Manager");
    wxString folder = DataDirectory();
    // A failure ends start-up with false before any log file or window is made.
    if (!CreateDataDirectory(folder)) {
        wxLogError("Failed to create data directory!");
        return false;
    }
    wxDateTime now = wxDateTime::Now();
    wxString logPath = ChooseLogFileName(folder, now);
    // Seeds rand() with the start time in whole seconds.
    std::srand(static_cast<unsigned>(now.GetTicks()));
    new LogToStream(new wxFileOutputStream(logPath), logPath);
    wxLogMessage("%s V%s starting...", GetAppName(), kProgramVersion);
    // A curl failure is only logged; start-up goes on without it.
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        wxLogError("Global init failed");
    wxImage::AddHandler(new wxXPMHandler);
    wxImage::AddHandler(new wxPNGHandler);
    wxImage::AddHandler(new wxJPEGHandler);
    wxImage::AddHandler(new wxGIFHandler);
    m_mainWindow = CreateMainWindow();
    m_mainWindow->Show(true);
    return true;
}

int ZERVConfigApp::OnExit()
{
    vUnloadLib(CMainWindow::s_library);
    // Cleared so no unloaded handle stays behind.
    CMainWindow::s_library = nullptr;
    return wxApp::OnExit();
}

void ZERVConfigApp::log(int level, const std::string& text) { LogLibraryText(level, text); }
