/*
 * The settings dialog of one device. CreateControls lays out three boxed groups and a factory
 * reset button above Save and Cancel: the password policy spins and check boxes on a CDialogGrid,
 * a column of password buttons, and the interface option checks. OnInitDialog reads the device's
 * settings into m_device through m_context, which the opener must set before ShowModal, and shows
 * them. Save checks the lengths, asks for the admin password and sends WantedSettings, which
 * merges the controls with m_device's option bits. The password, re-initialize and factory reset
 * buttons act on the device at once, apart from Save.
 */
#include "device_settings_dlg.h"

#include "change_password_dlg.h"
#include "dialog_grid.h"
#include "device_settings_command.h"
#include "dialog_pattern.h"
#include "initialize_dlg.h"
#include "message_boxes.h"
#include "password_entry.h"
#include "provider_loader.h"
#include "window_ids.h"
#include "window_user_interface.h"

#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <algorithm>
#include <string>

// Lets wx create the dialog by class name through the default constructor, which leaves it without
// a window until Create is called.
wxIMPLEMENT_DYNAMIC_CLASS(CZERVSettings, wxDialog);

// Because wxID_OK has its own handler here, the dialog does not close by itself on Save; only
// OnSaveButtonClick's EndModal closes it, while Cancel and Escape keep the default closing.
wxBEGIN_EVENT_TABLE(CZERVSettings, wxDialog)
    EVT_INIT_DIALOG(CZERVSettings::OnInitDialog)
    EVT_CHECKBOX(ID_SO_FAIL_COUNT_CHECK, CZERVSettings::OnSoFailCountCheckClick)
    EVT_CHECKBOX(ID_SU_FAIL_COUNT_CHECK, CZERVSettings::OnSuFailCountCheckClick)
    EVT_CHECKBOX(ID_SESSION_TIMEOUT_CHECK, CZERVSettings::OnSessionTimeoutCheckClick)
    EVT_BUTTON(ID_CHANGE_SU_PW_BUTTON, CZERVSettings::OnChangeSuPwButtonClick)
    EVT_BUTTON(ID_SET_PASSWORD_BUTTON, CZERVSettings::OnSetPasswordButtonClick)
    EVT_BUTTON(ID_CHANGE_SO_PW_BUTTON, CZERVSettings::OnChangeSoPwButtonClick)
    EVT_BUTTON(ID_REINITIALIZE_BUTTON, CZERVSettings::OnReInitializeButtonClick)
    EVT_BUTTON(ID_FACTORY_RESET_BUTTON, CZERVSettings::OnFactoryResetButtonClick)
    EVT_BUTTON(wxID_OK, CZERVSettings::OnSaveButtonClick)
wxEND_EVENT_TABLE()

CZERVSettings::CZERVSettings() { Init(); }

// Init runs first so that every control pointer is null before Create builds the controls and
// assigns them.
CZERVSettings::CZERVSettings(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                             const wxSize& size, long style)
{
    Init();
    Create(parent, id, caption, pos, size, style);
}

