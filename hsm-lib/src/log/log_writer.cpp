/*
 * Formats each line before taking the lock, stamped with steady-clock seconds since construction
 * and the kernel thread id. Under the mutex it then writes the line to standard output and/or the
 * appended file, flushing each one.
 */
#include "log_writer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <iomanip>
#include <iostream>
#include <sstream>

namespace ostra {

namespace {

const char* LevelName(int level)
{
    switch (level) {
    case LOG_TRACE: return "TRACE";
    case LOG_DEBUG: return "DEBUG";
    case LOG_INFO: return "INFO";
    case LOG_WARN: return "WARN";
    case LOG_ERROR: return "ERROR";
    default: return "";
    }
}

}  // namespace

CLogWriter::CLogWriter() : m_startTime(std::chrono::steady_clock::now()) {}

void CLogWriter::openFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file.is_open())
        m_file.close();
    // Resets any failure state left by an earlier failed open or write, so the new open starts
    // from a good stream.
    m_file.clear();
    m_file.open(path, std::ios::out | std::ios::app);
}

void CLogWriter::log(int level, const std::string& text)
{
    if (level < m_level)
        return;
    if (!m_console && !m_file.is_open())
        return;
    // Nanoseconds divided by 1e9 and printed with two decimals: 1234567890 ns prints as 1.23.
    double seconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_startTime).count() /
        1e9;
    std::ostringstream line;
    line << std::fixed << std::setprecision(2) << seconds << " t:" << static_cast<long>(syscall(SYS_gettid)) << " "
         << LevelName(level) << " : " << text;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_console) {
        std::cout << line.str() << std::endl;
        std::cout.flush();
    }
    if (m_file.is_open()) {
        m_file << line.str() << std::endl;
        m_file.flush();
    }
}

}  // namespace ostra
