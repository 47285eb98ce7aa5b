/*
 * Makes fresh folders under /tmp with mkdtemp; TempDir removes one and everything in it when the
 * owner ends.
 */
#include "temp_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace zerv_test {

std::string MakeTempDir(const char* prefix)
{
    std::string templ = std::string("/tmp/") + prefix + "XXXXXX";
    // mkdtemp fills in the six X in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        throw std::runtime_error(std::string("mkdtemp failed: ") + strerror(errno));
    return buf.data();
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace zerv_test
