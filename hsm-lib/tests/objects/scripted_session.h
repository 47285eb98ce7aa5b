#pragma once
// A library initialised over one scripted slot with one session already open
// on it, for tests where the exact request contents or copy-back are the point.

#include "context.h"
#include "scripted_transport.h"
#include "work_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace zerv_test {

class ScriptedSession : public ::testing::Test {
protected:
    static constexpr CK_SESSION_HANDLE kSession = 0x51;
    static constexpr CK_SESSION_HANDLE kUnknownSession = 0x99;

    void SetUp() override
    {
        m_dir = std::make_unique<WorkDir>(TraceLogConfig());
        UseScriptedSlots(1);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(ScriptedTransports().size(), 1u);
        slot = ScriptedTransports()[0];
        CContext::GetInstance()->MapSession(kSession, 0);
        slot->requests.clear();
    }
    void TearDown() override
    {
        // A test's responder may capture the test's locals: C_Finalize must not reach it.
        zerv_test::ForgetResponders();
        C_Finalize(nullptr);
    }

    // Every request answers with what `fill` builds.
    void answer(const std::function<void(zerv::Response&)>& fill)
    {
        slot->responder = [fill](const zerv::Request&) { return Answer(fill); };
    }

    // Function codes of the requests sent since SetUp.
    std::vector<uint32_t> functions() const
    {
        std::vector<uint32_t> codes;
        for (const auto& r : slot->requests)
            codes.push_back(r.function());
        return codes;
    }

    bool logged(const std::string& ending) const
    {
        auto lines = m_dir->lines("provider.log");
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= ending.size() &&
                   line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
        });
    }

    ScriptedTransport* slot = nullptr;

private:
    std::unique_ptr<WorkDir> m_dir;
};

inline std::string Bytes(const void* data, size_t length)
{
    return std::string(static_cast<const char*>(data), length);
}

}  // namespace zerv_test
