#pragma once
// One initialized emulated device (its TLS front) for a whole suite, the built
// provider loaded into the manager's core, and the real command-line peers
// (pkcs11-tool, openssl) that read back what the core wrote.

#include "crypto_utils.h"
#include "emulator_process.h"
#include "provider_loader.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

namespace zerv_core_test {

using zerv_test::CommandResult;
using zerv_test::kSoPin;
using zerv_test::kUserPin;
using zerv_test::ReadFile;
using zerv_test::RunShell;

// pkcs11-tool on the provider; a failure fails the test.
inline std::string Pkcs11Tool(const std::string& arguments)
{
    CommandResult r = RunShell("pkcs11-tool --module '" + zerv_test::ProviderPath() + "' " + arguments);
    EXPECT_EQ(r.status, 0) << arguments << "\n" << r.output;
    return r.output;
}

inline std::string UserLogin() { return " --login --pin " + kUserPin; }

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The lines a utility object logs, each "LEVEL text".
class LogLines : public ostra::ILogTarget {
public:
    void log(int level, const std::string& text) override { lines += std::to_string(level) + " " + text + "\n"; }
    std::string lines;
};

class DeviceFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The network daemon's front: no settle time at each open, so the
        // many short pkcs11-tool runs stay quick.
        zerv_test::EmulatorOptions options;
        options.hid = false;
        options.tls = true;
        options.extraArgs = {"--initialize", std::string(kSoPin) + ":" + kUserPin + ":certs"};
        s_device = new zerv_test::EmulatorProcess(options);
        s_dir = zerv_test::PrepareWorkDir("{\"transport\": " + zerv_test::TlsTransportConfig(*s_device) + "}");
        ASSERT_EQ(iLoadLib(&s_library, &pFunctionList, zerv_test::ProviderPath().c_str()), kLoadOk);
    }
    static void TearDownTestSuite()
    {
        delete s_device;
        s_device = nullptr;
        vUnloadLib(s_library);
        s_library = nullptr;
        pFunctionList = nullptr;
        if (chdir("/") == 0)
            std::filesystem::remove_all(s_dir);
    }

    // A file in the suite's working folder.
    static std::string Path(const std::string& name) { return s_dir + "/" + name; }

    // The objects of one type (cert, pubkey, privkey, secrkey) with this ID,
    // as pkcs11-tool lists them after a user login (or without one): each
    // object's block of lines, the ones of other IDs left out.
    static std::string Objects(const std::string& type, const std::string& id, bool login = true)
    {
        std::istringstream listing(Pkcs11Tool("--list-objects --type " + type + (login ? UserLogin() : "")));
        std::string line, block, found;
        const std::string idLine = "  ID:         " + zerv_test::ToHex(id);
        auto close = [&] {
            if (("\n" + block).find("\n" + idLine + "\n") != std::string::npos)
                found += block;
            block.clear();
        };
        while (std::getline(listing, line)) {
            if (!line.empty() && line[0] != ' ')
                close();
            block += line + "\n";
        }
        close();
        return found;
    }

    inline static std::string s_dir;
    inline static wxDllType s_library = nullptr;
    inline static zerv_test::EmulatorProcess* s_device = nullptr;
    const CK_SLOT_ID m_slot = 0;
};

}  // namespace zerv_core_test
