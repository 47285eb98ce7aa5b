#pragma once
// A job of the main window on a worker thread: the work runs there with a
// provider scope of its own (taken on the GUI thread before the thread
// starts, so the device stays initialized between the command and the job,
// and ended on the worker when the work is over), and its end is one
// ID_WORKER_EVENT queued to the window. The thread is joinable: the window
// keeps it until the event has come, and waits for it before it is
// destroyed, so no job ever posts to a window that is gone.

#include "command_context.h"

#include <wx/event.h>
#include <wx/thread.h>

#include <functional>
#include <memory>

class CWorkerThread : public wxThread {
public:
    using Work = std::function<void(JobResult&)>;

    // owner receives the event; job is the number it carries (its extra
    // long). A job that needs no provider (holdsProvider false) has no
    // provider scope: the version check, and the firmware update, whose
    // session finalizes the provider and drives the device through its raw
    // port while the window keeps the device busy.
    CWorkerThread(wxEvtHandler* owner, long job, Work work, bool holdsProvider = true);
    ~CWorkerThread() override;

    long Job() const { return m_job; }

    // For tests: the next thread creation of a job fails as when the system
    // has no thread left. MayCreate answers (and clears) it.
    static void RefuseNextCreate();
    static bool MayCreate();

protected:
    ExitCode Entry() override;

private:
    wxEvtHandler* m_owner;
    long m_job;
    Work m_work;
    std::unique_ptr<CProviderScope> m_scope;
};
