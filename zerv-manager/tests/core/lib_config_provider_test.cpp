// The provider configuration editor's file as the provider itself reads it:
// pkcs11-tool reaches the emulated device over TLS once the editor set the
// address, and over USB HID, by the USB identity the file kept, once the
// editor cleared it.

#include "emulator_process.h"
#include "lib_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// pkcs11-tool's slot list through our provider (the HID shim is inherited).
std::string ListSlots() {
    std::string command = "pkcs11-tool --module '" + zerv_test::ProviderPath() + "' -L 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pipe) pclose(pipe);
    return out;
}

}  // namespace

TEST(LibConfigProvider, TheProviderFollowsTheEditedFile) {
    // A working folder of its own, without a zervconfig.json that would win.
    fs::path work = fs::path(std::getenv("HOME")) / "work";
    fs::create_directories(work);
    ASSERT_EQ(chdir(work.c_str()), 0);
    unsetenv("ZERV_EMULATOR_SOCKETS");

    zerv_test::EmulatorOptions options;
    options.tls = true;
    options.serial = "0000CAFE0042";
    options.extraArgs = {"--vid", "4660", "--pid", "22136", "--initialize", "12345678:123456:edited"};
    zerv_test::EmulatorProcess device(options);

    fs::path file = fs::path(std::getenv("HOME")) / ".zerv" / "zervconfig.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"transport":{"vid":4660,"pid":22136}})";

    {
        CLibConfig config(nullptr);
        config.Load();
        config.m_address = "localhost";
        config.m_port = device.tlsPort();
        config.m_caBundle = device.caFile();
        ASSERT_TRUE(config.Save());
    }
    std::string overTls = ListSlots();
    EXPECT_NE(overTls.find("0000CAFE0042"), std::string::npos) << overTls;

    {
        CLibConfig config(nullptr);
        config.Load();
        EXPECT_EQ(config.m_port, device.tlsPort());
        config.m_address.clear();
        ASSERT_TRUE(config.Save());
    }
    std::ifstream in(file);
    EXPECT_EQ(nlohmann::json::parse(in), nlohmann::json::parse(R"({"transport":{"vid":4660,"pid":22136}})"));

    // No network transport now: only the HID device with the kept identity is found.
    std::string withoutDevice = ListSlots();
    EXPECT_EQ(withoutDevice.find("0000CAFE0042"), std::string::npos) << withoutDevice;
    zerv_test::UseHidEmulators({&device});
    std::string overHid = ListSlots();
    EXPECT_NE(overHid.find("0000CAFE0042"), std::string::npos) << overHid;
}
