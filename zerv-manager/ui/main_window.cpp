#include "main_window.h"

#include "manager_config.h"
#include "message_boxes.h"
#include "pictures.h"
#include "provider_loader.h"
#include "sign_verify_files_commands.h"
#include "window_user_interface.h"

#include <wx/bmpbuttn.h>
#include <wx/choice.h>
#include <wx/html/htmlwin.h>
#include <wx/icon.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/sizer.h>

#include <algorithm>
#include <type_traits>

const char* const kProgramVersion = "3.2";

static_assert(std::is_same<wxDllType, void*>::value, "the header keeps the library handle as void*");
void* CMainWindow::s_library = nullptr;

void CUserPinCache::Wipe()
{
    std::fill(m_password.begin(), m_password.end(), '\0');
    m_password.clear();
}

wxIMPLEMENT_CLASS(CMainWindow, wxFrame);

CMainWindow::CMainWindow(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
                         long style)
    : m_configHolder(std::make_unique<CConfig>()), m_config(*m_configHolder)
{
    Create(parent, id, title, pos, size, style, "frame");
    CreateControls();
    GetSizer()->SetSizeHints(this);
    Centre();
    SetSize(wxSize(GetSize().GetWidth(), 500));
    Centre();
    Raise();
}

CMainWindow::~CMainWindow()
{
    AbandonVersionCheck();
    // A job still running ends before its window; its event is dropped with the window.
    EndRunningJob();
}

