#pragma once
// A password that goes to the device (C_Login, C_InitToken, C_InitPIN,
// C_SetPIN) is judged here first, so no try of the device's failure counts is
// spent on an entry the program can refuse itself, and none is refused that
// the device would take:
// - a new password (set by C_InitToken, C_InitPIN or C_SetPIN's new PIN) must
//   fit the token's present lengths (ulMinPinLen..ulMaxPinLen of
//   C_GetTokenInfo), which the device checks only when it sets a password;
// - a current password (every login, C_SetPIN's old PIN, the admin password of
//   a re-initialization) may be older than those lengths: the device keeps a
//   password set under lengths since changed, so it is refused only when no
//   password of the device can be it, that is longer than the longest maximum
//   the device's lengths can be set to;
// - an empty entry is no password at all: a single prompt takes it as Cancel,
//   a dialog with other fields says so and stays open.
// Lengths are counted in bytes of UTF-8, as the token counts them.

#include "command_context.h"
#include "crypto_utils.h"
#include "pkcs11_guards.h"

#include <p11-kit/pkcs11.h>

#include <wx/string.h>

#include <cstddef>
#include <string>

// The longest password any Zerv device can hold: the device takes password
// lengths up to this maximum, never more.
constexpr size_t kLongestDevicePassword = 255;

// The length of a typed password as the device or authenticator counts it:
// the bytes of its UTF-8 form ("\u5bc6\u7801" is 2 characters and 6 bytes).
size_t Utf8Length(const wxString& text);

// The refusal of a non-empty new password (UTF-8) outside min..max bytes,
// naming it ("new user (SU) password", already translated) and the lengths;
// empty when it fits or is empty. A max of 0 or below min states no upper
// length.
wxString PasswordLengthRefusal(const wxString& name, const std::string& password, CK_ULONG min, CK_ULONG max);
// The same with the lengths of this token.
wxString PasswordLengthRefusal(const wxString& name, const std::string& password, const CK_TOKEN_INFO& info);

// The refusal of a current password that no password of a device can be
// (longer than kLongestDevicePassword bytes); empty otherwise, also when the
// password is empty (the caller decides what empty means).
wxString CurrentPasswordRefusal(const wxString& name, const std::string& password);

// What a dialog with other fields says of an empty password field named so.
wxString EmptyPasswordRefusal(const wxString& name);

// The line added to the message of a password the device refused as wrong
// (CKR_PIN_INCORRECT): it counted the try, and what the token's flags after
// it tell of the tries left (user is CKU_USER or CKU_SO).
wxString WrongPasswordNote(CK_FLAGS flags, CK_USER_TYPE user);

// The same with the flags of the command's token read now, after the refusal,
// which context.tokenInfo keeps (a token that cannot be read tells nothing of
// the tries left).
wxString CountedWrongPassword(CommandContext& context, CK_USER_TYPE user);

// A user session on the command's device (C_OpenSession with flags, then
// C_Login with the password the user step gave). A wrong password is marked
// for the runner to forget (context.userPasswordRefused), and errorText gets
// CountedWrongPassword's line after the login's own text.
CK_RV OpenCommandUserSession(CommandContext& context, CCryptoUtils& utils, CSessionGuard& session, CK_FLAGS flags,
                             std::string& errorText);

// The device as a question or prompt names it: serial number and label.
wxString DeviceNaming(const CK_TOKEN_INFO& info);
// The prompt's message with a line naming the device added when more than
// one device is listed (deviceCount).
wxString PromptForDevice(const wxString& message, const CK_TOKEN_INFO& info, size_t deviceCount);

// A masked prompt for a current password the device is given next (a login):
// false when the user cancelled, left it empty (no message: that is a Cancel)
// or typed one no device password can be (after the refusal). password is
// UTF-8, wiped when false.
bool AskDevicePassword(UserInterface& ui, const wxString& message, const wxString& caption, const wxString& name,
                       std::string& password);
