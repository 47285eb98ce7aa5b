/*
 * Sets up a private working directory for the provider. The constructor remembers the current
 * directory, makes a temporary one, writes zervconfig.json there unless the text is empty, changes
 * into it and drops the uninitialised context. The destructor changes back and deletes the
 * directory.
 */
#include "work_dir.h"

#include "context.h"
#include "test_world.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zerv_test {

WorkDir::WorkDir(const std::string& config)
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd))
        m_previous = cwd;
    m_path = MakeTempDir("zerv-test-");
    if (!config.empty())
        std::ofstream(file("zervconfig.json")) << config;
    if (chdir(m_path.c_str()) != 0)
        throw std::runtime_error("chdir failed");
    // The provider reads its configuration when its context is created.
    CContext::DropUninitialized();
}

WorkDir::~WorkDir()
{
    // If going back fails, the directory stays in place rather than being deleted while it is
    // still current.
    if (!m_previous.empty() && chdir(m_previous.c_str()) != 0)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::string> WorkDir::lines(const std::string& name) const
{
    std::vector<std::string> out;
    std::ifstream in(file(name));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string TraceLogConfig(const std::string& extra)
{
    // With extra "\"timeout\": 5" this gives {"logging": {...}, "timeout": 5}; with none, just
    // {"logging": {...}}.
    return std::string(R"({"logging": {"loglevel": 10, "logfile": "provider.log"})") +
           (extra.empty() ? "" : ", " + extra) + "}";
}

}  // namespace zerv_test
