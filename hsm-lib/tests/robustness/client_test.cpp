// pkcs11-tool's own fork and thread tests against the emulated device, over
// TLS and HID: a forked child's C_Initialize must start afresh instead of
// reusing the parent's connections, and two threads' calls must all succeed.
// The HID variant reaches the device through the preloaded shim, which the
// pkcs11-tool process inherits with the environment.

#include "signing_token_on_link.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

using namespace zerv_test;

namespace {

// Runs a shell command whose standard input stays open until its output
// (standard error included) holds every text in `awaited`, or until a
// generous minute has passed; then the input ends.
CommandResult RunHoldingInput(const std::string& command, const std::vector<std::string>& awaited)
{
    CommandResult run;
    int input[2], output[2];
    if (pipe(input) != 0)
        return run;
    if (pipe(output) != 0) {
        close(input[0]);
        close(input[1]);
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        dup2(output[1], 2);
        close(input[0]);
        close(input[1]);
        close(output[0]);
        close(output[1]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    auto allSeen = [&] {
        for (const std::string& text : awaited)
            if (run.output.find(text) == std::string::npos)
                return false;
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        if (input[1] >= 0 && (allSeen() || std::chrono::steady_clock::now() > deadline)) {
            close(input[1]);
            input[1] = -1;
        }
        pollfd readable{output[0], POLLIN, 0};
        if (poll(&readable, 1, input[1] >= 0 ? 1000 : -1) < 0)
            break;
        if (readable.revents == 0)
            continue;
        char buffer[4096];
        ssize_t n = read(output[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        run.output.append(buffer, static_cast<size_t>(n));
    }
    if (input[1] >= 0)
        close(input[1]);
    close(output[0]);
    if (pid > 0)
        waitpid(pid, &run.status, 0);
    return run;
}

CommandResult Pkcs11Tool(const std::string& argument)
{
    return RunProgram({"pkcs11-tool", "--module", ProviderPath(), argument});
}

class Pkcs11ToolTests : public ::testing::TestWithParam<Link> {
protected:
    SigningTokenOnLink token{GetParam()};
};

TEST_P(Pkcs11ToolTests, ForkedChildInitializesAfresh)
{
    CommandResult run = Pkcs11Tool("--test-fork");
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
    //
    // The tool's main thread checks that the threads have ended as soon as its
    // own work is done, and sleeps 30 s if they have not. Its own work here is
    // a digest of its standard input, which ends only once both threads have
    // reported their end.
    CommandResult run = RunHoldingInput("pkcs11-tool --module '" + ProviderPath() +
                                            "' --test-threads ILGISLGISL --test-threads ILGISLGISL"
                                            " --hash -m SHA256 --input-file /dev/stdin --output-file digest.bin",
                                        {"Test thread 0 returning", "Test thread 1 returning"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("all threads have ended with CKR_OK"), std::string::npos) << run.output;
    // The main thread's digest of its (empty) input came from the device.
    std::string digest = ReadFile("digest.bin");
    EXPECT_EQ(ToHex(digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

INSTANTIATE_TEST_SUITE_P(Links, Pkcs11ToolTests, ::testing::Values(kTls, kHidPlain),
                         [](const ::testing::TestParamInfo<Link>& info) { return std::string(info.param.name); });

}  // namespace
