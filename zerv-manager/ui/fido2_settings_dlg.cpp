/*
 * Lets the user set, change or reset the PIN of a FIDO2 authenticator through libfido2. Each
 * button gathers what its command needs and then calls PerformCmd. Set asks for a new PIN, change
 * uses a change-password dialog for the new and current PINs, and reset asks for a confirmation.
 * PerformCmd's two PIN pointers choose the command. It lists the authenticators, opens the first
 * one, runs RunOnAuthenticator, closes and frees the device, and then shows the Outcome as a
 * notice or an error. CFido2SettingsWindow installs the dialog into the window user interface and
 * shows it modally.
 */
#include "fido2_settings_dlg.h"

#include "change_password_dlg.h"
#include "command_context.h"
#include "dialog_pattern.h"
#include "fido2_settings_command.h"
#include "fido_devices.h"
#include "window_ids.h"
#include "message_boxes.h"
#include "password_entry.h"
#include "window_user_interface.h"

#include <fido.h>

#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/utils.h>

#include <cstring>
#include <string>
#include <vector>

// Registers the class with wxWidgets' runtime type information, which needs the default
// constructor declared in the header.
wxIMPLEMENT_DYNAMIC_CLASS(CFIDO2SettingsDlg, wxDialog);

// Binds each of the three command buttons, by its id, to its handler. The OK button has no entry
// here, so wxDialog's default handling ends the modal loop.
wxBEGIN_EVENT_TABLE(CFIDO2SettingsDlg, wxDialog)
    EVT_BUTTON(CFIDO2SettingsDlg::ID_SET_PIN_BUTTON, CFIDO2SettingsDlg::OnSetPINButtonClick)
    EVT_BUTTON(CFIDO2SettingsDlg::ID_CHANGE_PIN_BUTTON, CFIDO2SettingsDlg::OnChangePINButtonClick)
    EVT_BUTTON(CFIDO2SettingsDlg::ID_RESET_BUTTON, CFIDO2SettingsDlg::OnResetButtonClick)
wxEND_EVENT_TABLE()

namespace {
// A wrong current PIN is answered with PIN_INVALID (0x31) by standard
// authenticators and with PIN_AUTH_INVALID (0x33) by others: both are the
// user's typing mistake, not a failure of the authenticator.
bool WrongCurrentPin(int code) { return code == FIDO_ERR_PIN_INVALID || code == FIDO_ERR_PIN_AUTH_INVALID; }

// The line after a wrong current PIN: the authenticator counted it, and
// the tries it has left when it tells.
wxString CountedWrongPin(fido_dev_t* dev)
{
    wxString note = _("The authenticator counted this wrong PIN.");
    // Stays -1 unless the query fills it in. A negative count means no count is known, and then
    // only the first sentence is returned.
    int retries = -1;
    // The count is read from the same device, which is still open, right after the refused
    // attempt.
    if (fido_dev_get_retry_count(dev, &retries) != FIDO_OK || retries < 0)
        return note;
    // Example: 0 gives the locked line, 1 gives the warning, and 5 gives "The authenticator
    // counted this wrong PIN. 5 tries are left."
    if (retries == 0)
        return note + " " + _("No try is left: the PIN is locked.");
    if (retries == 1)
        return note + " " + _("One try is left: the next wrong PIN locks it.");
    return note + " " + wxString::Format(_("%d tries are left."), retries);
}

// What the user is told at the end of a command.
struct Outcome {
    // Stays false unless a command succeeds, so a default Outcome (no device found, or the open
    // failed) is shown as an error.
    bool ok = false;
    // The message shown in the notice or the error box.
    wxString text;
};

// The command on the opened authenticator: set, change or reset.
Outcome RunOnAuthenticator(fido_dev_t* dev, const char* newPin, const char* oldPin)
{
    // The protocol and the CBOR capability are both checked before any command. If either check
    // fails, an error outcome is returned and nothing is sent.
    if (fido_dev_protocol(dev) != 2)
        return {false, _("Not a FIDO2 Authenticator.")};
    if ((fido_dev_flags(dev) & FIDO_CAP_CBOR) == 0)
        return {false, _("Not a compatible FIDO2 Authenticator.")};
    int rc;
    // A null new PIN selects the reset, and oldPin is not looked at in that case.
    if (newPin == nullptr) {
        rc = fido_dev_reset(dev);  // waits for the user's touch
        if (rc == FIDO_OK)
            return {true, _("Reset successful")};
        // OPERATION_DENIED is told apart so that the user learns the touch was missing.
        if (rc == FIDO_ERR_OPERATION_DENIED)
            return {false, _("Device reset failed - button was not pressed.")};
        return {false, _("Device reset failed.")};
    }
    // One libfido2 call covers both cases: a null oldPin sets a first PIN, and a non-null one
    // changes the current PIN.
    rc = fido_dev_set_pin(dev, newPin, oldPin);
    // Every failure is logged with libfido2's error text and code before the user's message is
    // chosen.
    if (rc != FIDO_OK)
        wxLogMessage("fido_dev_set_pin: %s (0x%x)", fido_strerr(rc), rc);
    if (oldPin != nullptr) {
        if (rc == FIDO_OK)
            return {true, _("PIN change successful")};
        // A wrong current PIN also reports the retry count, read while the device is still open.
        if (WrongCurrentPin(rc))
            return {false, _("PIN change failed - incorrect old PIN.") + "\n" + CountedWrongPin(dev)};
        return {false, _("PIN change failed.")};
    }
    if (rc == FIDO_OK)
        return {true, _("PIN set successful")};
    // When setting a PIN, PIN_AUTH_INVALID is read as a PIN already being present, which differs
    // from its meaning in the change branch above.
    if (rc == FIDO_ERR_PIN_AUTH_INVALID)
        return {false, _("PIN set failed - PIN has already been set.")};
    return {false, _("PIN set failed.")};
}

}  // namespace