// CreateDialogWindow creates the window, runs CreateControls, fits the dialog to the sizer that
// CreateControls sets and centres it.
bool CZERVSettings::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                           const wxSize& size, long style)
{
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

// Only the control pointers are reset; m_context and m_configRead keep their declared initial
// values.
void CZERVSettings::Init()
{
    m_minPasswordLength = nullptr;
    m_maxPasswordLength = nullptr;
    m_soFailCountCheck = nullptr;
    m_soFailCount = nullptr;
    m_suFailCountCheck = nullptr;
    m_suFailCount = nullptr;
    m_sessionTimeoutCheck = nullptr;
    m_sessionTimeout = nullptr;
    m_buttonPressCheck = nullptr;
    m_changeSuPwButton = nullptr;
    m_setPasswordButton = nullptr;
    m_reInitializeButton = nullptr;
    m_fido2Check = nullptr;
    m_fidoCheck = nullptr;
    m_factoryResetButton = nullptr;
}

void CZERVSettings::CreateControls()
{
    // The dialog owns this sizer, and CreateDialogWindow uses it afterwards to compute the
    // dialog's size hints.
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);

    const wxSizerFlags box = wxSizerFlags().Expand().Border(wxALL);
    wxStaticBoxSizer* policy = new wxStaticBoxSizer(wxVERTICAL, this, _("Password policy"));
    top->Add(policy, box);
    // The grid goes into the policy box with its default placement, expanding with a border, so
    // label and field columns line up across all the policy rows.
    CDialogGrid grid(this, policy);
    // Each spin row is added unstretched, so the spin keeps its own width at the field column's
    // left edge; the label can be a static text or a check box.
    auto spin = [&](wxWindow* label, int id, int min, int max, int initial) {
        wxSpinCtrl* control = new wxSpinCtrl(this, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                                             min, max, initial);
        grid.AddRow(label, control, false);
        return control;
    };
    // This only creates the check box; each caller places it, either as a spin row's label, with
    // AddWide, or in the interface box.
    auto check = [&](int id, const wxString& label) { return new wxCheckBox(this, id, label); };
    // The ranges given here are only starting ranges; ShowValue widens them when the device holds
    // a value outside them.
    m_minPasswordLength =
        spin(new wxStaticText(this, wxID_STATIC, _("Minimum password length")), ID_MIN_PASSWORD_LENGTH, 6, 32, 8);
    m_maxPasswordLength =
        spin(new wxStaticText(this, wxID_STATIC, _("Maximum password length")), ID_MAX_PASSWORD_LENGTH, 8, 32, 16);
    // The check box stands in the label column of its spin's row, so ticking it and its count sit
    // side by side.
    m_soFailCountCheck = check(ID_SO_FAIL_COUNT_CHECK, _("Clear token data after wrong admin login count"));
    // The initial 10 matches the default that OnSoFailCountCheckClick restores.
    m_soFailCount = spin(m_soFailCountCheck, ID_SO_FAIL_COUNT, 0, 100, 10);
    m_suFailCountCheck = check(ID_SU_FAIL_COUNT_CHECK, _("Disable user login after wrong user login count"));
    m_suFailCount = spin(m_suFailCountCheck, ID_SU_FAIL_COUNT, 0, 100, 3);
    m_suFailCount->SetToolTip(_("User PIN will be locked after this count is reached"));
    m_sessionTimeoutCheck = check(ID_SESSION_TIMEOUT_CHECK, _("Automatically close sessions after inactivity (mins)"));
    // Range 0 to 60 minutes, and the initial 1 matches OnSessionTimeoutCheckClick's default.
    m_sessionTimeout = spin(m_sessionTimeoutCheck, ID_SESSION_TIMEOUT, 0, 60, 1);
    m_buttonPressCheck = check(ID_BUTTON_PRESS_CHECK, _("Require button press for backup and restore"));
    // Spans both grid columns, since this option has no count beside it.
    grid.AddWide(m_buttonPressCheck);

    wxStaticBoxSizer* passwords = new wxStaticBoxSizer(wxVERTICAL, this, _("Password management"));
    top->Add(passwords, box);
    wxBoxSizer* column = new wxBoxSizer(wxVERTICAL);
    passwords->Add(column, wxSizerFlags().CentreHorizontal().Border(wxALL));
    auto button = [&](int id, const wxString& label) {
        wxButton* b = new wxButton(this, id, label);
        // Expanding every button to the column's width gives the column's widest label as the
        // width of all four buttons.
        column->Add(b, wxSizerFlags().Expand().Border(wxALL));  // one width for the column
        return b;
    };
    m_changeSuPwButton = button(ID_CHANGE_SU_PW_BUTTON, _("Change user (SU) password"));
    m_setPasswordButton = button(ID_SET_PASSWORD_BUTTON, _("Set user (SU) password"));
    // Not kept in a member; the event table reaches it by its id alone.
    button(ID_CHANGE_SO_PW_BUTTON, _("Change admin (SO) password"));
    m_reInitializeButton = button(ID_REINITIALIZE_BUTTON, _("Re-Initialize Zerv"));

    wxStaticBoxSizer* interfaces = new wxStaticBoxSizer(wxVERTICAL, this, _("Interface Options"));
    top->Add(interfaces, box);
    m_fido2Check = check(ID_FIDO2_CHECK, _("Enable FIDO2"));
    m_fido2Check->SetToolTip(_("This enables the FIDO2 specific interface."));
    interfaces->Add(m_fido2Check, wxSizerFlags().Border(wxALL));
    m_fidoCheck = check(ID_FIDO_CHECK, _("Enable FIDO"));
    m_fidoCheck->SetToolTip(_("This enables FIDO authenticator features."));
    interfaces->Add(m_fidoCheck, wxSizerFlags().Border(wxALL));

    m_factoryResetButton = new wxButton(this, ID_FACTORY_RESET_BUTTON, _("Perform Factory Reset"));
    top->Add(m_factoryResetButton, wxSizerFlags().CentreHorizontal().Border(wxALL));

    // The Save button carries wxID_OK, so OnInitDialog can find it by that id and the event table
    // routes it to OnSaveButtonClick.
    AddOkCancelButtons(this, top, _("&Save"));  // Enter saves, Escape cancels
}

