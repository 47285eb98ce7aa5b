/*
 * Registers a global environment that sets up wxWidgets and libcurl before any test, reads back
 * the texts of recorded thread events, and undoes environment changes in the destructor.
 */
#include "test_support.h"

#include <cstdio>
#include <cstring>

namespace qorutil_test {

namespace {
// The comma expression runs registration during static initialisation.
const bool kRegistered = (::testing::AddGlobalTestEnvironment(new ClientEnvironment), true);
}

std::vector<std::string> RecordingTarget::Texts() const
{
    std::vector<std::string> texts;
    // Events other than wxThreadEvent are skipped.
    for (const auto& e : events)
        if (auto* t = dynamic_cast<wxThreadEvent*>(e.get()))
            texts.push_back(t->GetString().utf8_string());
    return texts;
}

ScopedEnv::~ScopedEnv()
{
    // Reverse order, so a variable set twice ends with its value from before the first Set.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second.first)
            setenv(it->first.c_str(), it->second.second.c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

void ScopedEnv::Set(const char* name, const char* value)
{
    const char* old = std::getenv(name);
    // The flag lets the destructor unset a variable that was absent rather than set it empty.
    m_saved.push_back({name, {old != nullptr, old ? old : ""}});
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

void ScopedEnv::ClearProxies()
{
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
        Set(name, nullptr);
}

}  // namespace qorutil_test
