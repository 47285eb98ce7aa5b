#pragma once
// The device's event log as the information page shows it.

#include <wx/string.h>

#include <cstddef>
#include <cstdint>

// The largest event log the manager accepts from a device, checked before
// anything is allocated: one answer of the device carries at most
// kMaxDeviceMessage bytes and the device's whole log is never longer than a
// few of them.
constexpr uint32_t kMaxEventLogLength = 8192;

// The log bytes as text. Devices deliver UTF-8 or UTF-16LE: the text is read
// as UTF-16LE when it starts with the UTF-16LE byte order mark or when its
// second byte is zero (every entry starts with an ASCII time stamp, and UTF-8
// text never holds a zero byte); otherwise as UTF-8. A broken sequence (a
// lone UTF-16 surrogate, an ill-formed UTF-8 sequence) is one U+FFFD and the
// rest is decoded as usual. A byte order mark is dropped, and so are zero
// characters at the end; one inside the text shows as a blank, so the text
// after it is shown.
wxString DecodeEventLog(const uint8_t* data, size_t length);

// One line per entry: the 14-digit time stamp at the line's start as
// "YYYY-MM-DDThh:mm:ss", a blank, the text after the line's first ':' and
// "<br>". A line whose start is no valid stamp shows the stamp of the entry
// before it (nothing before the first valid one); empty lines are skipped.
// The entries' texts are escaped, so they show as the device wrote them.
wxString FormatEventLog(const wxString& log);