namespace {

// The control shows the device's value whatever it is: the range grows to
// hold it, so nothing is clamped and written back unasked.
void ShowValue(wxSpinCtrl* control, uint32_t value)
{
    // wxSpinCtrl holds int, so values above INT_MAX show as 2147483647; for example, 0xFFFFFFFF
    // shows 2147483647.
    int shown = static_cast<int>(std::min<uint32_t>(value, 0x7fffffff));
    // For example, a device minimum length of 4 turns the 6 to 32 range into 4 to 32 and shows 4.
    control->SetRange(std::min(control->GetMin(), shown), std::max(control->GetMax(), shown));
    control->SetValue(shown);
}

}  // namespace

void CZERVSettings::OnInitDialog(wxInitDialogEvent&)
{
    // m_device holds whatever the read left even on failure, and the controls below show it either
    // way.
    m_configRead = ReadDeviceSettings(*m_context, m_device);
    // With Save disabled the user can still use the password and reset buttons, which do not
    // depend on the read.
    if (!m_configRead)
        FindWindow(wxID_OK)->Disable();
    ShowValue(m_minPasswordLength, m_device.minLength);
    ShowValue(m_maxPasswordLength, m_device.maxLength);
    ShowValue(m_sessionTimeout, m_device.sessionTimeout);
    ShowValue(m_suFailCount, m_device.userMaxFail);
    ShowValue(m_soFailCount, m_device.soMaxFail);
    // A count of 0 means the limit is off, so its box shows unticked while the spin shows 0.
    m_soFailCountCheck->SetValue(m_device.soMaxFail > 0);
    m_suFailCountCheck->SetValue(m_device.userMaxFail > 0);
    m_sessionTimeoutCheck->SetValue(m_device.sessionTimeout > 0);
    // Each option bit maps to one check box; bits without a box are not shown.
    m_buttonPressCheck->SetValue((m_device.options & kOptionButtonForBackup) != 0);
    m_fido2Check->SetValue((m_device.options & kOptionFido2) != 0);
    m_fidoCheck->SetValue((m_device.options & kOptionFido) != 0);
}

namespace {

// A ticked box whose count shows 0 takes the default; anything else shows 0.
void ApplyCountCheck(wxCheckBox* box, wxSpinCtrl* count, int defaultCount)
{
    // Unticking always zeroes the count. Ticking the user limit while it shows 0 sets 3, for
    // example, and unticking the admin limit at 10 shows 0.
    count->SetValue(box->IsChecked() && count->GetValue() == 0 ? defaultCount : 0);
}

}  // namespace

