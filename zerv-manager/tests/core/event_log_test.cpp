// The event log as the information page shows it, from the bytes a device
// delivers, in both encodings.

#include "event_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Writes each UTF-16 code unit as two bytes, low byte first, so u"a" gives 0x61 0x00. Units pass
// through one by one without checks, so a lone surrogate written into the literal reaches the
// decoder unchanged.
std::string Utf16Le(const std::u16string& text)
{
    std::string bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

// Decodes the bytes and formats the result as the information page would, then returns it as UTF-8
// so it can be compared with the byte strings in the cases.
std::string Page(const std::string& bytes)
{
    wxString log = DecodeEventLog(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return std::string(FormatEventLog(log).utf8_str());
}

struct LogCase {
    const char* name;
    std::string bytes;
    std::string page;
};

TEST(EventLog, ShowsEachEntryWithItsTime)
{
    const std::string kTwo = "20201201103000:a\n20201202113045:b\n";
    // A stamp YYYYMMDDhhmmss becomes YYYY-MM-DDThh:mm:ss, so 20201202113045 shows as
    // 2020-12-02T11:30:45, and each entry ends in <br>. A line with no valid stamp takes the time
    // of the line before it. The first line has none before it, so only "T" is left. 20230229 is
    // no date, so that entry keeps 2024-02-29. UTF-16LE is recognised with or without a byte order
    // mark, and trailing zero bytes are dropped.
    const LogCase cases[] = {
        {"two entries", kTwo, "2020-12-01T10:30:00 a<br>2020-12-02T11:30:45 b<br>"},
        {"the same in UTF-16LE", Utf16Le(u"20201201103000:a\n20201202113045:b\n"),
         "2020-12-01T10:30:00 a<br>2020-12-02T11:30:45 b<br>"},
        {"UTF-16LE with byte order mark", "\xFF\xFE" + Utf16Le(u"20201201103000:a\n"), "2020-12-01T10:30:00 a<br>"},
        {"line without colon", "20201201103000 no colon\n", "2020-12-01T10:30:00 <br>"},
        {"last line without line feed", "20201201103000:a\n20201202113045:b",
         "2020-12-01T10:30:00 a<br>2020-12-02T11:30:45 b<br>"},
        {"first line without a stamp", "hello:x\n20201201103000:a\n", "T x<br>2020-12-01T10:30:00 a<br>"},
        {"a bad stamp keeps the one before", "20201201103000:a\n20201341103000:b\n",
         "2020-12-01T10:30:00 a<br>2020-12-01T10:30:00 b<br>"},
        {"29 February only in a leap year", "20240229000000:a\n20230229000000:b\n",
         "2024-02-29T00:00:00 a<br>2024-02-29T00:00:00 b<br>"},
        {"empty lines are skipped", "\n\n20201201103000:a\n\n", "2020-12-01T10:30:00 a<br>"},
        {"text after the first colon, blanks kept", "20201201103000:  x: y\n", "2020-12-01T10:30:00   x: y<br>"},
        {"markup shows as text", "20201201103000:<b>&\n", "2020-12-01T10:30:00 &lt;b&gt;&amp;<br>"},
        {"UTF-8 text", "20201201103000:Grüße\n", "2020-12-01T10:30:00 Grüße<br>"},
        {"UTF-16LE text", Utf16Le(u"20201201103000:Grüße \u20ac\n"), "2020-12-01T10:30:00 Grüße €<br>"},
        {"UTF-8 with byte order mark",
         "\xEF\xBB\xBF"
         "20201201103000:a\n",
         "2020-12-01T10:30:00 a<br>"},
        {"zero characters at the end", Utf16Le(u"20201201103000:a\n") + std::string(4, '\0'),
         "2020-12-01T10:30:00 a<br>"},
        {"empty log", "", ""},
    };
    // The trace names the case, so a failure says which input broke.
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Page(c.bytes), c.page);
    }
}

TEST(EventLog, BrokenSequencesShowAsReplacementCharactersAndTheRestStays)
{
    // The entry after a damaged one, expected intact: a broken sequence spoils only its own entry.
    const std::string kNext = "2020-12-02T11:30:45 b<br>";
    // \xEF\xBF\xBD is the UTF-8 form of the replacement character. The overlong pair gives two of
    // them, the UTF-8 surrogate three and the sequence above U+10FFFF four, one per byte. The
    // explicit lengths 36 and 19 keep the embedded NUL in the string, where it shows as a blank.
    const LogCase cases[] = {
        {"lone high surrogate in UTF-16LE", Utf16Le(u"20201201103000:a\xD800z\n20201202113045:b\n"),
         "2020-12-01T10:30:00 a\xEF\xBF\xBDz<br>" + kNext},
        {"lone low surrogate in UTF-16LE", Utf16Le(u"20201201103000:a\xDC00z\n20201202113045:b\n"),
         "2020-12-01T10:30:00 a\xEF\xBF\xBDz<br>" + kNext},
        {"high surrogate as the last unit", Utf16Le(u"20201201103000:a\n20201202113045:b\xD83D"),
         "2020-12-01T10:30:00 a<br>2020-12-02T11:30:45 b\xEF\xBF\xBD<br>"},
        {"a surrogate pair is one character", Utf16Le(u"20201201103000:\xD83D\xDE00\n"),
         "2020-12-01T10:30:00 \xF0\x9F\x98\x80<br>"},
        {"stray UTF-8 byte", "20201201103000:a\xFFz\n20201202113045:b\n",
         "2020-12-01T10:30:00 a\xEF\xBF\xBDz<br>" + kNext},
        {"UTF-8 sequence cut short", "20201201103000:a\xE2\x82z\n20201202113045:b\n",
         "2020-12-01T10:30:00 a\xEF\xBF\xBDz<br>" + kNext},
        {"UTF-8 cut short by the end", "20201201103000:a\xF0\x9F\x98", "2020-12-01T10:30:00 a\xEF\xBF\xBD<br>"},
        {"overlong UTF-8", "20201201103000:\xC0\xAF\n", "2020-12-01T10:30:00 \xEF\xBF\xBD\xEF\xBF\xBD<br>"},
        {"a surrogate written in UTF-8", "20201201103000:\xED\xA0\x80!\n",
         "2020-12-01T10:30:00 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!<br>"},
        {"above U+10FFFF", "20201201103000:\xF4\x90\x80\x80!\n",
         "2020-12-01T10:30:00 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!<br>"},
        {"NUL inside a UTF-8 entry", std::string("20201201103000:a\0b\n20201202113045:b\n", 36),
         "2020-12-01T10:30:00 a b<br>" + kNext},
        {"NUL inside a UTF-16LE entry", Utf16Le(std::u16string(u"20201201103000:a\0b\n", 19)),
         "2020-12-01T10:30:00 a b<br>"},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Page(c.bytes), c.page);
    }
}

}  // namespace
