#pragma once
// Shared set-up of the update-client tests: wxWidgets and libcurl initialised
// once per process, temporary folders, environment changes undone.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <wx/event.h>
#include <wx/init.h>

#include "test_world.h"

namespace qorutil_test {

class ClientEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        wxInitialize();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    void TearDown() override
    {
        curl_global_cleanup();
        wxUninitialize();
    }
};

// Records the events the client queues instead of handling them.
class RecordingTarget : public wxEvtHandler {
public:
    void QueueEvent(wxEvent* event) override { events.emplace_back(event); }
    std::vector<std::string> Texts() const;
    std::vector<std::unique_ptr<wxEvent>> events;
};

// Sets or clears environment variables for one scope, then restores them.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();
    void Set(const char* name, const char* value);  // null: unset
    // Clears every variable that could name a proxy.
    void ClearProxies();

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};

}  // namespace qorutil_test
