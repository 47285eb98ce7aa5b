#include "manager_log.h"

#include <wx/filename.h>
#include <wx/thread.h>
#include <wx/textfile.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

const char* const kLogThreadIdKey = "zerv.tid";

namespace {

std::atomic<LogToStream*> g_installed{nullptr};

}  // namespace

unsigned long CurrentThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

LogToStream::LogToStream(wxFileOutputStream* stream, const wxString& path)
    : wxLogInterposer(), m_stream(stream), m_lastLine(wxGetLocalTimeMillis()), m_path(path)
{
    g_installed = this;
}

LogToStream::~LogToStream()
{
    LogToStream* self = this;
    g_installed.compare_exchange_strong(self, nullptr);
    if (m_stream && m_stream->IsOk()) {
        // Every line was synced as it was written; the descriptor is closed
        // without the toolkit's logging of a failure.
        wxLogNull quiet;
        m_stream->Close();
    }
}

LogToStream* LogToStream::Installed() { return g_installed; }

LogThread::LogThread() : m_previous(wxLog::SetThreadActiveTarget(LogToStream::Installed())) {}

LogThread::~LogThread() { wxLog::SetThreadActiveTarget(m_previous); }

const char* LogLevelTag(wxLogLevel level)
{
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

wxString LogToStream::FormatRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    wxString line = wxDateTime(static_cast<time_t>(info.timestamp)).Format("%H:%M:%S:");
    uint32_t now = static_cast<uint32_t>(wxGetLocalTimeMillis().GetValue());
    uint32_t last = static_cast<uint32_t>(m_lastLine.GetValue());
    // A record is written on the thread that logged it, or it was queued for
    // the GUI thread with its thread's id stored; otherwise only the
    // toolkit's id of its thread is known.
    wxUIntPtr stored = 0;
    unsigned long tid = info.GetNumValue(kLogThreadIdKey, &stored)  ? static_cast<unsigned long>(stored)
                        : info.threadId == wxThread::GetCurrentId() ? CurrentThreadId()
                                                                    : static_cast<unsigned long>(info.threadId);
    line += wxString::Format("%lu T:%lu ", static_cast<unsigned long>(now - last), tid);
    line += LogLevelTag(level);
    line += msg;
    return line;
}

void LogToStream::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    DoLogTextAtLevel(level, FormatRecord(level, msg, info));
    m_lastLine = wxGetLocalTimeMillis();
}

void LogToStream::DoLogTextAtLevel(wxLogLevel, const wxString& msg) { DoLogText(msg); }

void LogToStream::DoLogText(const wxString& msg)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // A record logged while a line is written (by the toolkit, say) is
    // dropped: the log never logs into itself.
    if (m_writing || m_failed || !m_stream || !m_stream->IsOk())
        return;
    m_writing = true;
    // Written to the descriptor directly: the toolkit's file class logs its
    // own failures, which would come back here.
    wxCharBuffer line = (msg + wxTextFile::GetEOL()).utf8_str();
    const char* data = line.data();
    size_t length = line.length();
    int fd = m_stream->GetFile()->fd();
    int error = 0;
    while (length > 0 && error == 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    if (error == 0 && fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS)
        error = errno;
    if (error != 0) {
        // Said once, where it cannot fail the same way; the file keeps what
        // it holds and no further line is tried.
        m_failed = true;
        std::fprintf(stderr, "Zerv_Manager: cannot write the log file %s: %s; the log stops here.\n",
                     static_cast<const char*>(m_path.utf8_str()), std::strerror(error));
        std::fflush(stderr);
    }
    m_writing = false;
}

void LogLibraryText(int level, const std::string& text)
{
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
    if (!wxLog::IsLevelEnabled(toolkit, wxLOG_COMPONENT))
        return;
    wxLogger logger(toolkit, __FILE__, __LINE__, __func__, wxLOG_COMPONENT);
    logger.Store(kLogThreadIdKey, static_cast<wxUIntPtr>(CurrentThreadId()));
    if (toolkit == wxLOG_Trace)
        logger.LogTrace("crypto", "%s", message);
    else
        logger.Log("%s", message);
}

wxString ChooseLogFileName(const wxString& folder, const wxDateTime& now)
{
    wxString date = now.Format("%Y-%m-%d");
    wxString path = wxFileName(folder, wxString::Format("zerv-manager-%s.log", date)).GetFullPath();
    for (int n = 1; wxFileName::Exists(path); ++n)
        path = wxFileName(folder, wxString::Format("zerv-manager-%s-%d.log", date, n)).GetFullPath();
    return path;
}
