// The buttons of the device settings dialog that act on the device at once:
// the three password changes, re-initialization and the factory reset.

#include "device_settings_dlg.h"

#include "change_password_dlg.h"
#include "main_window.h"
#include "message_boxes.h"
#include "pkcs11_guards.h"

#include <wx/log.h>
#include <wx/sizer.h>

#include <string>

namespace {

// Texts for one password action, marked with wxTRANSLATE only; each one is translated with
// wxGetTranslation where it is used.
struct PasswordTexts {
    const char* caption;
    const char* description;
    const char* currentLabel;
    const char* newLabel;  // nullptr: the dialog's own
    const char* wrongPassword;
    const char* otherCode;  // formatted with the code in hexadecimal
    const char* success;
};

// Gives the PKCS#11 calls a pointer into the string's own buffer; the length is always passed
// beside it, from size().
CK_UTF8CHAR_PTR Bytes(std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(&s[0]); }

}  // namespace

// Asks for the current and new secrets in a relabelled ChangePasswordDlg, then makes the change on
// m_slot in one session and tells the outcome. Cancel returns before anything is sent to the
// device.
void CZERVSettings::RunPasswordAction(PasswordAction action) {
    static const PasswordTexts kChangeUser = {
        wxTRANSLATE("Change User Password"),
        wxTRANSLATE("Changing the user password. The current user (SU) password is required."),
        wxTRANSLATE("Current user (SU) password:"),
        nullptr,
        wxTRANSLATE("Failed to change user password - current password is incorrect."),
        wxTRANSLATE("Failed to change user password, code %lx"),
        wxTRANSLATE("User password changed.")};
    static const PasswordTexts kSetUser = {
        wxTRANSLATE("Set User Password"),
        wxTRANSLATE("Set the user password. The Admin (SO) password is required."),
        wxTRANSLATE("Admin (SO) password:"),
        wxTRANSLATE("User (SU) password:"),
        wxTRANSLATE("Failed to set user password - admin password is incorrect."),
        wxTRANSLATE("Failed to set user password, code %lx"),
        wxTRANSLATE("User password set.")};
    static const PasswordTexts kChangeAdmin = {
        wxTRANSLATE("Change Admin Password"),
        wxTRANSLATE("Changing the admin password. The current admin (SO) password is required."),
        wxTRANSLATE("Current admin (SO) password:"),
        nullptr,
        wxTRANSLATE("Failed to set admin password - current password is incorrect."),
        wxTRANSLATE("Failed to set admin password, code %lx"),
        wxTRANSLATE("Admin password changed.")};
    // Any action other than kChangeUser and kSetUser gets the admin texts.
    const PasswordTexts& texts =
        action == PasswordAction::kChangeUser ? kChangeUser : action == PasswordAction::kSetUser ? kSetUser : kChangeAdmin;

    ChangePasswordDlg dialog(this, 10000, wxGetTranslation(texts.caption), wxDefaultPosition, wxDefaultSize,
                             wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);
    dialog.m_description->SetLabel(wxGetTranslation(texts.description));
    dialog.m_currentLabel->SetLabel(wxGetTranslation(texts.currentLabel));
    // With a null newLabel the dialog keeps its own label for the new secret.
    if (texts.newLabel) dialog.m_newLabel->SetLabel(wxGetTranslation(texts.newLabel));
    // The size hints are set after relabelling, so the dialog fits the new, possibly longer,
    // labels.
    dialog.GetSizer()->SetSizeHints(&dialog);
    dialog.Centre();
    // The dialog checks the new secret against the lengths in this dialog's cached token
    // information.
    dialog.m_minLength = static_cast<unsigned>(m_tokenInfo.ulMinPinLen);
    dialog.m_maxLength = static_cast<unsigned>(m_tokenInfo.ulMaxPinLen);
    if (dialog.ShowModal() != wxID_OK) return;
    std::string current(dialog.m_currentPassword->GetValue().utf8_str());
    std::string fresh(dialog.m_newPassword->GetValue().utf8_str());

    CK_RV rv;
    {
        pFunctionList->C_Initialize(nullptr);
        CFinalizeGuard finalize;
        CK_SESSION_HANDLE session = 0;
        // A read-write session is opened because setting or changing a PIN writes to the token.
        rv = pFunctionList->C_OpenSession(m_slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        if (rv == CKR_OK) {
            // Changing the user password needs no login: C_SetPIN in a public session changes the
            // user PIN. Setting the user password (C_InitPIN) and changing the admin password both
            // need the SO logged in first.
            if (action != PasswordAction::kChangeUser)
                rv = pFunctionList->C_Login(session, CKU_SO, Bytes(current), current.size());
            // A failed SO login skips the change, and its code (CKR_PIN_INCORRECT for a wrong
            // admin password) becomes rv.
            if (rv == CKR_OK)
                rv = action == PasswordAction::kSetUser
                         ? pFunctionList->C_InitPIN(session, Bytes(fresh), fresh.size())
                         : pFunctionList->C_SetPIN(session, Bytes(current), current.size(), Bytes(fresh), fresh.size());
            // The session is closed whatever the login or change returned, inside the block,
            // before the finalize guard leaves scope.
            pFunctionList->C_CloseSession(session);
        }
    }
    // Both secrets are overwritten before any message box is shown.
    std::fill(current.begin(), current.end(), '\0');
    std::fill(fresh.begin(), fresh.end(), '\0');
    if (rv == CKR_OK) {
        ShowNotice(this, wxGetTranslation(texts.success), _("Success"));
        return;
    }
    // A wrong password gets the action's own text. Any other code is formatted in hexadecimal, for
    // example "code 1a" for 0x1A.
    wxString text = rv == CKR_PIN_INCORRECT ? wxString(wxGetTranslation(texts.wrongPassword))
                                            : wxString::Format(wxGetTranslation(texts.otherCode), rv);
    wxLogError("%s", text);
    ShowErrorBox(this, text);
}

void CZERVSettings::OnChangeSuPwButtonClick(wxCommandEvent&) { RunPasswordAction(PasswordAction::kChangeUser); }
void CZERVSettings::OnSetPasswordButtonClick(wxCommandEvent&) { RunPasswordAction(PasswordAction::kSetUser); }
void CZERVSettings::OnChangeSoPwButtonClick(wxCommandEvent&) { RunPasswordAction(PasswordAction::kChangeAdmin); }

// Re-initialization acts on this dialog's slot.
void CZERVSettings::OnReInitializeButtonClick(wxCommandEvent&) {
    // Refreshes m_tokenInfo, which the main window shows when the dialog closes.
    InitializeDevice(m_tokenInfo, this, m_slot);
}

// Resets the device only after the user confirms. Then it reads the token information again and
// shows one of three outcomes.
void CZERVSettings::OnFactoryResetButtonClick(wxCommandEvent&) {
    if (!AskQuestion(this,
                     _("A factory reset will clear all key material and settings - press the button on the Zerv and "
                       "click \"Yes\" to continue or \"No\" to cancel"),
                     _("Perform factory reset")))
        return;
    {
        pFunctionList->C_Initialize(nullptr);
        CFinalizeGuard finalize;
        CK_RV rv = vendorFunctions.u32FactoryReset(m_slot);
        wxLogMessage("Factory reset returned %lx", rv);
        // The device is no longer what the main window shows: its token
        // information is read again for the page.
        CK_TOKEN_INFO refreshed;
        // m_tokenInfo is kept unchanged when the token information cannot be read.
        if (pFunctionList->C_GetTokenInfo(m_slot, &refreshed) == CKR_OK) m_tokenInfo = refreshed;
        if (rv == 0x1B)
            ShowNotice(this, _("The Zerv button was not pressed."), _("Error"));
        else if (rv != CKR_OK)
            ShowNotice(this, _("An error occurred while performing the reset."), _("Error"));
        else
            ShowNotice(this, _("Factory reset performed."), _("Success"));
    }
    // The dialog closes after any confirmed reset, whatever the result, so the main window takes
    // the refreshed token information.
    EndModal(wxID_OK);
}