namespace {

// The refusal of a current PIN that no FIDO2 PIN can be; empty otherwise.
wxString FidoCurrentPinRefusal(const wxString& current)
{
    // Counted in UTF-8 bytes, the unit of the FIDO2 limits. For example, three characters, one of
    // which takes two bytes, count as 4 bytes.
    const size_t length = Utf8Length(current);
    if (length < kMinFidoPinBytes)
        return wxString::Format(_("The current PIN is too short - no FIDO2 PIN has fewer than %d bytes. Nothing was "
                                  "sent to the authenticator."),
                                int(kMinFidoPinBytes));
    if (length > kMaxFidoPinBytes)
        return wxString::Format(_("The current PIN is too long - no FIDO2 PIN has more than %d bytes (fewer "
                                  "characters where they are not plain ASCII). Nothing was sent to the "
                                  "authenticator."),
                                int(kMaxFidoPinBytes));
    // An empty result means the current PIN is within both limits and may be tried.
    return wxString();
}

// The text with the authenticator every command acts on named when more than
// one is attached.
wxString AuthenticatorQuestion(const wxString& text)
{
    // Every command acts on the first authenticator listed.
    std::vector<std::string> paths, names;
    // The list is taken afresh at each call, so it counts authenticators plugged in after the
    // dialog opened.
    EnumFIDO(paths, names);
    // With no authenticator or only one, the text is returned unchanged. The name and path are
    // added only when more than one could be meant.
    if (paths.size() < 2)
        return text;
    return text + "\n" +
           wxString::Format(_("Authenticator: %s (%s)"), wxString::FromUTF8(names.front()),
                            wxString::FromUTF8(paths.front()));
}

// Rewrites a static label in place with the authenticator naming, for dialogs whose prompt is
// already a control.
void AddAuthenticatorNaming(wxStaticText* description)
{
    description->SetLabel(AuthenticatorQuestion(description->GetLabel()));
}

}  // namespace

// Constructs and creates in one step. The default constructor leaves creation to a later Create
// call.
CFIDO2SettingsDlg::CFIDO2SettingsDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                     const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

