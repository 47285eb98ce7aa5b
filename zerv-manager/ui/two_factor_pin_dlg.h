#pragma once
// The current time-based one-time code (30-second steps since 1970-01-01 UTC)
// of one of the one-time-code keys on the command's device, with the seconds
// left in the step. The device computes the HMAC with the key, which never
// leaves it. The dialog keeps one read-only user session open while it is
// shown; it lives inside the command's provider scope.

#include "command_context.h"
#include "crypto_utils.h"
#include "pkcs11_guards.h"

#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <cstdint>
#include <functional>

// Milliseconds since 1970-01-01 UTC.
using OtpClock = std::function<uint64_t()>;

class C2FAPINDlg : public wxDialog {
    wxDECLARE_EVENT_TABLE();

public:
    enum { ID_KEY_CHOICE = 10001, ID_CODE = 10002, ID_PIN_SIZE = 10003, ID_TIME_GAUGE = 10004, ID_2FA_TIMER = 10100 };
    static constexpr size_t kMaxKeys = 256;

    // Sets up while the controls are made: opens the session with the
    // context's user password, lists the keys and shows the first code. When
    // that fails it says why and Ready() is false: the dialog is not shown.
    C2FAPINDlg(wxWindow* parent, CommandContext& context, wxWindowID id, const wxString& caption, const wxPoint& pos,
               const wxSize& size, long style);
    ~C2FAPINDlg() override;

    bool Ready() const { return m_ready; }

    // The clock the codes and the countdown are taken from; tests set their
    // own. An empty clock restores the system's real-time clock.
    static void SetClock(OtpClock clock);

    wxChoice* m_keyChoice = nullptr;
    wxSpinCtrl* m_pinSizeSpin = nullptr;
    wxTextCtrl* m_codeText = nullptr;
    wxGauge* m_timeGauge = nullptr;

private:
    void Init();
    void CreateControls();
    void SetUp();
    void UpdateCode();
    void OnSettingChanged(wxCommandEvent& event);  // another key chosen
    void OnPinSizeChanged(wxSpinEvent& event);     // another number of digits
    void OnTimer(wxTimerEvent& event);
    void OnCloseWindow(wxCloseEvent& event);

    CommandContext& m_context;
    CCryptoUtils m_cryptoUtils;
    CSessionGuard m_session;
    CK_OBJECT_HANDLE m_keyHandles[kMaxKeys] = {};
    CK_ULONG m_keyCount = 0;
    // Owned by the dialog as a member: made once, stopped when the dialog
    // closes, destroyed once with it.
    wxTimer m_timer;
    int m_secondsLeft = 30;
    uint64_t m_shownStep = 0;  // the step of the code on screen
    bool m_codeShown = false;
    bool m_ready = false;
};

// Provides the window implementation of its dialog to ui.
class CWindowUserInterface;
void ProvideOneTimeCodesDialog(CWindowUserInterface& ui);
