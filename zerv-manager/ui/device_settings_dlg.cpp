#include "device_settings_dlg.h"

#include "dialog_pattern.h"
#include "message_boxes.h"
#include "pkcs11_guards.h"

#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>

#include <cstring>
#include <string>

wxIMPLEMENT_DYNAMIC_CLASS(CZERVSettings, wxDialog);

// clang-format off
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
// clang-format on

CZERVSettings::CZERVSettings() { Init(); }

CZERVSettings::CZERVSettings(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                             const wxSize& size, long style) {
    Init();
    Create(parent, id, caption, pos, size, style);
}

bool CZERVSettings::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                           const wxSize& size, long style) {
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CZERVSettings::Init() {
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
    std::memset(&m_tokenInfo, 0, sizeof m_tokenInfo);
    std::memset(&m_tokenConfig, 0, sizeof m_tokenConfig);
}

void CZERVSettings::CreateControls() {
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);

    wxStaticBoxSizer* policy = new wxStaticBoxSizer(wxVERTICAL, this, _("Password policy"));
    top->Add(policy, 0, wxEXPAND | wxALL, 5);
    wxFlexGridSizer* grid = new wxFlexGridSizer(2);
    grid->AddGrowableCol(0);
    policy->Add(grid, 0, wxEXPAND | wxALL, 5);
    auto spin = [&](wxWindow* label, int id, int min, int max, int initial) {
        grid->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        wxSpinCtrl* control = new wxSpinCtrl(this, id, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                             wxSP_ARROW_KEYS, min, max, initial);
        grid->Add(control, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        return control;
    };
    auto check = [&](int id, const wxString& label) { return new wxCheckBox(this, id, label); };
    m_minPasswordLength = spin(new wxStaticText(this, wxID_STATIC, _("Minimum password length")),
                               ID_MIN_PASSWORD_LENGTH, 6, 32, 8);
    m_maxPasswordLength = spin(new wxStaticText(this, wxID_STATIC, _("Maximum password length")),
                               ID_MAX_PASSWORD_LENGTH, 8, 32, 16);
    m_soFailCountCheck = check(ID_SO_FAIL_COUNT_CHECK, _("Clear token data after wrong admin login count"));
    m_soFailCount = spin(m_soFailCountCheck, ID_SO_FAIL_COUNT, 0, 100, 10);
    m_suFailCountCheck = check(ID_SU_FAIL_COUNT_CHECK, _("Disable user login after wrong user login count"));
    m_suFailCount = spin(m_suFailCountCheck, ID_SU_FAIL_COUNT, 0, 100, 3);
    m_suFailCount->SetToolTip(_("User PIN will be locked after this count is reached"));
    m_sessionTimeoutCheck = check(ID_SESSION_TIMEOUT_CHECK, _("Automatically close sessions after inactivity (mins)"));
    m_sessionTimeout = spin(m_sessionTimeoutCheck, ID_SESSION_TIMEOUT, 0, 60, 1);
    m_buttonPressCheck = check(ID_BUTTON_PRESS_CHECK, _("Require button press for backup and restore"));
    grid->Add(m_buttonPressCheck, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    grid->AddSpacer(0);

    wxStaticBoxSizer* passwords = new wxStaticBoxSizer(wxVERTICAL, this, _("Password management"));
    top->Add(passwords, 0, wxEXPAND | wxALL, 5);
    wxBoxSizer* column = new wxBoxSizer(wxVERTICAL);
    passwords->Add(column, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    auto button = [&](int id, const wxString& label) {
        wxButton* b = new wxButton(this, id, label);
        column->Add(b, 0, wxEXPAND | wxALL, 3);  // one width for the column
        return b;
    };
    m_changeSuPwButton = button(ID_CHANGE_SU_PW_BUTTON, _("Change user (SU) password"));
    m_setPasswordButton = button(ID_SET_PASSWORD_BUTTON, _("Set user (SU) password"));
    button(ID_CHANGE_SO_PW_BUTTON, _("Change admin (SO) password"));
    m_reInitializeButton = button(ID_REINITIALIZE_BUTTON, _("Re-Initialize Zerv"));

    wxStaticBoxSizer* interfaces = new wxStaticBoxSizer(wxVERTICAL, this, _("Interface Options"));
    top->Add(interfaces, 0, wxEXPAND | wxALL, 5);
    m_fido2Check = check(ID_FIDO2_CHECK, _("Enable FIDO2"));
    m_fido2Check->SetToolTip(_("This enables the FIDO2 specific interface."));
    interfaces->Add(m_fido2Check, 0, wxALL, 5);
    m_fidoCheck = check(ID_FIDO_CHECK, _("Enable FIDO"));
    m_fidoCheck->SetToolTip(_("This enables FIDO authenticator features."));
    interfaces->Add(m_fidoCheck, 0, wxALL, 5);

    m_factoryResetButton = new wxButton(this, ID_FACTORY_RESET_BUTTON, _("Perform Factory Reset"));
    top->Add(m_factoryResetButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    top->Add(new wxStaticLine(this, wxID_STATIC), 0, wxEXPAND | wxALL, 5);
    wxStdDialogButtonSizer* row = new wxStdDialogButtonSizer;
    row->AddButton(new wxButton(this, wxID_OK, _("&Save")));
    row->AddButton(new wxButton(this, wxID_CANCEL, _("&Cancel")));
    row->Realize();
    top->Add(row, 0, wxALIGN_RIGHT | wxALL, 5);
}

void CZERVSettings::OnInitDialog(wxInitDialogEvent&) {
    pFunctionList->C_Initialize(nullptr);
    CFinalizeGuard finalize;
    m_minPasswordLength->SetValue(static_cast<int>(m_tokenInfo.ulMinPinLen));
    m_maxPasswordLength->SetValue(static_cast<int>(m_tokenInfo.ulMaxPinLen));

    std::memset(&m_tokenConfig, 0, sizeof m_tokenConfig);
    m_tokenConfig.version = 1;
    m_tokenConfig.size = 8;
    CK_RV rv = vendorFunctions.u32GetTokenConfig(m_slot, &m_tokenConfig);
    m_configRead = rv == CKR_OK;
    if (!m_configRead) {
        // Saving now would write the zeros shown, switching the button check
        // and both FIDO interfaces off: the settings can only be looked at.
        m_tokenConfig = TokenConfigRecord{1, 8, 0, 0, 0, 0, 0};
        FindWindow(wxID_OK)->Disable();
        ShowErrorBox(this, wxString::Format(_("Failed to read the device settings, code 0x%lx - they cannot be "
                                              "changed."),
                                            rv));
    }
    m_sessionTimeout->SetValue(m_tokenConfig.sessionTimeout);
    m_suFailCount->SetValue(m_tokenConfig.userMaxFail);
    m_soFailCount->SetValue(m_tokenConfig.soMaxFail);
    if (m_tokenConfig.soMaxFail > 0) m_soFailCountCheck->SetValue(true);
    if (m_tokenConfig.userMaxFail > 0) m_suFailCountCheck->SetValue(true);
    if (m_tokenConfig.sessionTimeout > 0) m_sessionTimeoutCheck->SetValue(true);
    m_buttonPressCheck->SetValue((m_tokenConfig.options & kOptionButtonForBackup) != 0);
    m_fido2Check->SetValue((m_tokenConfig.options & kOptionFido2) != 0);
    m_fidoCheck->SetValue((m_tokenConfig.options & kOptionFido) != 0);
}

namespace {

// A ticked box whose count shows 0 takes the default; anything else shows 0.
void ApplyCountCheck(wxCheckBox* box, wxSpinCtrl* count, int defaultCount) {
    count->SetValue(box->IsChecked() && count->GetValue() == 0 ? defaultCount : 0);
}

}  // namespace

void CZERVSettings::OnSoFailCountCheckClick(wxCommandEvent&) { ApplyCountCheck(m_soFailCountCheck, m_soFailCount, 10); }
void CZERVSettings::OnSuFailCountCheckClick(wxCommandEvent&) { ApplyCountCheck(m_suFailCountCheck, m_suFailCount, 3); }
void CZERVSettings::OnSessionTimeoutCheckClick(wxCommandEvent&) {
    ApplyCountCheck(m_sessionTimeoutCheck, m_sessionTimeout, 1);
}

void CZERVSettings::OnSaveButtonClick(wxCommandEvent&) {
    if (!m_configRead) return;
    if (m_minPasswordLength->GetValue() > m_maxPasswordLength->GetValue()) {
        ShowErrorBox(this, _("The minimum password length cannot be above the maximum password length."));
        return;
    }
    wxPasswordEntryDialog prompt(this, _("Please enter the admin (SO) password to change settings"),
                                 _("Enter Password"), wxEmptyString, wxOK | wxCANCEL | wxCENTRE);
    if (prompt.ShowModal() != wxID_OK) return;
    std::string password(prompt.GetValue().utf8_str());

    pFunctionList->C_Initialize(nullptr);
    CFinalizeGuard finalize;  // also ends the SO session
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = pFunctionList->C_OpenSession(m_slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_OK)
        rv = pFunctionList->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(&password[0]),
                                    password.size());
    std::fill(password.begin(), password.end(), '\0');
    if (rv != CKR_OK) {
        ShowErrorBox(this, rv == CKR_PIN_INCORRECT ? _("Failed to login, incorrect password")
                                                   : wxString::Format(_("Failed to login, code: 0x%lx"), rv));
        return;
    }
    if (!WriteSettings()) return;

    CK_TOKEN_INFO refreshed;
    if (pFunctionList->C_GetTokenInfo(m_slot, &refreshed) == CKR_OK) m_tokenInfo = refreshed;
    EndModal(wxID_OK);
}

bool CZERVSettings::WriteSettings() {
    if (!m_sessionTimeoutCheck->IsChecked()) m_sessionTimeout->SetValue(0);
    if (!m_suFailCountCheck->IsChecked()) m_suFailCount->SetValue(0);
    if (!m_soFailCountCheck->IsChecked()) m_soFailCount->SetValue(0);
    // A setter the device refuses is shown and keeps the dialog open; what
    // was accepted before it is remembered, so another Save sends only the rest.
    auto refused = [this](CK_RV rv, const wxString& what) {
        if (rv == CKR_OK) return false;
        ShowErrorBox(this, wxString::Format(_("Failed to set the %s, code 0x%lx"), what, rv));
        return true;
    };
    uint32_t timeout = static_cast<uint32_t>(m_sessionTimeout->GetValue());
    if (timeout != m_tokenConfig.sessionTimeout) {
        if (refused(vendorFunctions.u32SetSessionTimeout(m_slot, timeout), _("session timeout"))) return false;
        m_tokenConfig.sessionTimeout = static_cast<uint8_t>(timeout);
    }
    uint32_t userLimit = static_cast<uint32_t>(m_suFailCount->GetValue());
    if (userLimit != m_tokenConfig.userMaxFail) {
        if (refused(vendorFunctions.u32SetMaxLoginFailCnt(m_slot, CKU_USER, userLimit), _("user login limit")))
            return false;
        m_tokenConfig.userMaxFail = static_cast<uint8_t>(userLimit);
    }
    uint32_t soLimit = static_cast<uint32_t>(m_soFailCount->GetValue());
    if (soLimit != m_tokenConfig.soMaxFail) {
        if (refused(vendorFunctions.u32SetMaxLoginFailCnt(m_slot, CKU_SO, soLimit), _("admin login limit")))
            return false;
        m_tokenConfig.soMaxFail = static_cast<uint8_t>(soLimit);
    }
    uint32_t minLength = static_cast<uint32_t>(m_minPasswordLength->GetValue());
    uint32_t maxLength = static_cast<uint32_t>(m_maxPasswordLength->GetValue());
    if (minLength != m_tokenInfo.ulMinPinLen || maxLength != m_tokenInfo.ulMaxPinLen) {
        if (refused(vendorFunctions.u32SetPasswordLengths(m_slot, minLength, maxLength), _("password lengths")))
            return false;
        m_tokenInfo.ulMinPinLen = minLength;
        m_tokenInfo.ulMaxPinLen = maxLength;
    }
    uint16_t options = m_tokenConfig.options;
    auto setBit = [&options](uint16_t bit, bool on) { options = on ? (options | bit) : (options & ~bit); };
    setBit(kOptionButtonForBackup, m_buttonPressCheck->IsChecked());
    setBit(kOptionFido2, m_fido2Check->IsChecked());
    setBit(kOptionFido, m_fidoCheck->IsChecked());
    if (refused(vendorFunctions.u32SetBitOptions(m_slot, options), _("options"))) return false;
    m_tokenConfig.options = options;
    return true;
}
