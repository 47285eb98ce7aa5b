#include "emulator_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zerv_test {

namespace {

std::string MakeTempDir(const char* prefix)
{
    std::string templ = std::string("/tmp/") + prefix + "XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        throw std::runtime_error(std::string("mkdtemp failed: ") + strerror(errno));
    return buf.data();
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

std::string ShimPath() { return ZERV_SHIM_PATH; }
std::string EmulatorPath() { return ZERV_EMULATOR_PATH; }
std::string ProviderPath() { return ZERV_PROVIDER_PATH; }

EmulatorProcess::EmulatorProcess(const EmulatorOptions& options) : m_options(options)
{
    m_dir = MakeTempDir("zerv-emu-");
    m_hidSocket = m_dir + "/hid.sock";
    m_control = m_dir + "/control.sock";
    m_trace = m_dir + "/trace.txt";
    m_pki = m_dir + "/pki";
    m_ready = m_dir + "/ready";
    m_state = options.stateFile.empty() ? m_dir + "/state.json" : options.stateFile;
    start();
}

EmulatorProcess::~EmulatorProcess()
{
    stop();
    if (!std::getenv("ZERV_KEEP_EMULATOR_DIRS")) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

void EmulatorProcess::start()
{
    ::unlink(m_ready.c_str());
    std::vector<std::string> args = {EmulatorPath(), "--state", m_state, "--serial", m_options.serial,
                                     "--product", m_options.product, "--firmware", m_options.firmware,
                                     "--button", m_options.button, "--trace", m_trace,
                                     "--control", m_control, "--ready-file", m_ready};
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
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("zerv-device-emulator exited at start: " + ReadAll(log));
        }
        struct stat st;
        if (::stat(m_ready.c_str(), &st) == 0) {
            std::istringstream in(ReadAll(m_ready));
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("tls_port=", 0) == 0)
                    m_tlsPort = std::stoi(line.substr(9));
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_pid = -1;
            throw std::runtime_error("zerv-device-emulator did not become ready: " + ReadAll(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void EmulatorProcess::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

void EmulatorProcess::kill()
{
    if (m_pid <= 0)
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
    std::istringstream in(ReadAll(m_trace));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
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
    nlohmann::json config = {{"logging", {{"enabled", true}, {"loglevel", 10}, {"logfile", dir + "/zerv.log"}}}};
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

EmulatorOptions InitializedTlsDevice(const std::string& serial, const std::string& soPin,
                                     const std::string& userPin, const std::string& label)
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

std::string ToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

} // namespace zerv_test
