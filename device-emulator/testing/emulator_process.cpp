#include "emulator_process.h"
#include "test_world.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef ZERV_TESTING_WITH_GTEST
#include <gtest/gtest.h>
#endif

namespace zerv_test {

namespace {

using Clock = std::chrono::steady_clock;

// What the test support keeps per process: the working folders of
// PrepareWorkDir (each removed when the test that made it ends, one made
// outside a test when the test program ends, unless that test failed) and
// whether the test program has ended, and how.
struct SupportState {
    std::mutex mutex;
    std::vector<std::string> ofTest;   // made by the test in progress
    std::vector<std::string> outside;  // made before or between tests
    std::string previous;              // the current folder before the first of them
    pid_t owner = 0;                   // the process all this belongs to
    bool programEnded = false;         // Google Test's objects may be gone by now
    bool programFailed = false;
};

SupportState& State()
{
    static SupportState* state = new SupportState;  // outlives every static destructor
    return *state;
}

// Whether the test in progress (outside a test: the test program so far) has
// failed; its folders are then kept for a look.
bool TestFailed()
{
    SupportState& state = State();
    if (state.programEnded)
        return state.programFailed;
#ifdef ZERV_TESTING_WITH_GTEST
    ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
    return unit->current_test_info() ? ::testing::Test::HasFailure() : unit->Failed();
#else
    return false;
#endif
}

// Removes a temporary folder of the test support, unless the test failed or
// ZERV_KEEP_EMULATOR_DIRS is set.
void RemoveFolder(const std::string& dir, bool failed)
{
    if (failed) {
        std::cerr << "test support: kept " << dir << " of the failed test" << std::endl;
        return;
    }
    if (std::getenv("ZERV_KEEP_EMULATOR_DIRS"))
        return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// With the state's mutex held.
void RemoveWorkFolders(std::vector<std::string>& dirs, bool failed)
{
    SupportState& state = State();
    if (dirs.empty() || getpid() != state.owner)
        return;
    // The current folder is one of them: the process goes back to where it was.
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) {
        std::string here = cwd;
        for (const std::string& dir : dirs)
            if (here == dir || here.rfind(dir + "/", 0) == 0) {
                if (chdir(state.previous.c_str()) != 0 && chdir("/") != 0) {
                }
                break;
            }
    }
    for (const std::string& dir : dirs)
        RemoveFolder(dir, failed);
    dirs.clear();
}

#ifdef ZERV_TESTING_WITH_GTEST
class SupportListener : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        RemoveWorkFolders(State().ofTest, test.result()->Failed());
    }
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override
    {
        SupportState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.programEnded = true;
        state.programFailed = unit.Failed();
        RemoveWorkFolders(state.outside, state.programFailed);
    }
};
#endif

void RemoveWorkFoldersAtExit()
{
    bool failed = TestFailed();
    std::lock_guard<std::mutex> lock(State().mutex);
    RemoveWorkFolders(State().outside, failed);
    RemoveWorkFolders(State().ofTest, failed);
}

// Once per process, before its first emulator or working folder: the
// listener that tells when each test ends.
void StartWatchingTests()
{
    SupportState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.owner == getpid())
        return;
    state.owner = getpid();
    state.ofTest.clear();
    state.outside.clear();
    state.programEnded = false;
    char cwd[PATH_MAX];
    state.previous = getcwd(cwd, sizeof cwd) ? cwd : "/";
#ifdef ZERV_TESTING_WITH_GTEST
    ::testing::UnitTest::GetInstance()->listeners().Append(new SupportListener);
#endif
    std::atexit(RemoveWorkFoldersAtExit);
}

void KeepWorkFolder(const std::string& dir)
{
    StartWatchingTests();
    bool inTest = false;
#ifdef ZERV_TESTING_WITH_GTEST
    inTest = !State().programEnded && ::testing::UnitTest::GetInstance()->current_test_info() != nullptr;
#endif
    std::lock_guard<std::mutex> lock(State().mutex);
    (inTest ? State().ofTest : State().outside).push_back(dir);
}

