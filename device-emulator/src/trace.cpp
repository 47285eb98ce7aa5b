#include "trace.h"

namespace emu {

bool Trace::Open(const std::string& path)
{
    m_file = std::fopen(path.c_str(), "a");
    return m_file != nullptr;
}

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

} // namespace emu