bool CFIDO2SettingsDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                               const wxSize& size, long style)
{
    // CreateControls is passed as a callback, so the controls are built as part of creating the
    // window.
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CFIDO2SettingsDlg::CreateControls()
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    // The three command buttons sit in a titled group and are made children of its static box, as
    // wxStaticBoxSizer expects.
    wxStaticBoxSizer* group = new wxStaticBoxSizer(wxVERTICAL, this, _("FIDO2 Authenticator Settings"));
    top->Add(group, wxSizerFlags(1).Expand().Border(wxALL));
    // Each pair joins an id from the class enum, which the event table dispatches on, to the
    // button's label.
    for (auto [id, label] : {std::pair<int, wxString>{ID_SET_PIN_BUTTON, _("Set PIN")},
                             {ID_CHANGE_PIN_BUTTON, _("Change PIN")},
                             {ID_RESET_BUTTON, _("Reset Authenticator")}})
        group->Add(new wxButton(group->GetStaticBox(), id, label), wxSizerFlags().Center().Border(wxALL));
    // An empty spacer 250 pixels wide and 5 high gives the group a minimum width.
    group->Add(250, 5);
    top->Add(new wxStaticLine(this, wxID_STATIC), wxSizerFlags().Expand().Border(wxALL));
    // OK is the only button: Enter and Escape both close the dialog.
    wxStdDialogButtonSizer* buttons = new wxStdDialogButtonSizer;
    wxButton* ok = new wxButton(this, wxID_OK, _("&OK"));
    ok->SetDefault();
    buttons->AddButton(ok);
    // Realize lays out the button in the platform's order, so it has to follow AddButton.
    buttons->Realize();
    top->Add(buttons, wxSizerFlags().Right().Border(wxALL));
}

void CFIDO2SettingsDlg::PerformCmd(const char* newPin, const char* oldPin)
{
    // libfido2 would send a longer PIN cut short of its terminator: refused
    // here, before anything reaches the authenticator.
    if (newPin != nullptr && std::strlen(newPin) > kMaxFidoPinBytes) {
        ShowErrorBox(this, wxString::Format(_("PIN too long - at most %d bytes are accepted (fewer characters "
                                              "where they are not plain ASCII)."),
                                            int(kMaxFidoPinBytes)));
        return;
    }
    // libfido2 is initialized before the first device handle is made.
    FidoInitOnce();
    // One handle per command. Every path past the null check below frees it.
    fido_dev_t* dev = fido_dev_new();
    // A failed allocation is only logged, and no message box is shown.
    if (dev == nullptr) {
        wxLogError("fido_dev_new");
        return;
    }
    // Starts as a failure with empty text, and the branches below fill it in.
    Outcome outcome;
    {
        // The busy cursor lasts only for this block, so it is gone before the message box waits
        // for the user.
        wxBusyCursor busy;
        std::vector<std::string> paths, names;
        EnumFIDO(paths, names);
        int rc = FIDO_OK;
        // An empty list leaves ok false, so "No devices found." appears in an error box.
        if (paths.empty()) {
            outcome.text = _("No devices found.");
        } else if ((rc = fido_dev_open(dev, paths.front().c_str())) != FIDO_OK) {  // the first one listed
            // The open error is logged, and the user sees only the general message.
            wxLogWarning("fido_dev_open: %s (0x%x)", fido_strerr(rc), rc);
            outcome.text = _("Failed to open device connection.");
        } else {
            // Only a device that opened reaches the command, and only that device is closed.
            outcome = RunOnAuthenticator(dev, newPin, oldPin);
            // Closed before the message waits for the user.
            rc = fido_dev_close(dev);
            if (rc != FIDO_OK)
                wxLogWarning("fido_dev_close: %s (0x%x)", fido_strerr(rc), rc);
        }
    }
    // Called on every path past the allocation, whether or not the device was opened.
    fido_dev_free(&dev);
    // Success is shown as a notice and anything else as an error box, both with the outcome's
    // text.
    if (outcome.ok) {
        ShowNotice(this, outcome.text);
    } else {
        ShowErrorBox(this, outcome.text);
    }
}

