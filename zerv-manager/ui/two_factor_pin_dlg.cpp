/*
 * Shows time-based one-time codes computed on the device. Construction opens a logged-in session,
 * lists the secret keys carrying the OTP label and computes the first code, and the opener shows
 * the dialog only when it is Ready. A repeating one-second timer reads the clock, recomputes the
 * code when the time step changes, and moves the countdown gauge. Changing the key or the pin size
 * recomputes at once. The clock is a replaceable function shared by every instance. A failed
 * computation clears the code and stops the timer until a setting changes.
 */
#include "two_factor_pin_dlg.h"

#include "dialog_grid.h"
#include "dialog_pattern.h"
#include "message_boxes.h"
#include "password_entry.h"
#include "result_codes.h"
#include "two_factor_commands.h"
#include "window_user_interface.h"
#include "window_ids.h"

#include <wx/button.h>
#include <wx/log.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/utils.h>
#include <wx/stattext.h>

#include <ctime>

namespace {

// The length of one code step in milliseconds.
constexpr uint64_t kStepMilliseconds = kOtpStepSeconds * 1000;

uint64_t SystemMilliseconds()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Milliseconds since the epoch from the realtime clock; nanoseconds are truncated to whole
    // milliseconds.
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

OtpClock& Clock()
{
    // A function-local static, so a clock installed by SetClock is seen by every later read, in
    // this dialog or the next.
    static OtpClock clock = SystemMilliseconds;
    return clock;
}

// The step of time t and the whole seconds left in it, rounded up: 1 to 30,
// so a step that ends within the second still counts one second.
uint64_t StepAt(uint64_t t, int& secondsLeft)
{
    // With 30-second steps, t = 59,500 gives step 1 with 500 ms left, which rounds up to 1 second;
    // t = 30,000 gives step 1 with 30 seconds left.
    uint64_t step = t / kStepMilliseconds;
    uint64_t left = (step + 1) * kStepMilliseconds - t;
    secondsLeft = static_cast<int>((left + 999) / 1000);
    return step;
}

}  // namespace

wxBEGIN_EVENT_TABLE(C2FAPINDlg, wxDialog)
    EVT_CLOSE(C2FAPINDlg::OnCloseWindow)
    EVT_CHOICE(C2FAPINDlg::ID_KEY_CHOICE, C2FAPINDlg::OnSettingChanged)
    EVT_SPINCTRL(C2FAPINDlg::ID_PIN_SIZE, C2FAPINDlg::OnPinSizeChanged)
    EVT_TIMER(C2FAPINDlg::ID_2FA_TIMER, C2FAPINDlg::OnTimer)
wxEND_EVENT_TABLE()

void C2FAPINDlg::SetClock(OtpClock clock) { Clock() = clock ? std::move(clock) : OtpClock(SystemMilliseconds); }

C2FAPINDlg::C2FAPINDlg(wxWindow* parent, CommandContext& context, wxWindowID id, const wxString& caption,
                       const wxPoint& pos, const wxSize& size, long style)
    : m_context(context), m_timer(this, ID_2FA_TIMER)
{
    // SetUp runs during construction, so setup errors are shown and Ready is settled before the
    // opener decides whether to call ShowModal.
    Init();
    CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] {
        CreateControls();
        SetUp();
    });
}

C2FAPINDlg::~C2FAPINDlg()
{
    // Stops the timer before the members it uses are torn down.
    m_timer.Stop();
    // m_session closes the session; the command's provider scope finalizes.
}

void C2FAPINDlg::Init()
{
    m_keyChoice = nullptr;
    m_pinSizeSpin = nullptr;
    m_codeText = nullptr;
    m_timeGauge = nullptr;
}

