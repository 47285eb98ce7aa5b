#pragma once
// The nesting bound of every JSON document read from outside (the provider's
// configuration, the manager's settings, an update server's replies), for the
// provider and the manager alike.

#include <string>

namespace zerv {

// Arrays and objects nested in one JSON document read from outside (a file,
// a server's reply). Deeper documents are refused before they are parsed, so
// no step that recurses on the document (a copy, a comparison, the output)
// ever sees more than this many levels.
constexpr int kMaxJsonDepth = 64;

// Whether the first JSON value of text nests its arrays and objects at most
// maxDepth deep. It counts brackets outside strings, without recursion and
// without building anything; what follows the first complete value is not
// read (the parsers stop there too, or refuse it as trailing text).
inline bool JsonNestingWithin(const std::string& text, int maxDepth = kMaxJsonDepth)
{
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return false;
        } else if (c == ']' || c == '}') {
            if (--depth <= 0)
                return true;  // the first value is complete
        }
    }
    return true;
}

// Why text is not parsed: "nested deeper than 64 levels" when its first value
// nests deeper than kMaxJsonDepth, otherwise empty.
inline std::string JsonNestingRefusal(const std::string& text)
{
    return JsonNestingWithin(text) ? std::string() : "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

}  // namespace zerv
