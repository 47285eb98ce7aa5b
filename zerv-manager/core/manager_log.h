#pragma once
// The manager's log: one file per start, every toolkit log record one line.

#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/wfstream.h>

#include <memory>
#include <mutex>
#include <string>

// Writes every toolkit log record of the program to its file, one synced line
// each: "%H:%M:%S:", the milliseconds since the previous line, the kernel's
// id of the thread that logged (gettid), the level tag and the message.
// Installs itself as the active log target. Lines from several threads are
// written one at a time. When a line cannot be written (a full disk, say),
// standard error is told once and the log stops; the program goes on.
class LogToStream : public wxLogInterposer {
public:
    // Takes ownership of stream; path names the file in the failure message.
    explicit LogToStream(wxFileOutputStream* stream, const wxString& path = wxString());
    ~LogToStream() override;

    // The one that is installed, or null.
    static LogToStream* Installed();

    // One line, without its line end.
    wxString FormatRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;
    void DoLogText(const wxString& msg) override;

private:
    std::unique_ptr<wxFileOutputStream> m_stream;
    wxLongLong m_lastLine;
    wxString m_path;
    std::recursive_mutex m_lock;
    bool m_writing = false;  // a line is being written
    bool m_failed = false;   // a line could not be written: the log has stopped
};

// The record key under which the kernel's id of the logging thread travels
// with a record that the toolkit queues for the GUI thread.
extern const char* const kLogThreadIdKey;

// The calling thread's kernel id.
unsigned long CurrentThreadId();

// For the life of this object the calling worker thread's toolkit log records
// go to the installed LogToStream at once, with this thread's id, instead of
// being queued for the GUI thread. A worker thread that logs with the
// toolkit's macros creates one at its start.
class LogThread {
public:
    LogThread();
    ~LogThread();
    LogThread(const LogThread&) = delete;
    LogThread& operator=(const LogThread&) = delete;

private:
    wxLog* m_previous;
};

// The level tag of a toolkit log level ("(E): " and so on; empty where none).
const char* LogLevelTag(wxLogLevel level);

// The bridge from the library log levels (10 TRACE ... 50 ERROR) to toolkit
// records: 50 error, 40 warning, 30 and other levels from 30 info, 10 a trace
// under the mask "crypto", others below 30 nothing. The text is UTF-8 and is
// logged as it is, never used as a format. It may be called on any thread: the
// record carries the caller's thread id.
void LogLibraryText(int level, const std::string& text);

// The name of this start's log file in folder: "zerv-manager-DATE.log", or
// "zerv-manager-DATE-N.log" with the first free N from 1.
wxString ChooseLogFileName(const wxString& folder, const wxDateTime& now);
