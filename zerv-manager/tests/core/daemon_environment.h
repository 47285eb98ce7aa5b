#pragma once
// One initialized emulated device behind its network daemon for a whole test
// program, with the manager's own provider load pointed at it: the setting
// of the command-body suites, which drive the bodies with a scripted user.
// Include it from the one test file of such a program.

#include "command_context.h"
#include "emulator_process.h"
#include "provider_loader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::unique_ptr<zerv_test::EmulatorProcess> g_device;
wxDllType g_library = nullptr;

class DaemonEnvironment : public ::testing::Environment {
public:
    explicit DaemonEnvironment(zerv_test::EmulatorOptions options) : m_options(std::move(options)) {}
    void SetUp() override
    {
        g_device = std::make_unique<zerv_test::EmulatorProcess>(m_options);
        zerv_test::PrepareWorkDir("{\"transport\": " + zerv_test::TlsTransportConfig(*g_device) + "}");
        ASSERT_EQ(iLoadLib(&g_library, &pFunctionList, ZERV_PROVIDER), kLoadOk);
    }
    void TearDown() override
    {
        vUnloadLib(g_library);
        g_device.reset();
    }

private:
    zerv_test::EmulatorOptions m_options;
};

// The device as zerv_test::InitializedTlsDevice makes it, for the whole program.
inline const ::testing::Environment* AddDaemonEnvironment(const std::string& serial, const std::string& soPin,
                                                          const std::string& userPin, const std::string& label)
{
    return ::testing::AddGlobalTestEnvironment(
        new DaemonEnvironment(zerv_test::InitializedTlsDevice(serial, soPin, userPin, label)));
}

// Runs a body as the runner does once its steps have passed: inside one
// provider scope, on the slot whose token has the context's serial.
template <typename Body>
void RunInProviderScope(CommandContext& context, Body&& body)
{
    CProviderScope scope;
    EXPECT_EQ(scope.InitializeResult(), CKR_OK);
    EXPECT_TRUE(FindSlotBySerial(context.serial, context.slot, context.tokenInfo));
    body(context);
}

}  // namespace
