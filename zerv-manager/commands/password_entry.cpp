#include "password_entry.h"

#include <wx/intl.h>

wxString PasswordLengthRefusal(const wxString& name, const std::string& password, CK_ULONG min, CK_ULONG max)
{
    if (password.empty())
        return wxString();
    if (min == CK_UNAVAILABLE_INFORMATION)
        min = 0;
    const bool bounded = max != 0 && max != CK_UNAVAILABLE_INFORMATION && max >= min;
    const bool tooShort = password.size() < min;
    const bool tooLong = bounded && password.size() > max;
    if (!tooShort && !tooLong)
        return wxString();
    wxString lengths = bounded ? wxString::Format(_("this device takes passwords of %lu to %lu bytes"),
                                                  static_cast<unsigned long>(min), static_cast<unsigned long>(max))
                               : wxString::Format(_("this device takes passwords of at least %lu bytes"),
                                                  static_cast<unsigned long>(min));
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

bool AskDevicePassword(UserInterface& ui, const wxString& message, const wxString& caption, const wxString& name,
                       const CK_TOKEN_INFO& info, std::string& password)
{
    WipeText(password);
    if (!ui.AskPassword(message, caption, password) || password.empty()) {
        WipeText(password);
        return false;
    }
    wxString refusal = PasswordLengthRefusal(name, password, info);
    if (refusal.empty())
        return true;
    WipeText(password);
    ui.ShowError(refusal);
    return false;
}
