// The device work of the device settings dialog (see the header).

#include "device_settings_actions.h"

#include "password_entry.h"
#include "pkcs11_guards.h"
#include "provider_loader.h"
#include "result_codes.h"

#include <wx/intl.h>
#include <wx/log.h>

namespace {

// Hands the PKCS#11 calls a pointer to the string's own bytes; the callers pass the size beside
// it, so no terminator is relied on.
CK_UTF8CHAR_PTR Bytes(std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(&s[0]); }

// Opens a read-write session on the command's slot, logged in as admin
// when password is given.
CK_RV OpenSession(CommandContext& context, CSessionGuard& session, std::string* adminPassword)
{
    // The handle is written straight into the guard by the call.
    CK_RV rv = pFunctionList->C_OpenSession(context.slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr,
                                            &session.m_session);
    if (rv != CKR_OK)
        return rv;
    // The guard is marked as holding a session only once the open has succeeded, so a failed open
    // leaves it as it was.
    session.m_released = false;
    // With no password the session is left without a login; ChangeDevicePassword uses this for the
    // user's own change, where C_SetPIN checks the current password itself.
    if (adminPassword == nullptr)
        return CKR_OK;
    // A refused login returns its code with the session still held by the caller's guard.
    return pFunctionList->C_Login(session.m_session, CKU_SO, Bytes(*adminPassword), adminPassword->size());
}

}  // namespace

bool ReadDeviceSettings(CommandContext& context, DeviceSettingsValues& values)
{
    // The two lengths come from the token information already held in the context, not from the
    // settings record.
    values.minLength = static_cast<uint32_t>(context.tokenInfo.ulMinPinLen);
    values.maxLength = static_cast<uint32_t>(context.tokenInfo.ulMaxPinLen);
    // The record starts from fixed values before the vendor call fills it.
    TokenConfigRecord record{1, 8, 0, 0, 0, 0, 0};
    CK_RV rv = vendorFunctions.u32GetTokenConfig(context.slot, &record);
    // On failure values already holds the two lengths, while its other fields stay as the caller
    // had them.
    if (rv != CKR_OK) {
        context.ui.ShowError(wxString::Format(_("Failed to read the device settings, code %s - they cannot be "
                                                "changed."),
                                              DescribeResult(rv)));
        return false;
    }
    values.userMaxFail = record.userMaxFail;
    values.soMaxFail = record.soMaxFail;
    values.sessionTimeout = record.sessionTimeout;
    values.options = record.options;
    return true;
}

