#include "manager_log.h"

#include <wx/filename.h>
#include <wx/thread.h>
#include <wx/txtstrm.h>

#include <atomic>

#include <sys/syscall.h>
#include <unistd.h>

const char* const kLogThreadIdKey = "zerv.tid";

namespace {

std::atomic<LogToStream*> g_installed{nullptr};

}  // namespace

unsigned long CurrentThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

LogToStream::LogToStream(wxFileOutputStream* stream)
    : wxLogInterposer(), m_stream(stream), m_lastLine(wxGetLocalTimeMillis()) {
    g_installed = this;
}

LogToStream::~LogToStream() {
    LogToStream* self = this;
    g_installed.compare_exchange_strong(self, nullptr);
    if (m_stream) {
        m_stream->Sync();
        m_stream->Close();
    }
}

LogToStream* LogToStream::Installed() { return g_installed; }

LogThread::LogThread() : m_previous(wxLog::SetThreadActiveTarget(LogToStream::Installed())) {}

LogThread::~LogThread() { wxLog::SetThreadActiveTarget(m_previous); }

const char* LogLevelTag(wxLogLevel level) {
    switch (level) {
        case wxLOG_Error: return "(E): ";
        case wxLOG_Warning: return "(W): ";
        case wxLOG_Message: return "(M): ";
        case wxLOG_Info: return "(I): ";
        case wxLOG_Debug: return "(D): ";
        case wxLOG_Trace: return "(T): ";
        default: return "";  // fatal error, status, progress and user levels
    }
}

wxString LogToStream::FormatRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
    wxString line = wxDateTime(static_cast<time_t>(info.timestamp)).Format("%H:%M:%S:");
    uint32_t now = static_cast<uint32_t>(wxGetLocalTimeMillis().GetValue());
    uint32_t last = static_cast<uint32_t>(m_lastLine.GetValue());
    // A record is written on the thread that logged it, or it was queued for
    // the GUI thread with its thread's id stored; otherwise only the
    // toolkit's id of its thread is known.
    wxUIntPtr stored = 0;
    unsigned long tid = info.GetNumValue(kLogThreadIdKey, &stored) ? static_cast<unsigned long>(stored)
                        : info.threadId == wxThread::GetCurrentId() ? CurrentThreadId()
                                                                    : static_cast<unsigned long>(info.threadId);
    line += wxString::Format("%lu T:%lu ", static_cast<unsigned long>(now - last), tid);
    line += LogLevelTag(level);
    line += msg;
    return line;
}

void LogToStream::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    DoLogTextAtLevel(level, FormatRecord(level, msg, info));
    m_lastLine = wxGetLocalTimeMillis();
}

void LogToStream::DoLogTextAtLevel(wxLogLevel, const wxString& msg) { DoLogText(msg); }

void LogToStream::DoLogText(const wxString& msg) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!m_stream || !m_stream->IsOk()) return;
    wxTextOutputStream text(*m_stream, wxEOL_NATIVE, wxConvUTF8);
    text << msg << '\n';
    text.Flush();
    m_stream->Sync();
}

void LogLibraryText(int level, const std::string& text) {
    wxString message = wxString::FromUTF8(text);
    wxLogLevel toolkit;
    if (level == 50) {
        toolkit = wxLOG_Error;
    } else if (level == 40) {
        toolkit = wxLOG_Warning;
    } else if (level >= 30) {
        toolkit = wxLOG_Info;
    } else if (level == 10) {
        toolkit = wxLOG_Trace;
    } else {
        return;
    }
    if (!wxLog::IsLevelEnabled(toolkit, wxLOG_COMPONENT)) return;
    wxLogger logger(toolkit, __FILE__, __LINE__, __func__, wxLOG_COMPONENT);
    logger.Store(kLogThreadIdKey, static_cast<wxUIntPtr>(CurrentThreadId()));
    if (toolkit == wxLOG_Trace)
        logger.LogTrace("crypto", "%s", message);
    else
        logger.Log("%s", message);
}

wxString ChooseLogFileName(const wxString& folder, const wxDateTime& now) {
    wxString date = now.Format("%Y-%m-%d");
    wxString path = wxFileName(folder, wxString::Format("zerv-manager-%s.log", date)).GetFullPath();
    for (int n = 1; wxFileName::Exists(path); ++n)
        path = wxFileName(folder, wxString::Format("zerv-manager-%s-%d.log", date, n)).GetFullPath();
    return path;
}
