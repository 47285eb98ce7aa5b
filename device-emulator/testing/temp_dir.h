// Test support: folders a test owns. Every name comes from mkdtemp, never
// from the process id alone (ids repeat across runs, so a folder an earlier
// run left behind would be found again).
#pragma once

#include <string>

namespace zerv_test {

// A new, empty folder /tmp/PREFIXxxxxxx; throws std::runtime_error when none
// can be made.
std::string MakeTempDir(const char* prefix);

// A folder made by MakeTempDir, removed with all it holds when this goes.
class TempDir {
public:
    explicit TempDir(const char* prefix) : m_path(MakeTempDir(prefix)) {}
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace zerv_test