// A descriptor that becomes readable when the child exits, or -1 where the
// kernel has none (then the waits below poll).
int OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits for the child to exit, at most until the deadline; true when it did
// (it is then reaped).
bool WaitForExit(pid_t pid, Clock::time_point deadline)
{
    int pidFd = OpenPidFd(pid);
    int status = 0;
    bool exited = false;
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        if (pidFd >= 0) {
            pollfd p{pidFd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
        }
    }
    if (pidFd >= 0)
        ::close(pidFd);
    return exited;
}

// The emulators' TLS PKI: one folder for every emulator of the test run (its
// RSA keys are made once, by the first emulator or the ctest fixture).
std::string SharedPkiDir()
{
    const char* dir = std::getenv("ZERV_EMULATOR_PKI");
    if (dir && *dir)
        return dir;
    return ZERV_EMULATOR_PKI_DEFAULT;
}

}  // namespace

std::string ShimPath() { return ZERV_SHIM_PATH; }
std::string EmulatorPath() { return ZERV_EMULATOR_PATH; }
std::string ProviderPath() { return ZERV_PROVIDER_PATH; }

EmulatorProcess::EmulatorProcess(const EmulatorOptions& options) : m_options(options), m_owner(getpid())
{
    StartWatchingTests();
    m_dir = MakeTempDir("zerv-emu-");
    m_hidSocket = m_dir + "/hid.sock";
    m_control = m_dir + "/control.sock";
    m_trace = m_dir + "/trace.txt";
    m_pki = SharedPkiDir();
    m_ready = m_dir + "/ready";
    m_state = options.stateFile.empty() ? m_dir + "/state.json" : options.stateFile;
    try {
        start();
    } catch (const std::runtime_error& e) {
        // The folder holds the emulator's log: it stays for a look.
        throw std::runtime_error(std::string(e.what()) + "\n(kept " + m_dir + ")");
    }
}

EmulatorProcess::~EmulatorProcess()
{
    // A forked child that ends normally leaves its parent's emulator alone.
    if (getpid() != m_owner)
        return;
    stop();
    RemoveFolder(m_dir, TestFailed());
}

void EmulatorProcess::start()
{
    ::unlink(m_ready.c_str());
    std::vector<std::string> args = {EmulatorPath(),    "--state",        m_state,
                                     "--serial",        m_options.serial, "--product",
                                     m_options.product, "--firmware",     m_options.firmware,
                                     "--button",        m_options.button, "--trace",
                                     m_trace,           "--control",      m_control,
                                     "--ready-file",    m_ready};
    if (m_options.hid) {
        args.insert(args.end(), {"--hid-socket", m_hidSocket, "--framing", m_options.framing});
    }
    if (m_options.tls) {
        args.insert(args.end(), {"--tls", "localhost:" + std::to_string(m_tlsPort), "--pki", m_pki});
    }
    args.insert(args.end(), m_options.extraArgs.begin(), m_options.extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string log = logFile();
    // Watched before the start, so that the ready file cannot come unseen.
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0 && ::inotify_add_watch(watch, m_dir.c_str(), IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE) < 0) {
        ::close(watch);
        watch = -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        if (watch >= 0)
            ::close(watch);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            ::close(fd);
        }
        unsetenv("LD_PRELOAD");  // the emulator itself never uses the shim
        execv(argv[0], argv.data());
        _exit(127);
    }
    m_pid = pid;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    // The emulator writes its ready file once every front listens (renamed
    // into place): woken by that, or by its exit, never by a timer.
    int pidFd = OpenPidFd(m_pid);
    bool ready = false, exited = false;
    int status = 0;
    for (;;) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            exited = true;
            break;
        }
        struct stat st;
        if (::stat(m_ready.c_str(), &st) == 0) {
            ready = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd fds[2] = {{watch, POLLIN, 0}, {pidFd, POLLIN, 0}};
        // Without inotify or a process descriptor: a look every 10 ms.
        int wait = watch >= 0 && pidFd >= 0 ? static_cast<int>(std::min<long long>(left, INT_MAX))
                                            : static_cast<int>(std::min<long long>(left, 10));
        if (::poll(fds, 2, wait) > 0 && (fds[0].revents & POLLIN)) {
            char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
    }
    if (pidFd >= 0)
        ::close(pidFd);
    if (watch >= 0)
        ::close(watch);
    if (exited) {
        m_pid = -1;
        throw std::runtime_error("zerv-device-emulator exited at start: " + ReadFile(log));
    }
    if (!ready) {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        throw std::runtime_error("zerv-device-emulator did not become ready: " + ReadFile(log));
    }
    std::istringstream in(ReadFile(m_ready));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("tls_port=", 0) == 0)
            m_tlsPort = std::stoi(line.substr(9));
}

