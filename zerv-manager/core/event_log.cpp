#include "event_log.h"

#include "token_text.h"

#include <wx/strconv.h>
#include <wx/tokenzr.h>

namespace {

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// "YYYYMMDDhhmmss" at the line's start, as "YYYY-MM-DDThh:mm:ss"; false
// when the start is no valid date and time.
bool ParseStamp(const wxString& line, wxString& shown) {
    if (line.length() < 14) return false;
    int digits[14];
    for (size_t i = 0; i < 14; ++i) {
        wxUniChar c = line[i];
        if (c < '0' || c > '9') return false;
        digits[i] = static_cast<int>(c.GetValue() - '0');
    }
    auto number = [&](int from, int count) {
        int value = 0;
        for (int i = from; i < from + count; ++i) value = value * 10 + digits[i];
        return value;
    };
    int year = number(0, 4), month = number(4, 2), day = number(6, 2);
    int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return false;
    int days = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    if (day < 1 || day > days || hour > 23 || minute > 59 || second > 59) return false;
    shown = line.substr(0, 4) + "-" + line.substr(4, 2) + "-" + line.substr(6, 2) + "T" + line.substr(8, 2) + ":" +
            line.substr(10, 2) + ":" + line.substr(12, 2);
    return true;
}

}  // namespace

wxString DecodeEventLog(const uint8_t* data, size_t length) {
    wxString text;
    if (length >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || data[1] == 0)) {
        size_t skip = data[0] == 0xFF && data[1] == 0xFE ? 2 : 0;
        size_t units = (length - skip) / 2 * 2;  // an odd last byte is no character
        text = wxString(reinterpret_cast<const char*>(data + skip), wxMBConvUTF16LE(), units);
    } else {
        size_t skip = length >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
        text = wxString::FromUTF8(reinterpret_cast<const char*>(data + skip), length - skip);
        if (text.empty() && length > skip)  // not valid UTF-8: byte for byte
            text = wxString(reinterpret_cast<const char*>(data + skip), wxConvISO8859_1, length - skip);
    }
    while (!text.empty() && text.Last() == '\0') text.RemoveLast();
    return text;
}

wxString FormatEventLog(const wxString& log) {
    wxString page;
    wxString stamp = "T";  // no valid time stamp yet
    wxStringTokenizer lines(log, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (lines.HasMoreTokens()) {
        wxString line = lines.GetNextToken();
        if (line.empty()) continue;
        wxString shown;
        if (ParseStamp(line, shown)) stamp = shown;
        int colon = line.Find(':');
        wxString text = colon == wxNOT_FOUND ? wxString() : line.substr(static_cast<size_t>(colon) + 1);
        page += stamp + " " + EscapeHtml(text) + "<br>";
    }
    return page;
}
