// The UTF-8 decoder that the event log's UTF-16LE and the hidapi shim's wide
// strings share: what it makes of whole characters, of bytes that begin no
// sequence and of a sequence cut off at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utf8.h"

namespace {

struct Utf8Case {
    const char* what;
    std::string text;
    std::vector<uint32_t> codePoints;
    bool whole;
};

TEST(EmulatorUtf8, DecodesCharactersAndStandsInForWhatBeginsNoSequence)
{
    const uint32_t r = utf8::kReplacement;
    const Utf8Case cases[] = {
        {"empty", "", {}, true},
        {"one to four bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {'a', 0xE9, 0x20AC, 0x1F600}, true},
        {"a lone continuation byte", "a\x80z", {'a', r, 'z'}, true},
        {"a byte no sequence begins with", "\xFF\xF8z", {r, r, 'z'}, true},
        {"cut off at the end", "ok\xE2\x82", {'o', 'k'}, false},
        {"a lead byte alone at the end", "\xF0", {}, false},
    };
    for (const Utf8Case& c : cases) {
        std::vector<uint32_t> got;
        const bool whole = utf8::ForEachCodePoint(c.text, [&](uint32_t cp) { got.push_back(cp); });
        EXPECT_EQ(got, c.codePoints) << c.what;
        EXPECT_EQ(whole, c.whole) << c.what;
    }
}

}  // namespace
