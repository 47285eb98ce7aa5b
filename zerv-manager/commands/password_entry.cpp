/*
 * Checks typed device passwords in UTF-8 bytes before anything reaches the device, words the
 * refusals, and reads the token's flags after a wrong login to say how many tries remain. A new
 * password is measured against the token's own minimum and maximum, while a current one is
 * measured only against kLongestDevicePassword. OpenCommandUserSession and CountedWrongPassword
 * share the CommandContext: a wrong login sets userPasswordRefused and refreshes tokenInfo.
 */
#include "password_entry.h"

#include "function_list.h"
#include "token_text.h"

#include <wx/intl.h>

size_t Utf8Length(const wxString& text) { return text.utf8_str().length(); }

wxString PasswordLengthRefusal(const wxString& name, const std::string& password, CK_ULONG min, CK_ULONG max)
{
    // An empty password never gets a length refusal; the caller decides whether empty means Cancel
    // or EmptyPasswordRefusal.
    if (password.empty())
        return wxString();
    // An unknown minimum counts as no minimum.
    if (min == CK_UNAVAILABLE_INFORMATION)
        min = 0;
    // The upper bound applies only when the token states a real maximum not below the minimum;
    // with min 6 and max 4, a 300-byte password passes here.
    const bool bounded = max != 0 && max != CK_UNAVAILABLE_INFORMATION && max >= min;
    const bool tooShort = password.size() < min;
    const bool tooLong = bounded && password.size() > max;
    if (!tooShort && !tooLong)
        return wxString();
    wxString lengths = bounded ? wxString::Format(_("this device takes passwords of %lu to %lu bytes"),
                                                  static_cast<unsigned long>(min), static_cast<unsigned long>(max))
                               : wxString::Format(_("this device takes passwords of at least %lu bytes"),
                                                  static_cast<unsigned long>(min));
    // The name fills the first %s and the lengths sentence fills the second.
    wxString format = tooShort ? _("The %s is too short - %s (in UTF-8 a character beyond ASCII takes more than one "
                                   "byte). Nothing was sent to the device.")
                               : _("The %s is too long - %s (in UTF-8 a character beyond ASCII takes more than one "
                                   "byte). Nothing was sent to the device.");
    return wxString::Format(format, name, lengths);
}

wxString PasswordLengthRefusal(const wxString& name, const std::string& password, const CK_TOKEN_INFO& info)
{
    return PasswordLengthRefusal(name, password, info.ulMinPinLen, info.ulMaxPinLen);
}

wxString CurrentPasswordRefusal(const wxString& name, const std::string& password)
{
    // An empty password passes here too; 255 bytes passes and 256 is refused.
    if (password.size() <= kLongestDevicePassword)
        return wxString();
    return wxString::Format(_("The %s is too long - no password of this device can be longer than %lu bytes (in "
                              "UTF-8 a character beyond ASCII takes more than one byte). Nothing was sent to the "
                              "device."),
                            name, static_cast<unsigned long>(kLongestDevicePassword));
}

wxString EmptyPasswordRefusal(const wxString& name)
{
    return wxString::Format(_("The %s is empty - please type it, or press Cancel."), name);
}

wxString WrongPasswordNote(CK_FLAGS flags, CK_USER_TYPE user)
{
    const bool admin = user == CKU_SO;
    wxString note = _("The device counted this wrong password.");
    // The uninitialized case is tested before the lock and final-try flags, so at most one extra
    // sentence is added.
    if (admin && !(flags & CKF_TOKEN_INITIALIZED))
        note += " " + _("It has now cleared its data after too many failed admin logins.");
    else if (flags & (admin ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED))
        note += " " + _("No try is left: the password is locked.");
    else if (flags & (admin ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY))
        note += " " + _("One try is left: the next wrong password locks it.");
    return note;
}

wxString CountedWrongPassword(CommandContext& context, CK_USER_TYPE user)
{
    CK_TOKEN_INFO info = {};
    // When the flags cannot be read, only the bare sentence is returned and context.tokenInfo
    // keeps its older value.
    if (pFunctionList->C_GetTokenInfo(context.slot, &info) != CKR_OK)
        return _("The device counted this wrong password.");
    // Refreshed so that later steps of the command see the token's counters after this refusal.
    context.tokenInfo = info;
    return WrongPasswordNote(info.flags, user);
}

CK_RV OpenCommandUserSession(CommandContext& context, CCryptoUtils& utils, CSessionGuard& session, CK_FLAGS flags,
                             std::string& errorText)
{
    CK_RV rv = utils.OpenSessionAndLogin(session, errorText, context.slot, context.userPassword, CKU_USER, flags);
    // Only CKR_PIN_INCORRECT marks the password; any other failure leaves the flag and errorText
    // as the login set them.
    if (rv == CKR_PIN_INCORRECT) {
        context.userPasswordRefused = true;
        errorText += "\n" + std::string(CountedWrongPassword(context, CKU_USER).utf8_str());
    }
    return rv;
}

wxString DeviceNaming(const CK_TOKEN_INFO& info)
{
    return wxString::Format(_("%s (label \"%s\")"), TokenSerialNumber(info),
                            TokenFieldToString(info.label, sizeof(info.label)));
}

wxString PromptForDevice(const wxString& message, const CK_TOKEN_INFO& info, size_t deviceCount)
{
    // With a single device, or none counted, the prompt needs no line naming the device.
    if (deviceCount < 2)
        return message;
    return message + "\n" + wxString::Format(_("Device: %s"), DeviceNaming(info));
}

bool AskDevicePassword(UserInterface& ui, const wxString& message, const wxString& caption, const wxString& name,
                       std::string& password)
{
    // Cleared first so that an earlier entry never survives a cancelled prompt.
    WipeText(password);
    if (!ui.AskPassword(message, caption, password) || password.empty()) {
        WipeText(password);
        return false;
    }
    wxString refusal = CurrentPasswordRefusal(name, password);
    if (refusal.empty())
        return true;
    // The refused entry is wiped before the error is shown, so it is not held while the message is
    // open.
    WipeText(password);
    ui.ShowError(refusal);
    return false;
}
