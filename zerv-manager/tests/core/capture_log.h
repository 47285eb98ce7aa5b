#pragma once
// Collects the toolkit's log lines while it lives.

#include <wx/log.h>

#include <string>

class CaptureLog : public wxLog {
public:
    CaptureLog() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~CaptureLog() override { wxLog::SetActiveTarget(m_previous); }
    std::string text;

protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& msg) override { text += std::string(msg.utf8_str()) + "\n"; }

private:
    wxLog* m_previous;
};
