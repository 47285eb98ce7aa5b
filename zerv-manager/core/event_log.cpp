/*
 * Turns the raw bytes of a device's event log into text, and that text into an HTML fragment with
 * one row per line. DecodeEventLog chooses UTF-16LE or UTF-8 from the first bytes and hands the
 * rest to the matching decoder, which appends to one std::wstring. It then trims trailing zero
 * characters and turns inner ones into blanks. FormatEventLog takes decoded text, splits it at
 * '\n' and rewrites each line's leading stamp through ParseStamp. It carries the last valid stamp
 * forward to lines without one and escapes the text after the first colon.
 */
#include "event_log.h"

#include "token_text.h"

#include <wx/tokenzr.h>

#include <string>

namespace {

// Gregorian rule: years divisible by 100 are leap only when divisible by 400.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// "YYYYMMDDhhmmss" at the line's start, as "YYYY-MM-DDThh:mm:ss"; false
// when the start is no valid date and time.
bool ParseStamp(const wxString& line, wxString& shown)
{
    // Shorter lines cannot hold a stamp, and this also keeps the loop's indexing in range.
    if (line.length() < 14)
        return false;
    int digits[14];
    for (size_t i = 0; i < 14; ++i) {
        wxUniChar c = line[i];
        if (c < '0' || c > '9')
            return false;
        digits[i] = static_cast<int>(c.GetValue() - '0');
    }
    // Reads count digits from position from as one decimal number, so digits 0 and 7 at positions
    // 4 and 5 give month 7.
    auto number = [&](int from, int count) {
        int value = 0;
        for (int i = from; i < from + count; ++i)
            value = value * 10 + digits[i];
        return value;
    };
    int year = number(0, 4), month = number(4, 2), day = number(6, 2);
    int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Checked before indexing kDays, so month - 1 is always 0 to 11.
    if (month < 1 || month > 12)
        return false;
    int days = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    if (day < 1 || day > days || hour > 23 || minute > 59 || second > 59)
        return false;
    shown = line.substr(0, 4) + "-" + line.substr(4, 2) + "-" + line.substr(6, 2) + "T" + line.substr(8, 2) + ":" +
            line.substr(10, 2) + ":" + line.substr(12, 2);
    return true;
}

constexpr wchar_t kReplacement = 0xFFFD;

// UTF-16LE code units; a surrogate without its partner is one U+FFFD.
void DecodeUtf16Le(const uint8_t* data, size_t units, std::wstring& text)
{
    // Low byte first, so the bytes 0x41 0x00 give 0x0041.
    auto unit = [data](size_t i) { return static_cast<uint32_t>(data[2 * i] | (data[2 * i + 1] << 8)); };
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = unit(i);
        // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            text.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00)));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            text.push_back(kReplacement);
        } else {
            text.push_back(static_cast<wchar_t>(c));
        }
    }
}

// UTF-8; each ill-formed sequence (its longest valid start, or one stray
// byte) is one U+FFFD, and decoding goes on after it.
void DecodeUtf8(const uint8_t* data, size_t length, std::wstring& text)
{
    size_t i = 0;
    while (i < length) {
        uint8_t b = data[i++];
        if (b < 0x80) {
            text.push_back(static_cast<wchar_t>(b));
            continue;
        }
        int more;
        uint32_t c;
        uint8_t lower = 0x80, upper = 0xBF;  // the range of the next byte
        // 0xC0 and 0xC1 could only start overlong forms, so they fall to the last branch, as do
        // stray continuation bytes and 0xF5 to 0xFF.
        if (b >= 0xC2 && b <= 0xDF) {
            more = 1, c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2, c = b & 0x0F;
            if (b == 0xE0)
                lower = 0xA0;  // no overlong forms
            if (b == 0xED)
                upper = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3, c = b & 0x07;
            if (b == 0xF0)
                lower = 0x90;
            if (b == 0xF4)
                upper = 0x8F;  // nothing above U+10FFFF
        } else {
            text.push_back(kReplacement);
            continue;
        }
        // A bad or missing byte stops the loop without being consumed, so it starts the next
        // sequence, and the nonzero more yields one U+FFFD.
        for (; more > 0; --more) {
            if (i >= length || data[i] < lower || data[i] > upper)
                break;
            c = (c << 6) | (data[i++] & 0x3F);
            // Only the first continuation byte has a narrowed range.
            lower = 0x80, upper = 0xBF;
        }
        text.push_back(more == 0 ? static_cast<wchar_t>(c) : kReplacement);
    }
}

}  // namespace

wxString DecodeEventLog(const uint8_t* data, size_t length)
{
    std::wstring text;
    text.reserve(length);
    if (length >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || data[1] == 0)) {
        size_t skip = data[0] == 0xFF && data[1] == 0xFE ? 2 : 0;
        // Integer division drops an odd last byte.
        DecodeUtf16Le(data + skip, (length - skip) / 2, text);  // an odd last byte is no character
    } else {
        size_t skip = length >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
        DecodeUtf8(data + skip, length - skip, text);
    }
    // Trailing zeros go first, so padding at the end never becomes blanks.
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    for (wchar_t& c : text)
        if (c == L'\0')
            c = L' ';
    return wxString(text);
}

wxString FormatEventLog(const wxString& log)
{
    wxString page;
    // Lines before the first valid stamp show just "T".
    wxString stamp = "T";  // no valid time stamp yet
    wxStringTokenizer lines(log, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (lines.HasMoreTokens()) {
        wxString line = lines.GetNextToken();
        if (line.empty())
            continue;
        wxString shown;
        if (ParseStamp(line, shown))
            stamp = shown;
        int colon = line.Find(':');
        // Without a colon the text is empty, but the line still gets its row.
        wxString text = colon == wxNOT_FOUND ? wxString() : line.substr(static_cast<size_t>(colon) + 1);
        page += stamp + " " + EscapeHtml(text) + "<br>";
    }
    return page;
}