void EmulatorProcess::stop()
{
    if (m_pid <= 0 || getpid() != m_owner)
        return;
    ::kill(m_pid, SIGTERM);
    if (!WaitForExit(m_pid, Clock::now() + std::chrono::seconds(5))) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
}

void EmulatorProcess::kill()
{
    if (m_pid <= 0 || getpid() != m_owner)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

void EmulatorProcess::restart()
{
    stop();
    start();
}

const std::string& EmulatorProcess::hidSocket() const { return m_hidSocket; }
int EmulatorProcess::tlsPort() const { return m_tlsPort; }
std::string EmulatorProcess::caFile() const { return m_pki + "/ca.pem"; }
const std::string& EmulatorProcess::stateFile() const { return m_state; }
const std::string& EmulatorProcess::traceFile() const { return m_trace; }

std::vector<std::string> EmulatorProcess::traceLines() const
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(m_trace));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

int EmulatorProcess::traceNotes(const std::string& text) const
{
    int seen = 0;
    for (const std::string& line : traceLines())
        seen += line.rfind("# ", 0) == 0 && line.find(text) != std::string::npos;
    return seen;
}

std::vector<std::string> EmulatorProcess::tracedRequests() const
{
    std::vector<std::string> out;
    for (const auto& l : traceLines())
        if (l.rfind("> ", 0) == 0)
            out.push_back(FromHex(l.substr(2)));
    return out;
}

std::vector<std::string> EmulatorProcess::tracedResponses() const
{
    std::vector<std::string> out;
    for (const auto& l : traceLines())
        if (l.rfind("< ", 0) == 0)
            out.push_back(FromHex(l.substr(2)));
    return out;
}

std::string EmulatorProcess::control(const std::string& command)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_control.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return "error cannot connect to the control socket";
    }
    std::string line = command + "\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string reply;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
        reply.push_back(c);
    ::close(fd);
    return reply;
}

std::string PrepareWorkDir(const std::string& configJson)
{
    std::string dir = MakeTempDir("zerv-work-");
    KeepWorkFolder(dir);
    // Emulated devices need neither the settle time after an open nor the
    // real probe wait; the probe still leaves a loaded machine time to answer.
    nlohmann::json config = {{"logging", {{"enabled", true}, {"loglevel", 10}, {"logfile", dir + "/zerv.log"}}},
                             {"hidwaits", {{"settle", 0}, {"probe", 100}}}};
    nlohmann::json extra = nlohmann::json::parse(configJson.empty() ? "{}" : configJson);
    config.merge_patch(extra);
    std::ofstream(dir + "/zervconfig.json") << config.dump(2) << "\n";
    if (chdir(dir.c_str()) != 0)
        throw std::runtime_error("chdir failed: " + dir);
    return dir;
}

void UseHidEmulators(const std::vector<const EmulatorProcess*>& devices)
{
    std::string value;
    for (const EmulatorProcess* d : devices) {
        if (!value.empty())
            value += ":";
        value += d->hidSocket();
    }
    setenv("ZERV_EMULATOR_SOCKETS", value.c_str(), 1);
}

std::string TlsTransportConfig(const EmulatorProcess& device)
{
    nlohmann::json t = {{"address", "localhost"}, {"port", device.tlsPort()}, {"cacertbundle", device.caFile()}};
    return t.dump();
}

EmulatorOptions InitializedTlsDevice(const std::string& serial, const std::string& soPin, const std::string& userPin,
                                     const std::string& label)
{
    EmulatorOptions options;
    options.serial = serial;
    options.hid = false;
    options.tls = true;
    options.firmware = "2.0";
    options.extraArgs = {"--initialize", soPin + ":" + userPin + ":" + label};
    return options;
}

std::string FromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace zerv_test
