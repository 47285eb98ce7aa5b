/*
 * Records each level and text pair in arrival order; has() looks for an exact match, and all()
 * renders every pair as one line for a failure message.
 */
#pragma once
// A log target that keeps every line for the test to examine.

#include "logtarget.h"

#include <string>
#include <utility>
#include <vector>

struct CaptureLog : ostra::ILogTarget {
    std::vector<std::pair<int, std::string>> lines;
    void log(int level, const std::string& text) override { lines.emplace_back(level, text); }
    // True only when a single entry matches both level and text exactly.
    bool has(int level, const std::string& text) const
    {
        for (const auto& line : lines)
            if (line.first == level && line.second == text)
                return true;
        return false;
    }
    std::string all() const
    {
        std::string out;
        for (const auto& line : lines)
            out += std::to_string(line.first) + " " + line.second + "\n";
        return out;
    }
};