void CMainWindow::CreateControls()
{
    // 1. Menus from the command list: "&Help" first, then "&Tools".
    wxMenuBar* bar = new wxMenuBar;
    wxMenu* help = new wxMenu;
    m_toolsMenu = new wxMenu;
    for (const CommandRow& row : CommandRows()) {
        switch (row.place) {
        case CommandPlace::kHelpMenu: help->Append(row.id, wxGetTranslation(row.label)); break;
        case CommandPlace::kToolsMenuAfterSeparator:
            m_toolsMenu->AppendSeparator();
            m_toolsMenu->Append(row.id, wxGetTranslation(row.label));
            break;
        case CommandPlace::kToolsMenu: m_toolsMenu->Append(row.id, wxGetTranslation(row.label)); break;
        case CommandPlace::kButton: break;
        }
    }
    bar->Append(help, _("&Help"));
    bar->Append(m_toolsMenu, _("&Tools"));
    SetMenuBar(bar);

    // 2. Controls: the button row above the information page.
    wxBoxSizer* frameSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(frameSizer);
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    frameSizer->Add(row, 0, wxEXPAND | wxALL, 5);

    wxBitmapButton* logo = new wxBitmapButton(this, ID_LOGO_BUTTON, LoadPicture("logo.png"), wxDefaultPosition,
                                              wxDefaultSize, wxBU_AUTODRAW);
    row->Add(logo, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_deviceChoice = new wxChoice(this, ID_DEVICE_CHOICE, wxDefaultPosition, wxSize(200, -1));
    row->Add(m_deviceChoice, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_refreshButton = new wxBitmapButton(this, ID_REFRESH_BUTTON, LoadPicture("sync.png"), wxDefaultPosition,
                                         wxSize(50, 50), wxBU_AUTODRAW);
    m_refreshButton->SetToolTip(_("Refresh device list"));
    row->Add(m_refreshButton, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_settingsButton = new wxBitmapButton(this, ID_SETTINGS_BUTTON, LoadPicture("cogs.png"), wxDefaultPosition,
                                          wxSize(50, 50), wxBU_AUTODRAW);
    m_settingsButton->SetToolTip(wxGetTranslation(FindCommandRow(ID_SETTINGS_BUTTON)->label));
    row->Add(m_settingsButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_twoFactorButton = new wxButton(this, ID_2FA_BUTTON, wxGetTranslation(FindCommandRow(ID_2FA_BUTTON)->label));
    row->Add(m_twoFactorButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    m_infoPage = new wxHtmlWindow(this, ID_HTML_WINDOW, wxDefaultPosition, wxSize(200, 150),
                                  wxHW_SCROLLBAR_AUTO | wxSUNKEN_BORDER | wxHSCROLL | wxVSCROLL, "htmlWindow");
    frameSizer->Add(m_infoPage, 1, wxEXPAND | wxALL, 5);

    // 3. The icon, 4. (the Settings label is the row's own), 5. the version
    // in the title.
    wxBitmap icon = LoadPicture("hsmtool.png");
    if (icon.IsOk()) {
        wxIcon frameIcon;
        frameIcon.CopyFromBitmap(icon);
        SetIcon(frameIcon);
    }
    SetTitle(GetTitle() + " V" + kProgramVersion);

    // 6. The commands, the device row, thread and file events.
    BindCommands();

    // 7. Settings and provider.
    m_config.LoadConfig();
    if (!m_config.m_movedAside.empty()) {
        // Told once, when the window is up: the settings were not lost.
        wxString text = wxString::Format(_("The settings file %s could not be used. It was moved to %s; the "
                                           "program goes on with its default settings."),
                                         m_config.m_path, wxString(m_config.m_movedAside.c_str(), wxConvFile));
        m_config.m_movedAside.clear();
        CallAfter([this, text] { ShowWarning(this, text, _("Settings")); });
    }
    int loaded = LoadProvider();

    // 8. The weekly version check runs on a worker thread when one is due and
    // the provider loaded; the time of the check is kept even when its
    // thread cannot be made.
    if (loaded == kLoadOk && m_config.IsUpdateCheckDue()) {
        m_config.m_lastCheck = wxDateTime::Now();
        StartVersionCheck();
    }

    // 9., 10.
    m_config.SaveConfig();
    DoDeviceRefresh();
}

void CMainWindow::BindCommands()
{
    for (const CommandRow& row : CommandRows()) {
        // The command runs once the event is over: the menu has closed and
        // the window is drawn again before the device is called.
        auto run = [this, &row](wxCommandEvent&) { CallAfter([this, &row] { RunCommand(row); }); };
        Bind(row.place == CommandPlace::kButton ? wxEVT_BUTTON : wxEVT_MENU, run, row.id);
    }
    Bind(wxEVT_CHOICE, &CMainWindow::OnDeviceChoiceSelected, this, ID_DEVICE_CHOICE);
    Bind(wxEVT_BUTTON, &CMainWindow::OnRefreshClick, this, ID_REFRESH_BUTTON);
    Bind(wxEVT_THREAD, &CMainWindow::OnUpdateEvent, this, ID_UPDATE_EVENT);
    Bind(wxEVT_THREAD, &CMainWindow::OnWorkerEvent, this, ID_WORKER_EVENT);
    Bind(wxEVT_BUTTON, &CMainWindow::OnFileEvent, this, ID_FILE_EVENT);
    Bind(wxEVT_CLOSE_WINDOW, &CMainWindow::OnClose, this);
}

int CMainWindow::LoadProvider()
{
    wxDllType library = nullptr;
    std::string why;
    int result = m_config.m_pkcs11Lib.empty() ? iLoadDefaultLib(&library, &why)
                                              : iLoadLib(&library, &pFunctionList, m_config.m_pkcs11Lib.c_str(), &why);
    if (result == kLoadOk) {
        // A new window (as in tests) replaces the library of the last one.
        vUnloadLib(s_library);
        s_library = library;
        m_loadFailure.clear();
    } else {
        m_loadFailure = wxString::FromUTF8(why);
        wxLogMessage("Failed to load shared library: %s", m_loadFailure);
    }
    return result;
}

void CMainWindow::ShowPage(const wxString& html)
{
    m_pageText = html;
    m_infoPage->SetPage(html);
}

bool CMainWindow::VendorCheck()
{
    if (vendorFunctions.count != 0)
        return true;
    ShowErrorBox(this, NoVendorFunctionsMessage());
    return false;
}

void CMainWindow::OnDeviceChoiceSelected(wxCommandEvent&)
{
    // The page follows the selection; the next command uses it too.
    ShowSelectedDevicePage(true);
}

void CMainWindow::OnRefreshClick(wxCommandEvent&) { DoDeviceRefresh(); }

void CMainWindow::SetDeviceBusy(bool busy)
{
    m_deviceBusy = std::max(0, m_deviceBusy + (busy ? 1 : -1));
    bool enable = m_deviceBusy == 0;
    for (const CommandRow& row : CommandRows()) {
        if (!row.NeedsDevice())
            continue;
        if (row.place == CommandPlace::kButton) {
            if (wxWindow* button = FindWindow(row.id))
                button->Enable(enable);
        } else if (GetMenuBar()->FindItem(row.id) != nullptr) {
            GetMenuBar()->Enable(row.id, enable);
        }
    }
    m_refreshButton->Enable(enable);
}

// Built with the background jobs.
void CMainWindow::OnFileEvent(wxCommandEvent& event)
{
    wxLogDebug("Got file event.");
    // The signature file named by the event, in the verify dialog.
    CWindowUserInterface ui(this, this);
    if (VerifyFilesDialog* dialog = ui.dialogs.Find<VerifyFilesDialog>())
        dialog->VerifyFiles(event.GetString());
}
