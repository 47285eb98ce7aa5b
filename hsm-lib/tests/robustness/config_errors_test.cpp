// A configuration or a connection that cannot work says why on standard
// error, with the log off: pkcs11-tool -L with the provider, run in a folder
// whose zervconfig.json is broken in one way each, prints exactly one
// "zerv: " line with the reason, however many calls it makes.

#include "signing_token_on_link.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

using namespace zerv_test;

namespace {

struct BrokenConfig {
    const char* name;
    // The zervconfig.json text, given the emulator's port, another port (closed,
    // or with a server that does not speak TLS) and the folder.
    std::function<std::string(int port, int other, const std::string& dir)> config;
    const char* expected;  // what the one line holds
    bool notTls = false;   // the other port has a server that answers in plain text
};

void PrintTo(const BrokenConfig& c, std::ostream* out) { *out << c.name; }

std::string Transport(const std::string& address, int port, const std::string& bundle)
{
    return "{\"transport\": {\"address\": \"" + address + "\", \"port\": " + std::to_string(port) +
           ", \"cacertbundle\": \"" + bundle + "\"}}";
}

// A TCP port on localhost that nothing listens on: bound, then closed.
int ClosedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// A server on localhost that answers every connection with a line of plain
// text and closes it, until it is destroyed.
class PlainTextServer {
public:
    PlainTextServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), size);
        listen(m_fd, 8);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                int client = accept(m_fd, nullptr, nullptr);
                if (client < 0)
                    return;  // the listening socket was shut down
                const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
                ssize_t sent = write(client, reply, sizeof reply - 1);
                (void)sent;
                close(client);
            }
        });
    }
    ~PlainTextServer()
    {
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }
    int port = 0;

private:
    int m_fd = -1;
    std::thread m_thread;
};

class ConfigErrors : public ::testing::TestWithParam<BrokenConfig> {
protected:
    void SetUp() override
    {
        EmulatorOptions options;
        options.hid = false;
        options.tls = true;
        m_device = std::make_unique<EmulatorProcess>(options);
    }
    std::unique_ptr<EmulatorProcess> m_device;
    PlainTextServer m_plainText;
};

TEST_P(ConfigErrors, OneLineOnStandardError)
{
    const BrokenConfig& c = GetParam();
    std::string dir = PrepareWorkDir("{}");
    std::ofstream(dir + "/ca.pem") << ReadFile(m_device->caFile());
    std::ofstream(dir + "/garbage.pem")
        << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    {
        std::ofstream config(dir + "/zervconfig.json", std::ios::trunc);
        config << c.config(m_device->tlsPort(), c.notTls ? m_plainText.port : ClosedPort(), dir);
    }
    chmod((dir + "/zervconfig.json").c_str(), 0600);
    // Standard error alone: pkcs11-tool's own output goes to /dev/null.
    CommandResult run =
        RunShell("(cd '" + dir + "' && pkcs11-tool --module '" + ProviderPath() + "' -L 2>&1 >/dev/null)");
    std::vector<std::string> ours;
    size_t start = 0;
    while (start < run.output.size()) {
        size_t end = run.output.find('\n', start);
        if (end == std::string::npos)
            end = run.output.size();
        std::string line = run.output.substr(start, end - start);
        if (line.rfind("zerv: ", 0) == 0)
            ours.push_back(line);
        start = end + 1;
    }
    ASSERT_EQ(ours.size(), 1u) << run.output;
    EXPECT_NE(ours[0].find(c.expected), std::string::npos) << ours[0];
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigErrors,
    ::testing::Values(
        BrokenConfig{"BrokenJson", [](int, int, const std::string&) { return std::string("{\"timeout\": 40"); },
                     "cannot parse "},
        BrokenConfig{"NotAnObject", [](int, int, const std::string&) { return std::string("[1, 2]"); },
                     "holds no JSON object"},
        BrokenConfig{"NoCaBundle",
                     [](int port, int, const std::string&) {
                         return "{\"transport\": {\"address\": \"localhost\", \"port\": " + std::to_string(port) + "}}";
                     },
                     "no \"cacertbundle\" file; using USB devices instead"},
        BrokenConfig{
            "MissingCaBundle",
            [](int port, int, const std::string& dir) { return Transport("localhost", port, dir + "/absent.pem"); },
            "absent.pem: No such file or directory"},
        BrokenConfig{
            "UnusableCaBundle",
            [](int port, int, const std::string& dir) { return Transport("localhost", port, dir + "/garbage.pem"); },
            "garbage.pem holds no usable certificate"},
        BrokenConfig{
            "NameNotInCertificate",
            [](int port, int, const std::string& dir) { return Transport("127.0.0.1", port, dir + "/ca.pem"); },
            "was refused: The certificate Common Name (CN) does not match with the expected CN"},
        BrokenConfig{
            "ClosedPort",
            [](int, int closed, const std::string& dir) { return Transport("localhost", closed, dir + "/ca.pem"); },
            "Connection refused"},
        BrokenConfig{
            "NotTls",
            [](int, int plain, const std::string& dir) { return Transport("127.0.0.1", plain, dir + "/ca.pem"); },
            "TLS handshake with the daemon at 127.0.0.1:", true},
        BrokenConfig{"UnknownHost",
                     [](int port, int, const std::string& dir) {
                         return Transport("no-such-host.invalid", port, dir + "/ca.pem");
                     },
                     "cannot find the daemon's address no-such-host.invalid"}),
    [](const ::testing::TestParamInfo<BrokenConfig>& info) { return std::string(info.param.name); });

}  // namespace
