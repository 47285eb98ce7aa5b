// The provider configuration editor's file as the provider itself reads it:
// pkcs11-tool reaches the emulated device over TLS once the editor set the
// address, and over USB HID, by the USB identity the file kept, once the
// editor cleared it.

#include "emulator_process.h"
#include "lib_config.h"
#include "test_world.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using zerv_test::CommandResult;
using zerv_test::RunShell;

namespace fs = std::filesystem;

namespace {

// pkcs11-tool's slot list through our provider (the HID shim is inherited).
std::string ListSlots()
{
    return zerv_test::RunProgram({"pkcs11-tool", "--module", zerv_test::ProviderPath(), "-L"}).output;
}

// A localhost TCP port that accepts connections and never says a word
// (listening), or one nobody listens on (closed). The socket lives as long as
// the object.
struct LocalPort {
    int fd = -1, port = 0;
    explicit LocalPort(bool listening)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        if (listening)
            listen(fd, 4);
        else {
            close(fd);
            fd = -1;
        }
    }
    ~LocalPort()
    {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

TEST(LibConfigConnectionTest, AnswersWithinTheTimeout)
{
    zerv_test::EmulatorOptions options;
    options.tls = true;
    options.hid = false;
    zerv_test::EmulatorProcess device(options);
    // A CA of its own that did not sign the device's certificate (emulators of
    // one test run share their PKI, so another emulator's CA would be the same).
    std::string otherCa = device.directory() + "/other-ca.pem";
    CommandResult made = RunShell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=other-ca -keyout '" +
        device.directory() + "/other-ca.key' -out '" + otherCa + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    LocalPort silent(true), closed(false);
    struct Case {
        const char* name;
        int port;
        std::string ca;
        bool connected;
        const char* message;  // the start of the last line logged
    } cases[] = {
        {"the device with its CA", device.tlsPort(), device.caFile(), true, ""},
        {"a wrong CA", device.tlsPort(), otherCa, false, "Certificate verification failed"},
        {"an address that does not answer", silent.port, device.caFile(), false, "Last error was"},
        {"nobody listening", closed.port, device.caFile(), false, "Last error was"},
        {"no CA file", device.tlsPort(), "/nonexistent/ca.pem", false, "Last error was"},
    };
    constexpr int kTimeoutMs = 1000;
    for (const Case& c : cases) {
        std::string last;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(TestTlsConnection("localhost", c.port, c.ca, kTimeoutMs, nullptr, last), c.connected) << c.name;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Bounded by the limit: without it a silent peer is waited on for
        // ever. The margin is for a loaded machine, not part of the limit.
        EXPECT_LT(took.count(), 10 * kTimeoutMs) << c.name;
        if (!c.connected) {
            EXPECT_EQ(last.rfind(c.message, 0), 0u) << c.name << ": " << last;
        }
    }
}

TEST(LibConfigProvider, TheProviderFollowsTheEditedFile)
{
    // A working folder of its own, without a zervconfig.json that would win.
    fs::path work = fs::path(std::getenv("HOME")) / "work";
    fs::create_directories(work);
    ASSERT_EQ(chdir(work.c_str()), 0);
    unsetenv("ZERV_EMULATOR_SOCKETS");

    zerv_test::EmulatorOptions options;
    options.tls = true;
    options.serial = "0000CAFE0042";
    options.extraArgs = {"--vid", "4660",         "--pid",
                         "22136", "--initialize", zerv_test::kSoPin + ":" + zerv_test::kUserPin + ":edited"};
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

// The editor and the provider agree on the file in force: the working
// folder's while the provider trusts it (the home folder's file untouched),
// the home folder's once it is writable by others and the provider skips it.
TEST(LibConfigProvider, TheEditorEditsTheFileTheProviderReads)
{
    const fs::path home = fs::path(std::getenv("HOME"));
    const fs::path work = home / "work";
    fs::create_directories(work);
    ASSERT_EQ(chdir(work.c_str()), 0);
    unsetenv("ZERV_EMULATOR_SOCKETS");
    zerv_test::EmulatorOptions options;
    options.tls = true;
    options.hid = false;
    options.serial = "0000CAFE0043";
    options.extraArgs = {"--initialize", zerv_test::kSoPin + ":" + zerv_test::kUserPin + ":in-force"};
    zerv_test::EmulatorProcess device(options);

    const fs::path here = fs::canonical(work) / "zervconfig.json", inHome = home / ".zerv" / "zervconfig.json";
    std::ofstream(here) << R"({"timeout":5000})";
    fs::create_directories(inHome.parent_path());
    const std::string homeText = R"({"transport":{}})";
    std::ofstream(inHome) << homeText;
    auto pointAtTheDevice = [&device](const fs::path& expected) {
        CLibConfig config(nullptr);
        EXPECT_EQ(config.m_path, expected.string());
        config.Load();
        config.m_address = "localhost";
        config.m_port = device.tlsPort();
        config.m_caBundle = device.caFile();
        EXPECT_TRUE(config.Save()) << config.m_failure;
    };

    pointAtTheDevice(here);
    std::string slots = ListSlots();
    EXPECT_NE(slots.find("0000CAFE0043"), std::string::npos) << slots;
    EXPECT_EQ(zerv_test::ReadFile(inHome), homeText);

    // Skipped by the provider: the editor moves on to the home folder's file,
    // and the provider follows it there.
    std::ofstream(here, std::ios::trunc) << R"({"timeout":5000})";
    fs::permissions(here, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(ListSlots().find("0000CAFE0043"), std::string::npos);
    pointAtTheDevice(inHome);
    slots = ListSlots();
    EXPECT_NE(slots.find("0000CAFE0043"), std::string::npos) << slots;
    EXPECT_EQ(zerv_test::ReadFile(here), R"({"timeout":5000})");
}
