#include "manager_log.h"

#include <wx/filename.h>
#include <wx/thread.h>
#include <wx/txtstrm.h>

#include <sys/syscall.h>
#include <unistd.h>

LogToStream::LogToStream(wxFileOutputStream* stream)
    : wxLogInterposer(), m_stream(stream), m_lastLine(wxGetLocalTimeMillis()),
      m_mainThreadTid(static_cast<unsigned long>(syscall(SYS_gettid))) {}

LogToStream::~LogToStream() {
    if (m_stream) {
        m_stream->Sync();
        m_stream->Close();
    }
}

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
    // Records logged on the GUI thread carry the kernel's thread id; records
    // queued from worker threads carry the toolkit's id of their thread.
    unsigned long tid = info.threadId == wxThread::GetMainId() ? m_mainThreadTid
                                                                : static_cast<unsigned long>(info.threadId);
    line += wxString::Format("%lu T:%lu ", static_cast<unsigned long>(now - last), tid);
    line += LogLevelTag(level);
    line += msg;
    return line;
}

void LogToStream::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
    DoLogTextAtLevel(level, FormatRecord(level, msg, info));
    m_lastLine = wxGetLocalTimeMillis();
}

void LogToStream::DoLogTextAtLevel(wxLogLevel, const wxString& msg) { DoLogText(msg); }

void LogToStream::DoLogText(const wxString& msg) {
    if (!m_stream || !m_stream->IsOk()) return;
    wxTextOutputStream text(*m_stream, wxEOL_NATIVE, wxConvUTF8);
    text << msg << '\n';
    text.Flush();
    m_stream->Sync();
}

void LogLibraryText(int level, const std::string& text) {
    wxString message = wxString::FromUTF8(text);
    if (level == 50) {
        wxLogError("%s", message);
    } else if (level == 40) {
        wxLogWarning("%s", message);
    } else if (level >= 30) {
        wxLogInfo("%s", message);
    } else if (level == 10) {
        wxLogTrace("crypto", "%s", message);
    }
}

wxString ChooseLogFileName(const wxString& folder, const wxDateTime& now) {
    wxString date = now.Format("%Y-%m-%d");
    wxString path = wxFileName(folder, wxString::Format("zerv-manager-%s.log", date)).GetFullPath();
    for (int n = 1; wxFileName::Exists(path); ++n)
        path = wxFileName(folder, wxString::Format("zerv-manager-%s-%d.log", date, n)).GetFullPath();
    return path;
}
