// The main window's one background job at a time: started behind its own
// progress dialog, ended by its thread's event, waited for when the window
// closes. The start-up version check runs beside it and is never waited for.

#include "main_window.h"

#include "job_progress_dlg.h"
#include "manager_config.h"
#include "message_boxes.h"
#include "token_text.h"
#include "update_rpc.h"
#include "window_user_interface.h"
#include "worker_thread.h"

#include <wx/log.h>
#include <wx/utils.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

struct CMainWindow::RunningJob {
    std::unique_ptr<CWorkerThread> thread;
    CJobProgressDlg* progress = nullptr;  // this job's own
    bool started = false;                 // its thread runs (and is joined at the end)
    bool deviceBusy = false;              // it holds the device
    std::function<void(UserInterface&, const JobResult&)> done;
};

std::function<bool(const wxString&)> CMainWindow::s_openBrowser = [](const wxString& address) {
    return wxLaunchDefaultBrowser(address);
};

bool CMainWindow::OpenDownloadAddress(const std::string& address)
{
    // Anything but https (http, file:, javascript:, a command) never reaches the browser.
    if (address.rfind("https://", 0) != 0) {
        wxLogMessage("Download address refused: not https");
        return false;
    }
    return s_openBrowser(wxString::FromUTF8(address));
}

bool CMainWindow::LaunchJob(std::shared_ptr<RunningJob> job, long number, std::function<void(JobResult&)> work,
                            bool holdsProvider)
{
    try {
        job->thread = std::make_unique<CWorkerThread>(this, number, std::move(work), holdsProvider);
        if (!CWorkerThread::MayCreate() || job->thread->Create() != wxTHREAD_NO_ERROR)
            job->thread.reset();
    } catch (const std::exception& e) {
        wxLogError("Worker construction failed: %s", e.what());
        job->thread.reset();
    }
    if (!job->thread) {
        wxLogError("Can't create thread!");
        return false;
    }
    m_job = job;
    return true;
}

bool CMainWindow::StartJob(long job, const wxString& progressText, std::function<void(JobResult&)> work,
                           std::function<void(UserInterface&, const JobResult&)> done)
{
    if (m_job) {
        ShowErrorBox(this, _("The device is busy - please wait until the running job has ended."));
        return false;
    }
    auto running = std::make_shared<RunningJob>();
    running->done = std::move(done);
    if (!LaunchJob(running, job, std::move(work), true)) {
        ShowStopBox(this, _("Can't create thread!"));
        return false;
    }
    running->progress = new CJobProgressDlg(this, _("Progress dialog"), progressText);
    m_progressDialog = running->progress;
    return RunDeviceJob(running);
}

bool CMainWindow::RunDeviceJob(const std::shared_ptr<RunningJob>& running)
{
    running->deviceBusy = true;
    SetDeviceBusy(true);
    running->started = running->thread->Run() == wxTHREAD_NO_ERROR;
    if (running->started)
        return true;
    EndRunningJob();
    SetDeviceBusy(false);
    wxLogError("Can't create thread!");
    ShowStopBox(this, _("Can't create thread!"));
    return false;
}

bool CMainWindow::StartFirmwareUpdate(const std::string& serial)
{
    if (m_job) {
        ShowErrorBox(this, _("The device is busy - please wait until the running job has ended."));
        return false;
    }
    std::string server = m_config.m_updateServer, ca = m_config.m_updateServerCA;
    auto running = std::make_shared<RunningJob>();
    running->done = [this](UserInterface& ui, const JobResult& result) {
        ui.ShowNotice(wxString::FromUTF8(result.message));
        // The list is read again: the device reports its new firmware, which
        // the firmware gate of later commands goes by.
        ShowPage(wxString());
        DoDeviceRefresh();
    };
    // The session posts its progress texts to the window itself.
    auto work = [this, server, ca, serial](JobResult& result) {
        UpdateRPC rpc(ID_UPDATE_EVENT, server, ca);
        rpc.SetEventTarget(this);
        result.ok = rpc.UpdateFirmware(serial, result.message);
    };
    wxString page = m_pageText;
    ShowPage(_("Updating device firmware... please wait until it completes."));
    // While the update runs nothing else may reach the device.
    Disable();
    m_refreshButton->Disable();
    // No provider scope: the session finalizes the provider and drives the
    // device through its raw port; the busy device keeps every command and
    // refresh away from the provider until the job's end.
    if (!LaunchJob(running, kFirmwareUpdateJob, work, false)) {
        Enable();
        m_refreshButton->Enable();
        ShowPage(page);
        ShowStopBox(this, _("Can't create thread!"));
        return false;
    }
    if (RunDeviceJob(running))
        return true;
    Enable();
    ShowPage(page);
    return false;
}

struct CMainWindow::VersionCheck {
    std::mutex mutex;
    wxEvtHandler* window = nullptr;  // null once the window has let go
    bool finished = false;
    std::atomic<bool> abandoned{false};  // stops the check's transfer
};

