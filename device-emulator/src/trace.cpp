/*
 * Writes the trace file. Each request, response or note is one line that is written under a mutex
 * and flushed at once. Lines from concurrent connections therefore do not interleave, and each
 * line has reached the file before its call returns.
 */
#include "trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {

bool Trace::Open(const std::string& path)
{
    // The trace holds PINs and key bytes: owner-only, also when the file existed.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // If fdopen fails, the descriptor is closed here; once fdopen succeeds, the FILE owns it.
    if (::fchmod(fd, 0600) != 0 || !(m_file = ::fdopen(fd, "a"))) {
        ::close(fd);
        return false;
    }
    return true;
}

// Does nothing until Open has succeeded. The hex line is built before the lock is taken.
void Trace::Line(const char* prefix, const Bytes& b)
{
    if (!m_file)
        return;
    std::string line = prefix + ToHex(b) + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
}

void Trace::Note(const std::string& text)
{
    if (!m_file)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fprintf(m_file, "# %s\n", text.c_str());
    std::fflush(m_file);
}

}  // namespace emu