void C2FAPINDlg::CreateControls()
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);

    // The two settings stay as narrow as their fields, centred above the code.
    CDialogGrid grid(this, top, wxSizerFlags().CentreHorizontal().Border(wxALL));
    m_keyChoice = new wxChoice(this, ID_KEY_CHOICE);
    grid.AddRow(_("Select Key"), m_keyChoice);
    // Codes of 1 to 8 digits, with 6 as the starting value.
    m_pinSizeSpin =
        new wxSpinCtrl(this, ID_PIN_SIZE, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1, 8, 6);
    grid.AddRow(_("Pin size"), m_pinSizeSpin);

    m_codeText = new wxTextCtrl(this, ID_CODE, wxEmptyString, wxDefaultPosition, wxSize(100, 60),
                                wxTE_READONLY | wxTE_CENTRE | wxBORDER_NONE);
    wxFont normal = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    m_codeText->SetFont(wxFont(normal.GetPointSize() * 3, normal.GetFamily(), normal.GetStyle(), wxFONTWEIGHT_BOLD));
    top->Add(m_codeText, 0, wxEXPAND | wxALL, 10);

    wxBoxSizer* countdown = new wxBoxSizer(wxHORIZONTAL);
    top->Add(countdown, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    countdown->Add(new wxStaticText(this, wxID_STATIC, _("Time left:")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // The gauge's range is one step in seconds, and it starts full until the first code sets the
    // real time left.
    m_timeGauge = new wxGauge(this, ID_TIME_GAUGE, static_cast<int>(kOtpStepSeconds), wxDefaultPosition, wxDefaultSize,
                              wxGA_HORIZONTAL);
    m_timeGauge->SetValue(static_cast<int>(kOtpStepSeconds));
    countdown->Add(m_timeGauge, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    top->Add(new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxSize(350, -1), wxLI_HORIZONTAL), 0,
             wxEXPAND | wxALL, 5);
    wxStdDialogButtonSizer* buttons = new wxStdDialogButtonSizer;
    wxButton* ok = new wxButton(this, wxID_OK, _("OK"));
    ok->SetDefault();
    buttons->AddButton(ok);
    buttons->Realize();
    top->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    // Escape closes the dialog as OK does: there is nothing to cancel.
    SetEscapeId(wxID_OK);
}

void C2FAPINDlg::SetUp()
{
    std::string errorText;
    CK_RV rv = m_cryptoUtils.OpenSessionAndLogin(m_session, errorText, m_context.slot, m_context.userPassword, CKU_USER,
                                                 CKF_SERIAL_SESSION);
    // Marks a refused PIN on the context so the command knows the stored user password was
    // rejected.
    if (rv == CKR_PIN_INCORRECT)
        m_context.userPasswordRefused = true;
    if (rv == CKR_OK) {
        // m_keyCount is set to kMaxKeys before the search and read as the number of keys found
        // after it.
        m_keyCount = kMaxKeys;
        rv = m_cryptoUtils.FindObjectsByLabel(m_session.m_session, CKO_SECRET_KEY, m_keyHandles, m_keyCount,
                                              kOtpKeyLabel);
    }
    // Every early return skips setting m_ready, so the opener never shows a dialog without keys or
    // a session.
    if (rv != CKR_OK) {
        wxString text =
            wxString::Format(_("An error occurred while setting up 2FA, error code: %s"), DescribeResult(rv));
        if (rv == CKR_PIN_INCORRECT)
            text += "\n" + CountedWrongPassword(m_context, CKU_USER);
        ShowErrorBox(GetParent(), text);
        return;
    }
    if (m_keyCount == 0) {
        ShowNotice(GetParent(), _("No 2FA keys found - first enroll a key with the \"Enroll 2FA\" menu option."),
                   _("Error"));
        return;
    }
    // One item per key, whatever its ID read gave, so items and handles stay parallel.
    for (CK_ULONG i = 0; i < m_keyCount; ++i) {
        std::vector<CK_BYTE> id;
        m_cryptoUtils.GetAttribute(errorText, m_session.m_session, m_keyHandles[i], CKA_ID, id);
        // Shown as the object browser shows IDs.
        m_keyChoice->Append(wxString::FromUTF8(IdDisplayText(std::string(id.begin(), id.end()))));
    }
    m_keyChoice->SetFocus();
    // Selecting the first key and computing its code also starts the timer.
    m_keyChoice->SetSelection(0);
    UpdateCode();
    m_ready = true;
}

void C2FAPINDlg::UpdateCode()
{
    int selection = m_keyChoice->GetSelection();
    // Guards against no selection, and against an index beyond the keys found.
    if (selection < 0 || static_cast<CK_ULONG>(selection) >= m_keyCount)
        return;
    // StepAt also sets m_secondsLeft, which the gauge shows below.
    uint64_t step = StepAt(Clock()(), m_secondsLeft);
    std::string code;
    // The 64-bit step is passed as low and high 32-bit halves; step 0x100000002 gives low 2 and
    // high 1.
    CK_RV rv = m_cryptoUtils.ComputeOtpCode(m_session.m_session, CKM_SHA_1_HMAC, m_keyHandles[selection],
                                            m_pinSizeSpin->GetValue(), static_cast<uint32_t>(step),
                                            static_cast<uint32_t>(step >> 32), code);
    if (rv != CKR_OK) {
        m_codeText->Clear();
        m_codeShown = false;
        m_timer.Stop();
        wxLogMessage("One-time code failed: 0x%lx", rv);
        ShowErrorBox(this, wxString::Format(_("An error occurred while calculating the TOTP code, error code: %s"),
                                            DescribeResult(rv)));
        return;
    }
    m_codeText->SetValue(wxString::FromUTF8(code));
    // The new code is selected so it can be copied straight away.
    m_codeText->SelectAll();
    m_shownStep = step;
    m_codeShown = true;
    m_timeGauge->SetValue(m_secondsLeft);
    // Start restarts the one-second interval from now, so ticks follow the latest recomputation.
    m_timer.Start(1000, wxTIMER_CONTINUOUS);
}

void C2FAPINDlg::OnSettingChanged(wxCommandEvent&) { UpdateCode(); }

void C2FAPINDlg::OnPinSizeChanged(wxSpinEvent&) { UpdateCode(); }

void C2FAPINDlg::OnTimer(wxTimerEvent&)
{
    // The clock decides, not a count of ticks: a late or missed tick, or a
    // dialog opened just before a step ends, never leaves the code of a
    // step that has passed on the screen.
    uint64_t step = StepAt(Clock()(), m_secondsLeft);
    // A step change, or a code missing after a failure, calls for a recompute. If that fails, the
    // timer has already stopped and the gauge is left alone.
    if (!m_codeShown || step != m_shownStep) {
        UpdateCode();
        if (!m_codeShown)
            return;
    }
    m_timeGauge->SetValue(m_secondsLeft);
}

void C2FAPINDlg::OnCloseWindow(wxCloseEvent& event)
{
    m_timer.Stop();
    // Skip lets the default close handling end the dialog once the timer is stopped.
    event.Skip();
}

namespace {

class COneTimeCodesWindow : public OneTimeCodesDialog, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    void ShowOneTimeCodes(CommandContext& context) override
    {
        wxBusyCursorSuspender idle;
        C2FAPINDlg dialog(m_ui.Parent(), context, kDialogId, _("Generate 2FA PIN"), wxDefaultPosition, wxSize(400, 300),
                          wxCAPTION | wxCLOSE_BOX | wxTAB_TRAVERSAL);
        // When setup failed or found no keys the user has already been told, so the dialog is
        // never shown.
        if (dialog.Ready())
            dialog.ShowModal();
    }
};

}  // namespace

// Registers COneTimeCodesWindow as ui's implementation of OneTimeCodesDialog.
void ProvideOneTimeCodesDialog(CWindowUserInterface& ui) { ui.Install<OneTimeCodesDialog, COneTimeCodesWindow>(); }