bool SaveDeviceSettings(CommandContext& context, DeviceSettingsValues& device, const DeviceSettingsValues& wanted)
{
    CSessionGuard session;
    CK_RV rv = OpenSession(context, session, &context.adminPassword);
    // Wiped straight after the login attempt, whether or not it succeeded, so the password never
    // outlives this call.
    WipeText(context.adminPassword);
    if (rv != CKR_OK) {
        context.changed = true;  // the device counts a wrong password
        // A wrong password adds the SO failure count from CountedWrongPassword; any other code is
        // shown described.
        context.ui.ShowError(rv == CKR_PIN_INCORRECT
                                 ? _("Failed to login, incorrect password") + "\n" +
                                       CountedWrongPassword(context, CKU_SO)
                                 : wxString::Format(_("Failed to login, code: %s"), DescribeResult(rv)));
        return false;
    }
    // A setter the device refuses is shown and ends the save.
    auto refused = [&context](CK_RV result, const wxString& what) {
        if (result == CKR_OK)
            return false;
        context.ui.ShowError(wxString::Format(_("Failed to set the %s, code %s"), what, DescribeResult(result)));
        return true;
    };
    // Set before the first setter, because an accepted setter changes what the page shows even
    // when a later one is refused.
    context.changed = true;
    CK_SLOT_ID slot = context.slot;
    // Each setter goes out only for a differing value, and device takes it once accepted. Example:
    // timeout 5 wanted 10, user limit 3 wanted 3, admin limit 5 wanted 8 but refused: the timeout
    // is sent and kept, the user limit is skipped, and the save stops with device showing timeout
    // 10 and admin limit 5, so another Save sends only the admin limit onward.
    if (wanted.sessionTimeout != device.sessionTimeout) {
        if (refused(vendorFunctions.u32SetSessionTimeout(slot, wanted.sessionTimeout), _("session timeout")))
            return false;
        device.sessionTimeout = wanted.sessionTimeout;
    }
    if (wanted.userMaxFail != device.userMaxFail) {
        if (refused(vendorFunctions.u32SetMaxLoginFailCnt(slot, CKU_USER, wanted.userMaxFail), _("user login limit")))
            return false;
        device.userMaxFail = wanted.userMaxFail;
    }
    if (wanted.soMaxFail != device.soMaxFail) {
        if (refused(vendorFunctions.u32SetMaxLoginFailCnt(slot, CKU_SO, wanted.soMaxFail), _("admin login limit")))
            return false;
        device.soMaxFail = wanted.soMaxFail;
    }
    // Both lengths travel in one call, so a change to either sends both, and device takes both
    // only when the device accepts.
    if (wanted.minLength != device.minLength || wanted.maxLength != device.maxLength) {
        if (refused(vendorFunctions.u32SetPasswordLengths(slot, wanted.minLength, wanted.maxLength),
                    _("password lengths")))
            return false;
        device.minLength = wanted.minLength;
        device.maxLength = wanted.maxLength;
    }
    if (wanted.options != device.options) {
        if (refused(vendorFunctions.u32SetBitOptions(slot, wanted.options), _("options")))
            return false;
        device.options = wanted.options;
    }
    // True when every differing value was accepted, also when nothing differed and no setter was
    // sent.
    return true;
}

// The tables are static, so the returned reference stays valid for the whole program; wxTRANSLATE
// only marks the strings, and callers translate them with wxGetTranslation.
const PasswordTexts& PasswordActionTexts(PasswordAction action)
{
    static const PasswordTexts kChangeUser = {
        wxTRANSLATE("Change User Password"),
        wxTRANSLATE("Changing the user password. The current user (SU) password is required."),
        wxTRANSLATE("Current user (SU) password:"),
        nullptr,
        wxTRANSLATE("Failed to change user password - current password is incorrect."),
        wxTRANSLATE("Failed to change user password, code %s"),
        wxTRANSLATE("User password changed."),
        wxTRANSLATE("current user (SU) password"),
        wxTRANSLATE("new user (SU) password")};
    static const PasswordTexts kSetUser = {wxTRANSLATE("Set User Password"),
                                           wxTRANSLATE("Set the user password. The Admin (SO) password is required."),
                                           wxTRANSLATE("Admin (SO) password:"),
                                           wxTRANSLATE("User (SU) password:"),
                                           wxTRANSLATE("Failed to set user password - admin password is incorrect."),
                                           wxTRANSLATE("Failed to set user password, code %s"),
                                           wxTRANSLATE("User password set."),
                                           wxTRANSLATE("admin (SO) password"),
                                           wxTRANSLATE("user (SU) password")};
    static const PasswordTexts kChangeAdmin = {
        wxTRANSLATE("Change Admin Password"),
        wxTRANSLATE("Changing the admin password. The current admin (SO) password is required."),
        wxTRANSLATE("Current admin (SO) password:"),
        nullptr,
        wxTRANSLATE("Failed to set admin password - current password is incorrect."),
        wxTRANSLATE("Failed to set admin password, code %s"),
        wxTRANSLATE("Admin password changed."),
        wxTRANSLATE("current admin (SO) password"),
        wxTRANSLATE("new admin (SO) password")};
    // Any action other than kChangeUser and kSetUser gets the admin texts.
    return action == PasswordAction::kChangeUser ? kChangeUser
           : action == PasswordAction::kSetUser  ? kSetUser
                                                 : kChangeAdmin;
}

