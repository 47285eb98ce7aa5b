/*
 * Runs a job's work on a joinable thread and reports its end with a single event queued to the
 * owner. Entry initializes the provider scope when there is one, runs the work, turns a thrown
 * std::exception into a failed result, and releases the scope. Only then does it post the outcome.
 * g_refuseNextCreate is a one-shot switch for tests.
 */
#include "worker_thread.h"

#include "main_window.h"
#include "manager_log.h"

#include <atomic>
#include <exception>

namespace {
std::atomic<bool> g_refuseNextCreate{false};
}

void CWorkerThread::RefuseNextCreate() { g_refuseNextCreate = true; }
// exchange reads and clears the flag in one atomic step, so each refusal fails exactly one
// creation.
bool CWorkerThread::MayCreate() { return !g_refuseNextCreate.exchange(false); }

CWorkerThread::CWorkerThread(wxEvtHandler* owner, long job, Work work, bool holdsProvider)
    : wxThread(wxTHREAD_JOINABLE),
      m_owner(owner),
      m_job(job),
      m_work(std::move(work)),
      m_scope(holdsProvider ? std::make_unique<CProviderScope>() : nullptr)
{
}

CWorkerThread::~CWorkerThread() = default;

wxThread::ExitCode CWorkerThread::Entry()
{
    LogThread log;
    JobResult result;
    try {
        // If initialization fails, the work never runs.
        if (m_scope && m_scope->InitializeResult() != CKR_OK) {
            result.message = "Failed to initialize";
        } else {
            m_work(result);
        }
    } catch (const std::exception& e) {
        result.ok = false;
        result.message = e.what();
    }
    // The device is free again before the window hears of the end.
    m_scope.reset();
    wxThreadEvent* event = new wxThreadEvent(wxEVT_THREAD, ID_WORKER_EVENT);
    // A successful result carries -1 and a failed one -2; the extra long lets the window match the
    // event to Job().
    event->SetInt(result.ok ? -1 : -2);
    event->SetExtraLong(m_job);
    event->SetString(wxString::FromUTF8(result.message));
    event->SetPayload(result.payload);
    // wxQueueEvent takes ownership of the event and delivers it on the owner's thread.
    wxQueueEvent(m_owner, event);
    return nullptr;
}
