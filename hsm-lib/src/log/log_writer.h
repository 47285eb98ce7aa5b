#pragma once
// A log target that writes each line, from a given level up, to a file and/or
// the standard output, as "<seconds since creation> t:<thread id> <LEVEL> : <text>",
// flushed at once. Safe to call from several threads.

#include "logtarget.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>

namespace ostra {

class CLogWriter : public ILogTarget {
public:
    CLogWriter();

    void setLevel(int level) { m_level = level; }
    int level() const { return m_level; }
    void setConsole(bool console) { m_console = console; }
    // Appends to the file from now on; a file opened before is closed.
    void openFile(const std::string& path);

    void log(int level, const std::string& text) override;

    // Held while a line is written; a process about to fork takes it so that
    // the child never inherits it locked.
    std::mutex& writeMutex() { return m_mutex; }

private:
    int m_level = LOG_ERROR;
    bool m_console = false;
    std::ofstream m_file;
    std::chrono::steady_clock::time_point m_startTime;
    std::mutex m_mutex;
};

}  // namespace ostra
