#pragma once
// A fresh temporary working directory holding a zervconfig.json, made current
// so that the provider (which reads its configuration from the current
// directory first) picks it up: the provider's context, unless initialized,
// is dropped, and the next call creates one that reads this file.

#include <string>
#include <vector>

namespace zerv_test {

class WorkDir {
public:
    // `config` is the text of zervconfig.json; empty writes no file.
    explicit WorkDir(const std::string& config = "");
    ~WorkDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // Lines of a text file in this directory (empty when it does not exist).
    std::vector<std::string> lines(const std::string& name) const;

private:
    std::string m_path;
    std::string m_previous;
};

// A configuration that logs every level to "provider.log" in the working directory.
std::string TraceLogConfig(const std::string& extra = "");

}  // namespace zerv_test