// The defaults 10, 3 and 1 are the same initial values that CreateControls gives these spins.
void CZERVSettings::OnSoFailCountCheckClick(wxCommandEvent&) { ApplyCountCheck(m_soFailCountCheck, m_soFailCount, 10); }
void CZERVSettings::OnSuFailCountCheckClick(wxCommandEvent&) { ApplyCountCheck(m_suFailCountCheck, m_suFailCount, 3); }
void CZERVSettings::OnSessionTimeoutCheckClick(wxCommandEvent&)
{
    ApplyCountCheck(m_sessionTimeoutCheck, m_sessionTimeout, 1);
}

DeviceSettingsValues CZERVSettings::WantedSettings()
{
    auto count = [](wxCheckBox* box, wxSpinCtrl* spin) {
        // An unticked box sends 0, whatever the spin shows, which is the same "off" value that
        // OnInitDialog reads back as unticked.
        return box->IsChecked() ? static_cast<uint32_t>(spin->GetValue()) : 0u;
    };
    DeviceSettingsValues wanted;
    wanted.minLength = static_cast<uint32_t>(m_minPasswordLength->GetValue());
    wanted.maxLength = static_cast<uint32_t>(m_maxPasswordLength->GetValue());
    wanted.sessionTimeout = count(m_sessionTimeoutCheck, m_sessionTimeout);
    wanted.userMaxFail = count(m_suFailCountCheck, m_suFailCount);
    wanted.soMaxFail = count(m_soFailCountCheck, m_soFailCount);
    // Starting from the device's options keeps every bit this dialog has no box for exactly as the
    // device holds it.
    uint16_t options = m_device.options;
    // Sets the bit when on, clears it when off, and leaves all other bits alone.
    auto setBit = [&options](uint16_t bit, bool on) { options = on ? (options | bit) : (options & ~bit); };
    setBit(kOptionButtonForBackup, m_buttonPressCheck->IsChecked());
    setBit(kOptionFido2, m_fido2Check->IsChecked());
    setBit(kOptionFido, m_fidoCheck->IsChecked());
    wanted.options = options;
    return wanted;
}

void CZERVSettings::OnSaveButtonClick(wxCommandEvent&)
{
    // This second guard applies even when the Save button is disabled, in case the event arrives
    // while the read failed.
    if (!m_configRead)
        return;
    // Only the order is checked here; for example, a minimum of 12 with a maximum of 10 is refused
    // and the dialog stays open with the values as typed.
    if (m_minPasswordLength->GetValue() > m_maxPasswordLength->GetValue()) {
        m_context->ui.ShowError(_("The minimum password length cannot be above the maximum password length."));
        return;
    }
    // The admin password goes into the context's adminPassword; cancelling the prompt leaves the
    // dialog open.
    if (!AskDevicePassword(m_context->ui,
                           PromptForDevice(_("Please enter the admin (SO) password to change settings"),
                                           m_context->tokenInfo, m_context->listedDevices),
                           _("Enter Password"), _("admin (SO) password"), m_context->adminPassword))
        return;
    // If the save fails, the dialog stays open so the values can be corrected or Save tried again.
    if (!SaveDeviceSettings(*m_context, m_device, WantedSettings()))
        return;
    // The opener sees wxID_OK from Save only after the settings were sent successfully.
    EndModal(wxID_OK);
}

