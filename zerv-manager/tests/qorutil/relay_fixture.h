#pragma once
// Tests that relay device commands to emulated devices: the provider loaded
// once per test suite, as the manager loads it at start, one command object
// performed through the relay, and whole sessions of the client against the
// update-server emulator.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "emulator_process.h"
#include "provider_loader.h"
#include "test_support.h"
#include "update_rpc.h"
#include "update_server.h"
#include "zerv_rpc.h"

namespace qorutil_test {

class ProviderLoaded : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zerv_test::PrepareWorkDir();
        ASSERT_EQ(iLoadLib(&s_library, &pFunctionList, zerv_test::ProviderPath().c_str()), kLoadOk);
        ASSERT_EQ(vendorFunctions.count, kVendorFunctionCount);
    }
    static void TearDownTestSuite()
    {
        vUnloadLib(s_library);
        pFunctionList = nullptr;
        vendorFunctions = VendorFunctionList{};
    }

    // Performs one command object; the results out.
    static bool Perform(const nlohmann::json& commands, nlohmann::json& results)
    {
        ZervRPC rpc(6000);
        nlohmann::json c = commands;
        return rpc.PerformCommands(c, results);
    }

    inline static wxDllType s_library = nullptr;
};

// A fresh update server per test and a client for it whose events are recorded.
class UpdateSessions : public ProviderLoaded {
protected:
    void SetUp() override
    {
        m_env.ClearProxies();
        m_server = std::make_unique<update_emu::UpdateServer>(m_pki.path() + "/pki");
        m_rpc = std::make_unique<UpdateRPC>(6000, m_server->baseAddress(), m_server->caFile());
        m_rpc->SetEventTarget(&m_events);
    }

    ScopedEnv m_env;
    zerv_test::TempDir m_pki{"update-pki-"};
    std::unique_ptr<update_emu::UpdateServer> m_server;
    std::unique_ptr<UpdateRPC> m_rpc;
    RecordingTarget m_events;
};

}  // namespace qorutil_test