bool RefusedWhatWasTyped(CK_RV rv)
{
    // A wrong password, a length out of the device's range, or a password the device rejects as
    // invalid.
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_INVALID;
}

CK_RV ChangeDevicePassword(CommandContext& context, PasswordAction action, std::string& current, std::string& fresh)
{
    const PasswordTexts& texts = PasswordActionTexts(action);
    CK_RV rv;
    {
        CSessionGuard session;
        // kChangeUser opens without a login; kSetUser and kChangeAdmin log in as SO with current.
        rv = OpenSession(context, session, action == PasswordAction::kChangeUser ? nullptr : &current);
        // kSetUser sets the user password with C_InitPIN, which takes only the new one, on the SO
        // session; the two changes use C_SetPIN with both passwords, acting on the SO password
        // when logged in as SO and on the user password in the session without login.
        if (rv == CKR_OK)
            rv = action == PasswordAction::kSetUser
                     ? pFunctionList->C_InitPIN(session.m_session, Bytes(fresh), fresh.size())
                     : pFunctionList->C_SetPIN(session.m_session, Bytes(current), current.size(), Bytes(fresh),
                                               fresh.size());
    }
    // Both passwords are wiped on every path, after the device call.
    WipeText(current);
    WipeText(fresh);
    context.changed = true;  // the password flags of the page
    if (rv == CKR_OK) {
        context.ui.ShowNotice(wxGetTranslation(texts.success), _("Success"));
        return rv;
    }
    // For kSetUser the current password is the admin's, so its failure count is the SO one, as for
    // kChangeAdmin; only kChangeUser counts user failures.
    wxString text = rv == CKR_PIN_INCORRECT
                        ? wxGetTranslation(texts.wrongPassword) + wxString("\n") +
                              CountedWrongPassword(context, action == PasswordAction::kChangeUser ? CKU_USER : CKU_SO)
                        : wxString::Format(wxGetTranslation(texts.otherCode), DescribeResult(rv));
    wxLogError("%s", text);
    context.ui.ShowError(text);
    // The caller can tell with RefusedWhatWasTyped whether the user may correct the entry and
    // retry.
    return rv;
}

bool FactoryResetDevice(CommandContext& context)
{
    // Declining returns false before anything is sent to the device.
    if (!context.ui.Ask(PromptForDevice(_("A factory reset will clear all key material and settings - press the "
                                          "button on the Zerv and click \"Yes\" to continue or \"No\" to cancel"),
                                        context.tokenInfo, context.listedDevices),
                        _("Perform factory reset"), true))
        return false;
    // Checked after the answer, so the reset goes only to the device that is still selected when
    // Yes was clicked.
    if (!StillTheSelectedDevice(context))
        return false;
    CK_RV rv = vendorFunctions.u32FactoryReset(context.slot);
    // The result is logged in hexadecimal whatever it is.
    wxLogMessage("Factory reset returned %lx", rv);
    // The device is no longer what the main window shows.
    CK_TOKEN_INFO refreshed;
    // When the token information cannot be read again, the old copy is kept.
    if (pFunctionList->C_GetTokenInfo(context.slot, &refreshed) == CKR_OK)
        context.tokenInfo = refreshed;
    context.changed = true;
    // A button that was not pressed has its own message; any other failure is shown with its
    // described code.
    if (rv == CKR_ZERV_BUTTON_NOT_PRESSED)
        context.ui.ShowNotice(_("The Zerv button was not pressed."), _("Error"));
    else if (rv != CKR_OK)
        context.ui.ShowNotice(
            wxString::Format(_("An error occurred while performing the reset, code %s."), DescribeResult(rv)),
            _("Error"));
    else
        context.ui.ShowNotice(_("Factory reset performed."), _("Success"));
    // True even when the device refused, because the reset was sent.
    return true;
}
