// --trace FILE: every message as one line, "> " + request hex, "< " + response hex.
#pragma once
#include <cstdio>
#include <mutex>
#include <string>

#include "util.h"

namespace emu {

class Trace {
public:
    bool Open(const std::string& path);
    void Request(const Bytes& b) { Line("> ", b); }
    void Response(const Bytes& b) { Line("< ", b); }
    void Note(const std::string& text);  // "# " + text, for faults and connections

private:
    void Line(const char* prefix, const Bytes& b);
    std::mutex m_mutex;
    FILE* m_file = nullptr;
};

}  // namespace emu
