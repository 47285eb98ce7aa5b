#pragma once
// The program's one top-level window: the device row, the information page,
// the menus, and the runner that runs every command of the command list.
// Light on purpose: the toolkit's controls are only declared here.

#include "command_list.h"
#include "window_ids.h"

#include <p11-kit/pkcs11.h>

#include <wx/frame.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CConfig;
class wxBitmapButton;
class wxButton;
class wxChoice;
class wxHtmlWindow;
class wxMenu;
class CJobProgressDlg;

// The user password of one device, in memory only. The password is not empty
// only after a login with it succeeded on the device with that serial number.
class CUserPinCache {
public:
    ~CUserPinCache() { Wipe(); }
    // Zeroes and empties the password; the serial number stays.
    void Wipe();

    std::string m_password;  // UTF-8
    std::string m_serial;    // UTF-8, as the device list shows it
};

class CMainWindow : public wxFrame {
    wxDECLARE_CLASS(CMainWindow);

public:
    CMainWindow(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
                long style);
    ~CMainWindow() override;

    void CreateControls();

    // Rebuilds the device list and the information page from the provider;
    // refused (false, nothing changed) while a worker holds the device.
    bool DoDeviceRefresh();

    // Runs one row of the command list: its steps, then its body inside one
    // provider scope with the slot of the selected device.
    void RunCommand(const CommandRow& row);

    // Services for the commands and dialogs.
    CK_SLOT_ID GetSelectedSlot();
    std::string GetSelectedSerial();
    std::string GetUserPassword(wxWindow* parent);
    bool CheckDeviceInitialized();

    // Every command that logged in with the password from GetUserPassword
    // passes the result here: a password the device refuses
    // (CKR_PIN_INCORRECT) is wiped at once, so it is never sent again and
    // cannot walk the device into lock-out.
    void CheckPasswordResult(CK_RV rv);

    // The command steps that every handler shares; each false return has
    // shown its message and ends the command.
    bool VendorCheck();
    bool DeviceCheck();   // a device is listed
    bool FirmwareGate();  // the selected device's firmware can back up and restore
    // A copy of the selected device's token information.
    CK_TOKEN_INFO SelectedTokenInfo();

    // While a worker holds a provider scope (key generation, firmware
    // update) the device is busy: the rows that need it are disabled and
    // refused, and a refresh is refused. Calls nest.
    void SetDeviceBusy(bool busy);
    bool DeviceBusy() const { return m_deviceBusy > 0; }

    // Runs work on a worker thread behind an application-modal progress
    // dialog with this text, the device busy until it ends; then done runs on
    // the GUI thread. One job at a time: false (said so) while one runs, or
    // when the thread cannot be made or started. Job numbers: kRsaKeyPairJob.
    static constexpr long kRsaKeyPairJob = 0;
    static constexpr long kVersionCheckJob = 2;
    static constexpr long kFirmwareUpdateJob = 3;
    bool StartJob(long job, const wxString& progressText, std::function<void(JobResult&)> work,
                  std::function<void(UserInterface&, const JobResult&)> done);
    bool JobRunning() const { return m_job != nullptr; }

    // The start-up version check: the update server asked on a detached
    // thread of its own that holds no job slot and no device (the device
    // commands and jobs run meanwhile); a newer version is offered when it
    // answers. Closing the window never waits for it: a check still running
    // then stops and its answer is dropped.
    void StartVersionCheck();
    bool VersionCheckRunning() const;
    // The firmware update of the device with this serial number through the
    // update server, on a worker with no provider scope (the session
    // finalizes the provider and drives the device through its raw port):
    // the window and the refresh button disabled and the device busy until
    // it ends; each progress text of the session replaces the information
    // page, the final text is shown in a notice. False (said so, the window
    // usable) when the thread cannot be made or started.
    bool StartFirmwareUpdate(const std::string& serial);
    // Where a download address is opened (the default browser); tests
    // replace it. Only an https address is ever handed to it.
    static std::function<bool(const wxString&)> s_openBrowser;
    static bool OpenDownloadAddress(const std::string& address);

    // The information page: the table of the selected device from the
    // token information of the last refresh (after the library line when
    // withLibrary, and after the note when there is one).
    void ShowSelectedDevicePage(bool withLibrary = false, const wxString& note = wxString());
    void ShowPage(const wxString& html);
    // The HTML fragment last shown on the information page.
    const wxString& PageText() const { return m_pageText; }

    // The running job's own progress dialog; null when no job runs.
    CJobProgressDlg* JobProgressDialog() const { return m_progressDialog; }

    // The program's settings as this window holds them: read at start-up,
    // changed by the settings dialog.
    const CConfig& Config() const { return m_config; }

    // The loaded provider's handle (unloaded when the program ends).
    static void* s_library;

private:
    int LoadProvider();
    void BindCommands();
    // A row's steps, in the row's order; false when one ended the command
    // (it has shown its own message).
    bool RunSteps(const CommandRow& row, CommandContext& context);

    void OnDeviceChoiceSelected(wxCommandEvent& event);
    void OnRefreshClick(wxCommandEvent& event);
    void OnUpdateEvent(wxThreadEvent& event);
    void OnWorkerEvent(wxThreadEvent& event);
    void OnFileEvent(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    // Waits for the running job's thread and closes its own progress dialog;
    // the job that was running, or null.
    struct RunningJob;
    std::shared_ptr<RunningJob> EndRunningJob();
    // The job's thread made (false when it cannot be made or created) and
    // kept as the running job.
    bool LaunchJob(std::shared_ptr<RunningJob> job, long number, std::function<void(JobResult&)> work,
                   bool holdsProvider);
    // Runs a launched job that holds the device, marked busy until it ends;
    // false (said so) when its thread does not start.
    bool RunDeviceJob(const std::shared_ptr<RunningJob>& running);

    // The running version check's link to this window.
    struct VersionCheck;
    std::shared_ptr<VersionCheck> m_versionCheck;
    // Lets go of a running version check: it stops, and nothing of it
    // reaches this window any more.
    void AbandonVersionCheck();
    void OnVersionCheckEnded(const JobResult& result);

    // The controls, made by CreateControls; the window owns them.
    wxChoice* m_deviceChoice = nullptr;
    wxBitmapButton* m_refreshButton = nullptr;
    wxBitmapButton* m_settingsButton = nullptr;
    wxButton* m_twoFactorButton = nullptr;
    wxHtmlWindow* m_infoPage = nullptr;
    wxMenu* m_toolsMenu = nullptr;
    // The listed devices of the last refresh, in the device row's order.
    std::vector<CK_TOKEN_INFO> m_tokenInfos;
    std::vector<CK_SLOT_ID> m_slotIds;
    CJobProgressDlg* m_progressDialog = nullptr;  // the running job's own
    CUserPinCache m_pinCache;
    std::unique_ptr<CConfig> m_configHolder;
    CConfig& m_config;

    wxString m_pageText;
    wxString m_libraryTable;  // the library line of the last refresh's page
    wxString m_loadFailure;   // why the provider did not load at start-up, shown on the page
    int m_deviceBusy = 0;
    std::shared_ptr<RunningJob> m_job;
};

// False when backup and restore must not run on this device.
bool CheckFirmwareForBackup(wxWindow* parent, const CK_TOKEN_INFO& info);

// The device table of the information page, appended to page.
void FormatTokenInfo(wxString& page, const CK_TOKEN_INFO& info);
void AddInfoRow(wxString& page, const wxString& label, const wxString& value);
void AddInfoRowYesNo(wxString& page, const wxString& label, CK_FLAGS flag);
