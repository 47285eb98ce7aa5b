#pragma once
// The progress dialog of a background job: its message over a pulsing gauge,
// no buttons. While it is open every other window of the program is
// disabled (application-modal), yet it runs in the program's own event loop,
// so the job's end can close it from any handler.

#include <wx/dialog.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <memory>

class wxGauge;

class CJobProgressDlg : public wxDialog {
public:
    CJobProgressDlg(wxWindow* parent, const wxString& caption, const wxString& message);
    ~CJobProgressDlg() override;

    // Moves the gauge on (the timer does so too).
    void Pulse();

private:
    wxGauge* m_gauge = nullptr;
    wxTimer m_timer;
    std::unique_ptr<wxWindowDisabler> m_disabler;
};