void CMainWindow::StartVersionCheck()
{
    if (m_versionCheck)
        return;
    if (!CWorkerThread::MayCreate()) {
        wxLogError("Can't create thread!");
        return;
    }
    auto check = std::make_shared<VersionCheck>();
    check->window = this;
    std::string server = m_config.m_updateServer, ca = m_config.m_updateServerCA;
    auto work = [check, server, ca] {
        JobResult result;
        try {
            UpdateRPC rpc(ID_WORKER_EVENT, server, ca);
            rpc.Transfer().SetStopFlag(&check->abandoned);
            std::string address;
            result.ok = rpc.CheckVersion(address);
            result.payload = address;
        } catch (const std::exception& e) {
            result.ok = false;
            result.message = e.what();
        }
        std::lock_guard<std::mutex> lock(check->mutex);
        check->finished = true;
        if (check->window == nullptr)
            return;
        wxThreadEvent* event = new wxThreadEvent(wxEVT_THREAD, ID_WORKER_EVENT);
        event->SetInt(result.ok ? -1 : -2);
        event->SetExtraLong(kVersionCheckJob);
        event->SetString(wxString::FromUTF8(result.message));
        event->SetPayload(result.payload);
        wxQueueEvent(check->window, event);
    };
    try {
        // Detached: it holds nothing the window waits for.
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
        wxLogError("Can't create thread! %s", e.what());
        return;
    }
    m_versionCheck = check;
}

bool CMainWindow::VersionCheckRunning() const
{
    if (!m_versionCheck)
        return false;
    std::lock_guard<std::mutex> lock(m_versionCheck->mutex);
    return !m_versionCheck->finished;
}

void CMainWindow::AbandonVersionCheck()
{
    if (!m_versionCheck)
        return;
    std::lock_guard<std::mutex> lock(m_versionCheck->mutex);
    m_versionCheck->window = nullptr;
    m_versionCheck->abandoned = true;
}

void CMainWindow::OnVersionCheckEnded(const JobResult& result)
{
    m_versionCheck.reset();
    // A failed check (server unreachable, a refused reply) is silent.
    if (!result.ok)
        return;
    CWindowUserInterface ui(this, this);
    if (ui.Ask(_("A software update is available - do you want to download and install the new version?"),
               _("Update available"), false))
        OpenDownloadAddress(result.payload);
}

std::shared_ptr<CMainWindow::RunningJob> CMainWindow::EndRunningJob()
{
    std::shared_ptr<RunningJob> job = std::move(m_job);
    m_job.reset();
    if (!job)
        return job;
    if (job->started)
        job->thread->Wait();
    if (job->progress != nullptr) {
        if (m_progressDialog == job->progress)
            m_progressDialog = nullptr;
        delete job->progress;
        job->progress = nullptr;
    }
    return job;
}

void CMainWindow::OnWorkerEvent(wxThreadEvent& event)
{
    if (event.GetInt() >= 0) {
        if (m_progressDialog != nullptr)
            m_progressDialog->Pulse();
        return;
    }
    if (event.GetExtraLong() == kVersionCheckJob) {
        JobResult result;
        result.ok = event.GetInt() == -1;
        result.message = std::string(event.GetString().utf8_str());
        result.payload = event.GetPayload<std::string>();
        OnVersionCheckEnded(result);
        return;
    }
    // An event of a job that was already ended (the window waited for it) is not reported twice.
    if (!m_job || m_job->thread->Job() != event.GetExtraLong())
        return;
    std::shared_ptr<RunningJob> job = EndRunningJob();
    if (job->deviceBusy)
        SetDeviceBusy(false);
    Enable();
    wxWakeUpIdle();
    JobResult result;
    result.ok = event.GetInt() == -1;
    result.message = std::string(event.GetString().utf8_str());
    result.payload = event.GetPayload<std::string>();
    CWindowUserInterface ui(this, this);
    if (job->done)
        job->done(ui, result);
}

void CMainWindow::OnClose(wxCloseEvent& event)
{
    // The version check is not waited for: it stops, unheard.
    AbandonVersionCheck();
    if (m_job) {
        // The job talks to the device and cannot be stopped halfway: the
        // window closes once it has ended, and its result is not shown.
        wxLogMessage("Closing: waiting for the running job to end");
        wxBusyCursor busy;
        if (EndRunningJob()->deviceBusy)
            SetDeviceBusy(false);
    }
    event.Skip();
}

void CMainWindow::OnUpdateEvent(wxThreadEvent& event)
{
    // Only the running firmware update's own texts; its end is its job's event.
    if (event.GetInt() < 0 || !m_job || m_job->thread->Job() != kFirmwareUpdateJob)
        return;
    // The server's text is shown as text, never as markup of the page.
    ShowPage(EscapeHtml(event.GetString()));
}
