#pragma once
// A password that goes to the device (C_Login, C_InitToken, C_InitPIN,
// C_SetPIN) is judged here first, so no try of the device's failure counts is
// spent on an entry the program can refuse itself: an empty entry is no
// password at all (the user's Cancel), and one outside the token's lengths
// (ulMinPinLen..ulMaxPinLen of C_GetTokenInfo) is refused with those lengths
// named. Lengths are counted in bytes of UTF-8, as the token counts them, so
// nothing the token would take is ever refused.

#include "command_context.h"

#include <p11-kit/pkcs11.h>

#include <wx/string.h>

#include <string>

// The refusal of a non-empty password (UTF-8) outside min..max bytes, naming
// it ("user password", already translated) and the lengths; empty when it
// fits or is empty. A max of 0 or below min states no upper length.
wxString PasswordLengthRefusal(const wxString& name, const std::string& password, CK_ULONG min, CK_ULONG max);
// The same with the lengths of this token.
wxString PasswordLengthRefusal(const wxString& name, const std::string& password, const CK_TOKEN_INFO& info);

// A masked prompt for a password the device is given next: false when the
// user cancelled, left it empty (no message: that is a Cancel) or typed one
// outside the token's lengths (after the refusal). password is UTF-8, wiped
// when false.
bool AskDevicePassword(UserInterface& ui, const wxString& message, const wxString& caption, const wxString& name,
                       const CK_TOKEN_INFO& info, std::string& password);
