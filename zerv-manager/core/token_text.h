#pragma once
// Texts between the token's fixed-width fields and the program's windows.

#include <p11-kit/pkcs11.h>

#include <wx/string.h>

#include <cstddef>
#include <string>

// A blank-padded token text field without its padding: the whole width less
// the blanks (and zero bytes, which some devices pad with) at its end; blanks
// inside the text stay. The device's texts are UTF-8; a field that is not
// valid UTF-8 is read byte for byte.
wxString TokenFieldToString(const CK_UTF8CHAR* bytes, size_t width);

// The serial number as the device list shows it and as the selected device
// is found by: the whole 16-byte field without its padding.
wxString TokenSerialNumber(const CK_TOKEN_INFO& info);

// The 32-byte label field for C_InitToken: the UTF-8 text, blank-padded, cut
// to 32 bytes at a character boundary so the device never gets half a
// character.
std::string TokenLabelField(const std::string& utf8);

// The text with the HTML markup characters replaced by entities, so that a
// device text on the information page shows as it is.
wxString EscapeHtml(const wxString& text);
