// The emulator test support itself: emulators share one TLS PKI, made once
// even when several start together, and every folder a test made is gone
// when the test ends, unless it failed.

#include "emulator_process.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using zerv_test::EmulatorOptions;
using zerv_test::EmulatorProcess;

namespace {

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Only the TLS front, no HID socket, so no shim is needed; everything else keeps the
// EmulatorOptions defaults.
EmulatorOptions TlsDevice(const std::string& serial)
{
    EmulatorOptions options;
    options.serial = serial;
    options.hid = false;
    options.tls = true;
    return options;
}

// openssl's own client accepts the emulator's certificate chain with this CA alone.
bool OpensslVerifies(const EmulatorProcess& device, const std::string& caFile)
{
    // With these flags s_client exits nonzero on any chain or hostname failure, so status 0 means
    // this CA alone verified the emulator's certificate for localhost.
    zerv_test::CommandResult run =
        zerv_test::RunShell("openssl s_client -brief -verify_return_error -verify_hostname localhost -CAfile '" +
                            caFile + "' -connect 127.0.0.1:" + std::to_string(device.tlsPort()) + " </dev/null");
    EXPECT_EQ(run.status, 0) << run.output;
    return run.status == 0;
}

TEST(SharedPki, EmulatorsStartedTogetherOnAnEmptyFolderShareOneCa)
{
    // PrepareWorkDir gives a new, empty folder, so pki does not exist yet and the emulators
    // themselves must make it.
    std::string root = zerv_test::PrepareWorkDir();
    std::string pki = root + "/pki";
    ::setenv("ZERV_EMULATOR_PKI", pki.c_str(), 1);
    // Four emulators start at once on separate threads against the same empty PKI folder; the
    // variable is unset only after every thread is joined, since each constructor reads it.
    std::vector<std::unique_ptr<EmulatorProcess>> devices(4);
    std::vector<std::thread> starters;
    for (size_t i = 0; i < devices.size(); ++i)
        starters.emplace_back([&devices, i] {
            devices[i] = std::make_unique<EmulatorProcess>(TlsDevice("00000000000" + std::to_string(i)));
        });
    for (std::thread& t : starters)
        t.join();
    ::unsetenv("ZERV_EMULATOR_PKI");
    for (const auto& device : devices) {
        ASSERT_TRUE(device);
        EXPECT_EQ(device->caFile(), pki + "/ca.pem");
        // Every device is checked against the one ca.pem, so all four must serve chains from the
        // same CA.
        EXPECT_TRUE(OpensslVerifies(*device, pki + "/ca.pem"));
    }
}

// Run in a child of this test program (below): makes an emulator and a
// working folder, names them, and fails when asked to.
TEST(FolderCleanupChild, DISABLED_MakesFolders)
{
    std::string work = zerv_test::PrepareWorkDir();
    EmulatorProcess device;
    // The parent parses these three lines; fflush pushes them out before the test ends and Google
    // Test writes its own output.
    std::printf("emulator %s\nwork %s\npid %d\n", device.directory().c_str(), work.c_str(),
                static_cast<int>(device.pid()));
    std::fflush(stdout);
    if (std::getenv("ZERV_SUPPORT_TEST_FAILS"))
        ADD_FAILURE() << "failing on purpose";
}

struct CleanupCase {
    const char* name;
    bool fails;
};

// Failure messages then name a case by its name rather than by its bytes.
void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }

class FolderCleanup : public ::testing::TestWithParam<CleanupCase> {};

TEST_P(FolderCleanup, FoldersGoWhenTheTestEndsUnlessItFailed)
{
    const CleanupCase& c = GetParam();
    // The parent runs its own program again with only the disabled child test selected; env -u
    // drops ZERV_KEEP_EMULATOR_DIRS so that the child's cleanup is not skipped.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> command = {"env", "-u", "ZERV_KEEP_EMULATOR_DIRS"};
    if (c.fails)
        command.push_back("ZERV_SUPPORT_TEST_FAILS=1");
    command.insert(command.end(), {self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=FolderCleanupChild.DISABLED_MakesFolders"});
    zerv_test::CommandResult run = zerv_test::RunProgram(command);
    const std::string& out = run.output;
    // A child whose test failed exits with status 1.
    EXPECT_EQ(run.status, c.fails ? 1 : 0) << out;
    std::string emulator, work, word;
    int pid = 0;
    std::istringstream lines(out);
    // Each keyword is followed by its value, so the scan reads them in pairs.
    while (lines >> word) {
        if (word == "emulator")
            lines >> emulator;
        else if (word == "work")
            lines >> work;
        else if (word == "pid")
            lines >> pid;
    }
    ASSERT_FALSE(emulator.empty()) << out;
    ASSERT_FALSE(work.empty()) << out;
    ASSERT_GT(pid, 0) << out;
    // Signal 0 only probes: a nonzero result means the pid no longer exists, so the emulator was
    // stopped whether or not the test failed.
    EXPECT_NE(::kill(pid, 0), 0) << "the emulator still runs";
    // A folder must exist exactly when the child failed: it is kept for a look, and removed
    // otherwise.
    EXPECT_EQ(Exists(emulator), c.fails) << emulator;
    EXPECT_EQ(Exists(work), c.fails) << work;
    if (c.fails) {
        // The kept folders are named for the reader.
        EXPECT_NE(out.find("kept " + emulator), std::string::npos) << out;
        EXPECT_NE(out.find("kept " + work), std::string::npos) << out;
    }
    // The parent removes any kept folders itself; the error code ignores folders that are already
    // gone.
    std::error_code ec;
    std::filesystem::remove_all(emulator, ec);
    std::filesystem::remove_all(work, ec);
}

// Two runs, named Passed and Failed by the lambda: the first expects the folders removed, the
// second expects them kept.
INSTANTIATE_TEST_SUITE_P(Outcomes, FolderCleanup,
                         ::testing::Values(CleanupCase{"Passed", false}, CleanupCase{"Failed", true}),
                         [](const ::testing::TestParamInfo<CleanupCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
