#include "initialize_dlg.h"

#include "dialog_grid.h"
#include "dialog_pattern.h"
#include "message_boxes.h"
#include "password_entry.h"
#include "command_context.h"
#include "function_list.h"
#include "result_codes.h"
#include "token_text.h"
#include "window_ids.h"

#include <wx/sizer.h>

wxIMPLEMENT_DYNAMIC_CLASS(CInitializeDlg, wxDialog);

wxBEGIN_EVENT_TABLE(CInitializeDlg, wxDialog)
    EVT_BUTTON(wxID_OK, CInitializeDlg::OnOkButtonClick)
wxEND_EVENT_TABLE()

CInitializeDlg::CInitializeDlg() { Init(); }

CInitializeDlg::CInitializeDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                               const wxSize& size, long style)
{
    Init();
    Create(parent, id, caption, pos, size, style);
}

bool CInitializeDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                            const wxSize& size, long style)
{
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CInitializeDlg::Init()
{
    m_label = nullptr;
    m_soPassword = nullptr;
    m_userPassword = nullptr;
    m_intro = nullptr;
    m_soLabel = nullptr;
}

void CInitializeDlg::CreateControls()
{
    constexpr int kWrap = 400;
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    CDialogGrid grid(this, top);
    m_intro =
        grid.AddText(_("Intializing will clear all current key material in the device and set new passwords."), kWrap);
    m_label = new wxTextCtrl(this, ID_LABEL, _("HSM1"));
    m_label->SetMaxLength(32);
    ShowCharacters(m_label, 32);  // a label of the longest kind shows whole
    grid.AddRow(_("HSM Device Label"), m_label);
    grid.AddText(_("The Admin or Security Officer password will be required to configure the device and re-set the "
                   "User password if needed."),
                 kWrap);
    m_soPassword =
        new wxTextCtrl(this, ID_SO_PASSWORD, wxEmptyString, wxDefaultPosition, wxSize(200, -1), wxTE_PASSWORD);
    m_soLabel = grid.AddRow(_("Admin (SO) password"), m_soPassword);
    grid.AddText(_("The User password (or PIN) will be required during the normal operation of the device, ie. "
                   "creating keys and performing cryptographic operations."),
                 kWrap);
    m_userPassword =
        new wxTextCtrl(this, ID_USER_PASSWORD, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    grid.AddRow(_("User (SU) password"), m_userPassword);
    AddOkCancelButtons(this, top);
}

void CInitializeDlg::OnOkButtonClick(wxCommandEvent&)
{
    // A re-initialization's admin password is the device's current one: the
    // device may hold one set under shorter lengths than today's, so it is
    // judged as a current password (below), never by today's minimum.
    if (!m_currentAdminPassword && Utf8Length(m_soPassword->GetValue()) < m_minLength) {
        ShowErrorBox(this, wxString::Format(_("The admin password is too short - the minimum length is %d bytes"),
                                            int(m_minLength)));
        return;
    }
    if (Utf8Length(m_userPassword->GetValue()) < m_minLength) {
        ShowErrorBox(this, wxString::Format(_("The user password is too short - the minimum length is %d bytes"),
                                            int(m_minLength)));
        return;
    }
    if (m_tokenChecks &&
        !AcceptTokenPasswords(this,
                              {{m_currentAdminPassword ? _("current admin (SO) password") : _("admin (SO) password"),
                                m_soPassword->GetValue(), m_currentAdminPassword},
                               {_("user (SU) password"), m_userPassword->GetValue(), false}},
                              m_tokenMin, m_tokenMax))
        return;
    EndModal(wxID_OK);
}

void CInitializeDlg::SetTokenLimits(unsigned long min, unsigned long max)
{
    m_tokenChecks = true;
    m_tokenMin = min;
    m_tokenMax = max;
}

void CInitializeDlg::AskForCurrentAdminPassword()
{
    constexpr int kWrap = 400;
    m_currentAdminPassword = true;
    m_intro->SetLabel(
        _("This device is initialized already. Re-initializing erases every key, certificate and "
          "one-time-code secret on it and sets its label and a new user password. The admin (SO) "
          "password asked for here is the device's current one: the device checks it, counts a wrong "
          "one as a failed admin login, and keeps it as its admin password."));
    m_intro->Wrap(kWrap);
    m_soLabel->SetLabel(_("Current admin (SO) password"));
    GetSizer()->SetSizeHints(this);
    Centre();
}

void CInitializeDlg::NameDevice(const CK_TOKEN_INFO& info, size_t listedDevices)
{
    if (listedDevices < 2)
        return;
    constexpr int kWrap = 400;
    m_intro->SetLabel(PromptForDevice(m_intro->GetLabel(), info, listedDevices));
    m_intro->Wrap(kWrap);
    GetSizer()->SetSizeHints(this);
    Centre();
}

namespace {

// What a refused re-initialization says: the admin password is checked as
// the current one, and the device counts each wrong one. The flags are the
// token's after the refusal.
wxString WrongCurrentAdminPassword(CK_FLAGS flags)
{
    return _("Failed to initialize the HSM - the admin (SO) password is not the device's current one. "
             "Re-initializing needs the current admin password, and the device counts each wrong one as a "
             "failed admin login.") +
           "\n" + WrongPasswordNote(flags, CKU_SO);
}

}  // namespace

bool InitializeDevice(CK_TOKEN_INFO& info, wxWindow* parent, const std::string& serial, size_t listedDevices)
{
    // An initialized device is re-initialized (the device settings): its
    // current admin password is needed, and it loses what it holds.
    const bool again = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
    CInitializeDlg dialog(parent, kDialogId, _("Initialize the device"), wxDefaultPosition, wxDefaultSize,
                          wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
    // No field cuts what is typed: a password over the token's lengths is
    // refused with them named, and a cut current admin password would only
    // spend an admin try at the device.
    dialog.m_minLength = static_cast<unsigned>(info.ulMinPinLen);
    dialog.SetTokenLimits(info.ulMinPinLen, info.ulMaxPinLen);
    if (again)
        dialog.AskForCurrentAdminPassword();
    dialog.NameDevice(info, listedDevices);
    if (dialog.ShowModal() != wxID_OK)
        return false;

    std::string label = TokenLabelField(std::string(dialog.m_label->GetValue().utf8_str()));
    std::string soPin(dialog.m_soPassword->GetValue().utf8_str());
    std::string userPin(dialog.m_userPassword->GetValue().utf8_str());
    auto wipe = [&] {
        WipeText(soPin);
        WipeText(userPin);
    };
    auto bytes = [](std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(&s[0]); };

    if (again) {
        // Nothing of it can be undone: Enter answers No.
        wxString question = wxString::Format(
            _("Re-initializing the device %s (label \"%s\") erases every key, certificate and one-time-code secret "
              "on it. This cannot be undone.\nDo you want to re-initialize it?"),
            TokenSerialNumber(info), TokenFieldToString(info.label, sizeof(info.label)));
        if (!AskQuestion(parent, question, _("Re-Initialize Zerv"), true)) {
            wipe();
            return false;
        }
    }

    // The command's scope when one is open (re-initialization from the
    // device settings); the device is found again by its serial number.
    CProviderScope scope;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO current;
    if (!FindSlotBySerial(serial, slot, current)) {
        wipe();
        ShowErrorBox(parent, _("The selected device is no longer connected."));
        return false;
    }
    CK_RV rv = pFunctionList->C_InitToken(slot, bytes(soPin), soPin.size(), bytes(label));
    if (rv != CKR_OK) {
        wipe();
        // The device may have counted a failed admin login: the caller shows it.
        if (pFunctionList->C_GetTokenInfo(slot, &current) == CKR_OK)
            info = current;
        ShowErrorBox(parent, again && rv == CKR_PIN_INCORRECT
                                 ? WrongCurrentAdminPassword(current.flags)
                                 : wxString::Format(_("Failed to initialize the HSM, code %s"), DescribeResult(rv)));
        return false;
    }
    CK_SESSION_HANDLE session = 0;
    rv = pFunctionList->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_OK)
        rv = pFunctionList->C_Login(session, CKU_SO, bytes(soPin), soPin.size());
    if (rv == CKR_OK)
        rv = pFunctionList->C_InitPIN(session, bytes(userPin), userPin.size());
    pFunctionList->C_CloseAllSessions(slot);
    pFunctionList->C_GetTokenInfo(slot, &info);
    wipe();
    if (rv != CKR_OK)
        ShowErrorBox(parent, wxString::Format(_("Failed to set user password, code %s"), DescribeResult(rv)));
    else
        ShowNotice(parent, _("Device Initialized."), _("Success"));
    return true;
}
