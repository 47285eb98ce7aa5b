#include "token_text.h"

#include <cstring>

constexpr size_t kLabelFieldSize = 32;

wxString TokenFieldToString(const CK_UTF8CHAR* bytes, size_t width)
{
    // Only the padding is cut: a label of two words, or a serial number
    // that fills the whole field, is shown whole.
    size_t n = width;
    while (n > 0 && (bytes[n - 1] == ' ' || bytes[n - 1] == 0))
        --n;
    const char* text = reinterpret_cast<const char*>(bytes);
    wxString result = wxString::FromUTF8(text, n);
    if (result.empty() && n > 0)
        result = wxString::From8BitData(text, n);
    return result;
}

wxString TokenSerialNumber(const CK_TOKEN_INFO& info)
{
    return TokenFieldToString(info.serialNumber, sizeof info.serialNumber);
}

std::string TokenLabelField(const std::string& utf8)
{
    size_t n = std::min(utf8.size(), kLabelFieldSize);
    // Step back over continuation bytes (10xxxxxx) when the cut would fall
    // inside a character.
    if (n < utf8.size()) {
        while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80)
            --n;
    }
    std::string field(kLabelFieldSize, ' ');
    std::memcpy(&field[0], utf8.data(), n);
    return field;
}

wxString EscapeHtml(const wxString& text)
{
    wxString out;
    out.reserve(text.length());
    for (wxUniChar c : text) {
        switch (c.GetValue()) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}
