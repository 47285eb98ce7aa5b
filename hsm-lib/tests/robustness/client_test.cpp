// pkcs11-tool's own fork and thread tests against the emulated device, over
// TLS and HID: a forked child's C_Initialize must start afresh instead of
// reusing the parent's connections, and two threads' calls must all succeed.
// The HID variant reaches the device through the preloaded shim, which the
// pkcs11-tool process inherits with the environment.

#include "emulated_token.h"

#include <cstdio>

using namespace zerv_test;

namespace {

CommandRun Pkcs11Tool(const std::string& arguments)
{
    return RunCommand("pkcs11-tool --module '" + ProviderPath() + "' " + arguments);
}

class Pkcs11ToolTests : public ::testing::TestWithParam<Link> {
protected:
    EmulatedToken token{GetParam()};
};

TEST_P(Pkcs11ToolTests, ForkedChildInitializesAfresh)
{
    CommandRun run = Pkcs11Tool("--test-fork");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Calling C_Initialize in forked child"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("error"), std::string::npos) << run.output;
}

TEST_P(Pkcs11ToolTests, TwoThreads)
{
    // Each thread: C_Initialize with CKF_OS_LOCKING_OK, C_GetInfo, C_GetSlotList
    // twice, while the main thread runs its own C_Initialize. A concurrent
    // C_Initialize waits for the one in progress, so nobody sees the library
    // initialized before its slots are listed (the HID listing takes a while).
    CommandRun run = Pkcs11Tool("--test-threads ILGISLGISL --test-threads ILGISLGISL");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("all threads have ended with CKR_OK"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Links, Pkcs11ToolTests, ::testing::Values(kTls, kHidPlain),
                         [](const ::testing::TestParamInfo<Link>& info) { return std::string(info.param.name); });

} // namespace
