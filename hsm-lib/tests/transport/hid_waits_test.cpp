// The configured HID waits: the pause after opening a device and the channel
// probe's wait, measured on the emulator's devices in both framings. A real
// device gets 500 and 250 ms; tests against emulated devices shorten them.

#include "context.h"
#include "emulator_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>

using zerv_test::EmulatorOptions;
using zerv_test::EmulatorProcess;

namespace {

struct WaitCase {
    const char* name;
    const char* config;  // merged into the test default (which shortens both waits)
    const char* framing;
    long atLeastMs;  // C_Initialize (one open and one exchange) takes at least this
    long belowMs;    // and less than this (0: no upper bound)
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class HidWaits : public ::testing::TestWithParam<WaitCase> {};

bool LogHas(const std::string& path, const std::string& text)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

TEST_P(HidWaits, EachOpenWaitsTheConfiguredTimes)
{
    const WaitCase& c = GetParam();
    EmulatorOptions options;
    options.serial = "0000000000E5";
    options.framing = c.framing;
    EmulatorProcess device(options);
    zerv_test::UseHidEmulators({&device});
    std::string dir = zerv_test::PrepareWorkDir(c.config);
    CContext::DropUninitialized();

    auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    long tookMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    C_Finalize(nullptr);

    EXPECT_GE(tookMs, c.atLeastMs);
    if (c.belowMs) {
        EXPECT_LT(tookMs, c.belowMs);
    }
    // However short the probe wait, a device with the channel framing is still found speaking it.
    EXPECT_EQ(LogHas(dir + "/zerv.log", "u2f transport detected"), std::string(c.framing) == "channel");
}

INSTANTIATE_TEST_SUITE_P(
    Configs, HidWaits,
    ::testing::Values(
        WaitCase{"RealWaitsPlain", R"({"hidwaits": null})", "plain", 750, 0},
        WaitCase{"RealWaitsChannel", R"({"hidwaits": null})", "channel", 500, 0},
        WaitCase{"ShortWaitsPlain", "{}", "plain", 100, 500}, WaitCase{"ShortWaitsChannel", "{}", "channel", 0, 500},
        WaitCase{"LongProbeAlone", R"({"hidwaits": {"settle": 0, "probe": 600}})", "plain", 600, 0},
        WaitCase{"OutOfRangeKeepsRealWaits", R"({"hidwaits": {"settle": -1, "probe": 0}})", "plain", 750, 0},
        WaitCase{"BeyondTenSecondsKeepsRealWaits", R"({"hidwaits": {"settle": 10001, "probe": 20000}})", "plain", 750,
                 5000},
        WaitCase{"WrongTypesKeepRealWaits", R"({"hidwaits": {"settle": "0", "probe": "100"}})", "plain", 750, 0},
        WaitCase{"NotAnObjectKeepsRealWaits", R"({"hidwaits": 0})", "plain", 750, 0},
        WaitCase{"FractionDropped", R"({"hidwaits": {"settle": 0.9, "probe": 300.7}})", "plain", 300, 750}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

}  // namespace