void CFIDO2SettingsDlg::OnSetPINButtonClick(wxCommandEvent&)
{
    std::string pin;
    // The prompt names the authenticator when several are attached. Cancelling returns before any
    // device is touched.
    if (!AskPasswordBox(this, AuthenticatorQuestion(_("Please enter the Authenticator PIN")),
                        _("Authenticator PIN required"), pin))
        return;
    // A PIN that is too short is refused here. One that is too long is left to PerformCmd, whose
    // check covers both set and change.
    if (pin.size() < kMinFidoPinBytes) {
        ShowErrorBox(this, _("PIN too short"));
    } else {
        PerformCmd(pin.c_str(), nullptr);
    }
    // Reached on both branches, so the PIN is wiped even after the refusal.
    WipeText(pin);
}

void CFIDO2SettingsDlg::OnChangePINButtonClick(wxCommandEvent&)
{
    ChangePasswordDlg dialog(this, kDialogId, _("Change Authenticator PIN"), wxDefaultPosition, wxDefaultSize,
                             wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);
    dialog.m_description->SetLabel(_("Change the Authenticator PIN. The existing PIN is required."));
    dialog.m_currentLabel->SetLabel(_("Current PIN:"));
    dialog.m_newLabel->SetLabel(_("New PIN:"));
    dialog.m_confirmLabel->SetLabel(_("Confirm new PIN:"));
    // The dialog is given the FIDO2 byte limits. The current PIN is judged separately by the check
    // set below.
    dialog.m_minLength = kMinFidoPinBytes;
    dialog.m_maxLength = kMaxFidoPinBytes;
    // The current PIN is one the authenticator holds: no FIDO2 PIN is shorter
    // than 4 bytes or longer than 63 bytes, and trying one would spend one of
    // its tries.
    dialog.SetCurrentCheck([](const wxString& current) { return FidoCurrentPinRefusal(current); });
    // Done after the labels are set, so the naming is appended to the final description.
    AddAuthenticatorNaming(dialog.m_description);
    // Fit comes after the label changes so that the longer texts are not cut off.
    dialog.Fit();
    dialog.Centre();
    if (dialog.ShowModal() != wxID_OK)
        return;
    // Both PINs are converted to UTF-8, the bytes that PerformCmd measures and libfido2 receives.
    std::string newPin(dialog.m_newPassword->GetValue().utf8_str());
    std::string oldPin(dialog.m_currentPassword->GetValue().utf8_str());
    PerformCmd(newPin.c_str(), oldPin.c_str());
    // Both copies are wiped once PerformCmd has returned, whatever its outcome.
    WipeText(newPin);
    WipeText(oldPin);
}

void CFIDO2SettingsDlg::OnResetButtonClick(wxCommandEvent&)
{
    // The warning and the instructions are joined by a line break, and the authenticator naming is
    // added after them.
    wxString question = _("All registered account data and the authenticator PIN will be cleared. ") + "\n" +
                        _("For Ostrane devices, press the authenticator button and click Yes to continue. Other "
                          "FIDO2 devices may require the device to be unplugged and re-inserted.");
    // It clears the authenticator: Enter answers No.
    if (AskQuestion(this, AuthenticatorQuestion(question), _("Confirm reset"), true))
        PerformCmd(nullptr, nullptr);
}

namespace {

// Adapts the dialog to the Fido2SettingsDialog interface. m_ui supplies the parent window and the
// dialog-parent scope.
class CFido2SettingsWindow : public Fido2SettingsDialog, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    void EditFido2Settings() override
    {
        // The caller's busy cursor is suspended while the dialog waits for the user.
        wxBusyCursorSuspender idle;
        CFIDO2SettingsDlg dialog(m_ui.Parent(), kDialogId, _("FIDO2 Authenticator"), wxDefaultPosition,
                                 wxSize(400, 300),
                                 wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
        dialog.Centre();
        // ShowModal runs inside WithDialogParent, with this dialog passed as the parent.
        m_ui.WithDialogParent(&dialog, [&] { dialog.ShowModal(); });
    }
};

}  // namespace

// Installs CFido2SettingsWindow in ui as the implementation of Fido2SettingsDialog.
void ProvideFido2SettingsDialog(CWindowUserInterface& ui) { ui.Install<Fido2SettingsDialog, CFido2SettingsWindow>(); }
