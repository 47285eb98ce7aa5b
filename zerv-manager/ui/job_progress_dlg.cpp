/*
 * Shows a caption-only dialog with a message above a pulsing gauge while a job runs. The
 * constructor builds the controls and shows the dialog without a modal loop. It then disables
 * every other window and starts a 100 ms timer that calls Pulse. The destructor stops the timer
 * and re-enables the windows.
 */
#include "job_progress_dlg.h"

#include "dialog_pattern.h"
#include "window_ids.h"

#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

CJobProgressDlg::CJobProgressDlg(wxWindow* parent, const wxString& caption, const wxString& message) : m_timer(this)
{
    CreateDialogWindow(this, parent, kDialogId, caption, wxDefaultPosition, wxDefaultSize, wxCAPTION, [this, &message] {
        wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
        SetSizer(top);
        top->Add(new wxStaticText(this, wxID_STATIC, message), 0, wxALL, 10);
        m_gauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(300, -1));
        top->Add(m_gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    });
    Show();
    // Passing this dialog exempts it, so only the other windows are disabled.
    m_disabler = std::make_unique<wxWindowDisabler>(this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Pulse(); });
    m_timer.Start(100);
    Pulse();
}

CJobProgressDlg::~CJobProgressDlg()
{
    m_timer.Stop();
    m_disabler.reset();  // the other windows are usable again
}

void CJobProgressDlg::Pulse()
{
    if (m_gauge != nullptr)
        m_gauge->Pulse();
}