void CZERVSettings::RunPasswordAction(PasswordAction action)
{
    const PasswordTexts& texts = PasswordActionTexts(action);
    // Caption, description and labels come from the action's text set, so one dialog class serves
    // all three password buttons.
    ChangePasswordDlg dialog(this, kDialogId, wxGetTranslation(texts.caption), wxDefaultPosition, wxDefaultSize,
                             wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);
    dialog.m_description->SetLabel(
        PromptForDevice(wxGetTranslation(texts.description), m_context->tokenInfo, m_context->listedDevices));
    dialog.m_currentLabel->SetLabel(wxGetTranslation(texts.currentLabel));
    // Only actions whose text set has a new-password label relabel that field; the others keep the
    // dialog's own label.
    if (texts.newLabel)
        dialog.m_newLabel->SetLabel(wxGetTranslation(texts.newLabel));
    // Setting the labels changes their sizes, so the size hints are recomputed and the dialog
    // re-centred afterwards.
    dialog.GetSizer()->SetSizeHints(&dialog);
    dialog.Centre();
    // The token's current PIN limits bound the new password, as read into the context's token
    // information.
    dialog.m_minLength = static_cast<unsigned>(m_context->tokenInfo.ulMinPinLen);
    dialog.m_maxLength = static_cast<unsigned>(m_context->tokenInfo.ulMaxPinLen);
    dialog.SetTokenLimits(m_context->tokenInfo.ulMinPinLen, m_context->tokenInfo.ulMaxPinLen,
                          wxGetTranslation(texts.currentName), wxGetTranslation(texts.newName));
    // Sent from the dialog's OK: a refusal of what was typed keeps it open
    // with the three fields as they were, its message over the dialog.
    dialog.SetSubmit([&] {
        // The typed values are copied to UTF-8 here, on each OK, and handed to the device call.
        std::string current(dialog.m_currentPassword->GetValue().utf8_str());
        std::string fresh(dialog.m_newPassword->GetValue().utf8_str());
        CK_RV rv = CKR_OK;
        auto send = [&] { rv = ChangeDevicePassword(*m_context, action, current, fresh); };
        // With a window user interface, messages from the device call are parented to the password
        // dialog; any other interface runs the call directly.
        if (auto* window = dynamic_cast<CWindowUserInterface*>(&m_context->ui))
            window->WithDialogParent(&dialog, send);
        else
            send();
        return !RefusedWhatWasTyped(rv);
    });
    // The result is not looked at, because the device work has already happened inside the submit
    // callback.
    dialog.ShowModal();
}

// All three password buttons share RunPasswordAction and differ only in the action they pass.
void CZERVSettings::OnChangeSuPwButtonClick(wxCommandEvent&) { RunPasswordAction(PasswordAction::kChangeUser); }
void CZERVSettings::OnSetPasswordButtonClick(wxCommandEvent&) { RunPasswordAction(PasswordAction::kSetUser); }
void CZERVSettings::OnChangeSoPwButtonClick(wxCommandEvent&) { RunPasswordAction(PasswordAction::kChangeAdmin); }

void CZERVSettings::OnReInitializeButtonClick(wxCommandEvent&)
{
    // In the command's scope; the token information the page shows is
    // refreshed.
    InitializeDevice(m_context->tokenInfo, this, m_context->serial, m_context->listedDevices);
    // The context is marked changed whatever InitializeDevice did, and the settings dialog stays
    // open.
    m_context->changed = true;
}

void CZERVSettings::OnFactoryResetButtonClick(wxCommandEvent&)
{
    // Only a successful reset closes the dialog with wxID_OK; otherwise it stays open.
    if (FactoryResetDevice(*m_context))
        EndModal(wxID_OK);
}

namespace {

// The window implementation of DeviceSettingsDialog; CWindowDialog, inherited privately, supplies
// m_ui.
class CDeviceSettingsWindow : public DeviceSettingsDialog, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    void EditDeviceSettings(CommandContext& context) override
    {
        // The busy cursor is suspended so the modal dialog shows the normal cursor while it waits
        // for input.
        wxBusyCursorSuspender idle;
        CZERVSettings dialog(m_ui.Parent(), kDialogId, _("Device Settings"), wxDefaultPosition, wxSize(400, 300),
                             wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
        // Set before ShowModal, because OnInitDialog reads the device through this context.
        dialog.m_context = &context;
        // While the modal dialog runs, messages from the user interface are parented to this
        // dialog instead of the main window.
        m_ui.WithDialogParent(&dialog, [&] { dialog.ShowModal(); });
    }
};

}  // namespace

// Registers CDeviceSettingsWindow with ui as the implementation of DeviceSettingsDialog.
void ProvideDeviceSettingsDialog(CWindowUserInterface& ui)
{
    ui.Install<DeviceSettingsDialog, CDeviceSettingsWindow>();
}
