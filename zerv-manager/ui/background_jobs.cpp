// The main window's one background job at a time: started behind its own
// progress dialog, ended by its thread's event, waited for when the window
// closes.

#include "main_window.h"

#include "job_progress_dlg.h"
#include "message_boxes.h"
#include "window_user_interface.h"
#include "worker_thread.h"

#include <wx/log.h>
#include <wx/utils.h>

#include <exception>

struct CMainWindow::RunningJob {
    std::unique_ptr<CWorkerThread> thread;
    CJobProgressDlg* progress = nullptr;  // this job's own
    bool started = false;                   // its thread runs (and is joined at the end)
    std::function<void(UserInterface&, const JobResult&)> done;
};

bool CMainWindow::StartJob(long job, const wxString& progressText, std::function<void(JobResult&)> work,
                           std::function<void(UserInterface&, const JobResult&)> done) {
    if (m_job) {
        ShowErrorBox(this, _("The device is busy - please wait until the running job has ended."));
        return false;
    }
    auto running = std::make_shared<RunningJob>();
    running->done = std::move(done);
    try {
        running->thread = std::make_unique<CWorkerThread>(this, job, std::move(work));
        if (!CWorkerThread::MayCreate() || running->thread->Create() != wxTHREAD_NO_ERROR) running->thread.reset();
    } catch (const std::exception& e) {
        wxLogError("Worker construction failed: %s", e.what());
        running->thread.reset();
    }
    if (!running->thread) {
        wxLogError("Can't create thread!");
        ShowStopBox(this, _("Can't create thread!"));
        return false;
    }
    running->progress = new CJobProgressDlg(this, _("Progress dialog"), progressText);
    m_progressDialog = running->progress;
    m_job = running;
    SetDeviceBusy(true);
    running->started = running->thread->Run() == wxTHREAD_NO_ERROR;
    if (!running->started) {
        EndRunningJob();
        SetDeviceBusy(false);
        wxLogError("Can't create thread!");
        ShowStopBox(this, _("Can't create thread!"));
        return false;
    }
    return true;
}

std::shared_ptr<CMainWindow::RunningJob> CMainWindow::EndRunningJob() {
    std::shared_ptr<RunningJob> job = std::move(m_job);
    m_job.reset();
    if (!job) return job;
    if (job->started) job->thread->Wait();
    if (job->progress != nullptr) {
        if (m_progressDialog == job->progress) m_progressDialog = nullptr;
        delete job->progress;
        job->progress = nullptr;
    }
    return job;
}

void CMainWindow::OnWorkerEvent(wxThreadEvent& event) {
    if (event.GetInt() >= 0) {
        if (m_progressDialog != nullptr) m_progressDialog->Pulse();
        return;
    }
    // An event of a job that was already ended (the window waited for it) is not reported twice.
    if (!m_job || m_job->thread->Job() != event.GetExtraLong()) return;
    std::shared_ptr<RunningJob> job = EndRunningJob();
    SetDeviceBusy(false);
    Enable();
    wxWakeUpIdle();
    JobResult result;
    result.ok = event.GetInt() == -1;
    result.message = std::string(event.GetString().utf8_str());
    result.payload = event.GetPayload<std::string>();
    CWindowUserInterface ui(this, this);
    if (job->done) job->done(ui, result);
}

void CMainWindow::OnClose(wxCloseEvent& event) {
    if (m_job) {
        // The job talks to the device and cannot be stopped halfway: the
        // window closes once it has ended, and its result is not shown.
        wxLogMessage("Closing: waiting for the running job to end");
        wxBusyCursor busy;
        EndRunningJob();
        SetDeviceBusy(false);
    }
    event.Skip();
}
