// The TLS network transport against OpenSSL's own test server (openssl
// s_server) with throwaway certificates: certificate checks, connect
// failures, a peer that stays silent, reconnecting after the peer restarts.
// The request framing against the device emulator's daemon is in the
// emulator tests.

#include "capture_log.h"
#include "exceptions.h"
#include "tcp_transport.h"
#include "test_world.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kTlsTimeout = -0x6800;  // mbed TLS: the read timed out

// A loopback port held bound but not listening for as long as the object
// lives: a connect to it is refused, and no other process can take it.
class RefusingPort {
public:
    RefusingPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~RefusingPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// The TCP port on which process `pid` listens, or 0: its socket inodes
// matched against the kernel's tables of sockets.
int ListeningPort(pid_t pid)
{
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.count(inode))  // LISTEN
                return std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
        }
    }
    return 0;
}

// A socket listening on a free loopback port (stored in `port`); -1 on failure.
int ListenOnLoopback(int& port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

void Run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// A CA, a certificate for "localhost" and one for another name from it, and
// a second CA that signed nothing the server shows.
class Pki {
public:
    Pki()
    {
        dir = zerv_test::MakeTempDir("zerv-tls-");
        makeCa("ca");
        makeCa("otherca");
        makeLeaf("server", "localhost");
        makeLeaf("othername", "otherhost.example");
    }
    ~Pki() { std::system(("rm -rf " + dir).c_str()); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;

private:
    void makeCa(const std::string& name)
    {
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + name +
            " root' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -keyout " +
            path(name + ".key") + " -out " + path(name + ".pem"));
    }
    void makeLeaf(const std::string& name, const std::string& host)
    {
        std::ofstream(path(name + ".ext")) << "subjectAltName=DNS:" << host << "\n";
        Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + host + "' -keyout " +
            path(name + ".key") + " -out " + path(name + ".csr"));
        Run("openssl x509 -req -days 2 -in " + path(name + ".csr") + " -CA " + path("ca.pem") + " -CAkey " +
            path("ca.key") + " -CAcreateserial -extfile " + path(name + ".ext") + " -out " + path(name + ".pem"));
    }
};

// openssl s_server: completes handshakes and never answers requests; what
// it receives goes to the file `received` (or nowhere). It listens on the
// given port, or with 0 on one the system picks; started() tells whether it
// listens.
class TlsServer {
public:
    TlsServer(const Pki& pki, const std::string& leaf, int port = 0, const std::string& received = "/dev/null",
              const std::vector<std::string>& options = {})
    {
        // The server stops when its standard input ends: keep a pipe open.
        int input[2];
        if (pipe(input) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(input[0], 0);
            ::close(input[0]);
            ::close(input[1]);
            freopen(received.c_str(), "w", stdout);
            freopen("/dev/null", "w", stderr);
            std::string accept = std::to_string(port);
            std::string cert = pki.path(leaf + ".pem"), key = pki.path(leaf + ".key");
            std::vector<const char*> argv = {"openssl",    "s_server", "-accept",   accept.c_str(), "-cert",
                                             cert.c_str(), "-key",     key.c_str(), "-quiet"};
            for (const std::string& option : options)
                argv.push_back(option.c_str());
            argv.push_back(nullptr);
            execvp("openssl", const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        ::close(input[0]);
        m_stdin = input[1];
        // Until it listens, or exits (port taken, bad options), or a generous minute passes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (m_pid > 0 && (m_port = ListeningPort(m_pid)) == 0 && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~TlsServer() { stop(); }
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_stdin >= 0) {
            ::close(m_stdin);
            m_stdin = -1;
        }
    }
    bool started() const { return m_port != 0; }
    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
};

bool HasPrefix(const CaptureLog& log, int level, const std::string& prefix)
{
    for (const auto& line : log.lines)
        if (line.first == level && line.second.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

class TlsTransport : public ::testing::Test {
protected:
    void expectOpenFails(ostra::TCPTransport& transport)
    {
        try {
            transport.open();
            FAIL() << "connected";
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), "connection failed");
            EXPECT_EQ(e.code(), -1);
        }
        EXPECT_FALSE(transport.isOpen());
    }

    Pki pki;
    CaptureLog log;
};

struct VerifyCase {
    const char* name;
    const char* leaf;    // certificate the server shows
    const char* bundle;  // CA file the client trusts
    const char* reason;  // part of mbed TLS's description of the flags
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class TlsVerification : public TlsTransport, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(TlsVerification, FailsTheConnectionAfterTheHandshake)
{
    TlsServer server(pki, GetParam().leaf);
    ASSERT_TRUE(server.started());
    ostra::TCPTransport transport("localhost", server.port(), pki.path(GetParam().bundle), &log);
    expectOpenFails(transport);
    EXPECT_TRUE(log.has(30, "Connecting to localhost:" + std::to_string(server.port()) + "...")) << log.all();
    ASSERT_TRUE(HasPrefix(log, 50, "Certificate verification failed: ")) << log.all();
    EXPECT_NE(log.all().find(GetParam().reason), std::string::npos) << log.all();
    EXPECT_FALSE(HasPrefix(log, 50, "Last error was")) << log.all();
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsVerification,
                         ::testing::Values(VerifyCase{"OtherCa", "server", "otherca.pem", "not correctly signed"},
                                           VerifyCase{"OtherName", "othername", "ca.pem", "does not match"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsTransport, ServerOfferingOnlyTls11IsRefused)
{
    const std::vector<std::string> tls11 = {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"};
    TlsServer server(pki, "server", 0, "/dev/null", tls11);
    ASSERT_TRUE(server.started());
    // The server does speak TLS 1.1 to a client that accepts it.
    std::string probe = "echo | openssl s_client -connect localhost:" + std::to_string(server.port()) +
                        " -tls1_1 -cipher DEFAULT@SECLEVEL=0 2>&1 | grep -q 'Protocol  *: TLSv1.1'";
    ASSERT_EQ(std::system(probe.c_str()), 0);
    ostra::TCPTransport transport("localhost", server.port(), pki.path("ca.pem"), &log);
    expectOpenFails(transport);
    EXPECT_TRUE(HasPrefix(log, 50, "ssl handshake returned -0x")) << log.all();
}

TEST_F(TlsTransport, MissingCaBundleFailsBeforeConnecting)
{
    const std::string bundle = pki.path("absent.pem");
    RefusingPort nobody;
    ostra::TCPTransport transport("localhost", nobody.port(), bundle, &log);
    expectOpenFails(transport);
    EXPECT_TRUE(log.has(50, "Failed to open ca cert file " + bundle + ".")) << log.all();
    EXPECT_TRUE(HasPrefix(log, 50, "Last error was: -15872 - ")) << log.all();
    EXPECT_FALSE(HasPrefix(log, 30, "Connecting to")) << log.all();
}

TEST_F(TlsTransport, ABundleThatIsNoFileOrTooLargeIsRefusedUnreadWithItsReason)
{
    // A FIFO nobody writes would hold the connect for ever, a huge file
    // would be read whole into memory.
    ASSERT_EQ(mkfifo(pki.path("fifo.pem").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(pki.path("folder.pem").c_str(), 0700), 0);
    std::ofstream(pki.path("huge.pem")).close();
    std::filesystem::resize_file(pki.path("huge.pem"), (uint64_t(16) << 20) + 1);
    const std::pair<std::string, std::string> cases[] = {{"fifo.pem", "is a pipe (FIFO), not a file."},
                                                         {"folder.pem", "is a folder, not a file."},
                                                         {"huge.pem", "is larger than 16 MiB."}};
    RefusingPort nobody;
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        log.lines.clear();
        const std::string bundle = pki.path(name);
        ostra::TCPTransport transport("localhost", nobody.port(), bundle, &log);
        expectOpenFails(transport);
        EXPECT_TRUE(log.has(50, "Failed to open ca cert file " + bundle + ".")) << log.all();
        EXPECT_TRUE(log.has(50, "The CA bundle is refused: " + bundle + " " + reason)) << log.all();
        EXPECT_FALSE(HasPrefix(log, 30, "Connecting to")) << log.all();
    }
}

TEST_F(TlsTransport, NothingListeningFailsTheConnect)
{
    RefusingPort nobody;
    ASSERT_NE(nobody.port(), 0);
    ostra::TCPTransport transport("localhost", nobody.port(), pki.path("ca.pem"), &log);
    expectOpenFails(transport);
    EXPECT_TRUE(HasPrefix(log, 50, "connect returned ")) << log.all();
    EXPECT_TRUE(HasPrefix(log, 50, "Last error was: ")) << log.all();
}

TEST_F(TlsTransport, SilentListenerTimesOutTheHandshake)
{
    // A socket that listens but never accepts: the connect succeeds through
    // the backlog, the handshake waits in vain.
    int port = 0;
    int fd = ListenOnLoopback(port);
    ASSERT_GE(fd, 0);

    ostra::TCPTransport transport("localhost", port, pki.path("ca.pem"), &log);
    transport.setTimeout(200);
    auto start = std::chrono::steady_clock::now();
    expectOpenFails(transport);
    // Ends instead of waiting for ever; the bound is loose for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(log.has(50, "ssl handshake returned -0x6800")) << log.all();
    ::close(fd);
}

TEST_F(TlsTransport, DrippingPeerIsCutOffAtTheTimeout)
{
    // A peer that announces a 16 KiB handshake record and then sends one byte
    // every 20 ms: every single wait is short, so only a deadline over the
    // whole handshake ends it (unbounded it would take over five minutes).
    int port = 0;
    int fd = ListenOnLoopback(port);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0)
            return;
        const uint8_t header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        send(c, header, sizeof header, MSG_NOSIGNAL);
        for (int i = 0; i < 16384 && !stop; ++i) {
            uint8_t byte = 0;
            if (send(c, &byte, 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(c);
    });

    ostra::TCPTransport transport("localhost", port, pki.path("ca.pem"), &log);
    transport.setTimeout(300);
    auto start = std::chrono::steady_clock::now();
    expectOpenFails(transport);
    auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    peer.join();
    ::close(fd);
    RecordProperty("measured_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Unbounded it would take over five minutes; the bound is loose for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_TRUE(log.has(50, "ssl handshake returned -0x6800")) << log.all();
}

TEST_F(TlsTransport, SilentDaemonTimesOutTheReadAndCloses)
{
    TlsServer server(pki, "server");
    ASSERT_TRUE(server.started());
    ostra::TCPTransport transport("localhost", server.port(), pki.path("ca.pem"), &log);
    // The connect and handshake get time enough on a loaded machine; the
    // read then waits 300 ms.
    transport.setTimeout(10000);
    transport.open();
    ASSERT_TRUE(transport.isOpen()) << log.all();
    transport.setTimeout(300);

    uint8_t buffer[64] = {};
    EXPECT_EQ(transport.read(buffer, 0), 0);
    EXPECT_TRUE(transport.isOpen()) << "a read of 0 bytes leaves the connection alone";

    EXPECT_EQ(transport.write(std::string("request")), 7);
    EXPECT_EQ(transport.read(buffer, sizeof(buffer)), 0);
    EXPECT_TRUE(log.has(50, "tls read failed: " + std::to_string(kTlsTimeout))) << log.all();
    EXPECT_TRUE(log.has(10, "closing tls connection.")) << log.all();
    EXPECT_FALSE(transport.isOpen());

    EXPECT_EQ(transport.write(std::string("again")), 0);
    EXPECT_TRUE(log.has(50, "tls port not open, write failed.")) << log.all();
    EXPECT_EQ(transport.read(buffer, sizeof(buffer)), 0);
    EXPECT_TRUE(log.has(50, "tls port not open, read failed.")) << log.all();
}

std::vector<uint8_t> ReadWhenComplete(const std::string& path, size_t size)
{
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(zerv_test::WaitUntil(
        [&] {
            std::string content = zerv_test::ReadFile(path);
            bytes.assign(content.begin(), content.end());
            return bytes.size() >= size;
        },
        "the server to receive " + std::to_string(size) + " bytes"));
    return bytes;
}

TEST_F(TlsTransport, RequestsLeaveAsFramesUpToTheLimit)
{
    const std::string received = pki.path("received.bin");
    TlsServer server(pki, "server", 0, received);
    ASSERT_TRUE(server.started());
    ostra::TCPTransport transport("localhost", server.port(), pki.path("ca.pem"), &log);
    transport.open();

    std::vector<uint8_t> request(4092);
    for (size_t i = 0; i < request.size(); ++i)
        request[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_EQ(transport.write(request.data(), 2048), 2048);
    std::vector<uint8_t> bytes = ReadWhenComplete(received, 2053);
    ASSERT_EQ(bytes.size(), 2053u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5), (std::vector<uint8_t>{0x00, 0x08, 0, 0, 0}));
    EXPECT_TRUE(std::equal(bytes.begin() + 5, bytes.end(), request.begin()));

    EXPECT_EQ(transport.write(request.data(), 4092), 0);
    EXPECT_TRUE(transport.isOpen()) << "a refused request leaves the connection open";
    ASSERT_EQ(transport.write(request.data(), 4091), 4091);
    bytes = ReadWhenComplete(received, 2053 + 4096);
    ASSERT_EQ(bytes.size(), 2053u + 4096u) << "the refused request must not have been sent";
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 2053, bytes.begin() + 2058),
              (std::vector<uint8_t>{0xFB, 0x0F, 0, 0, 0}));
    EXPECT_TRUE(std::equal(bytes.begin() + 2058, bytes.end(), request.begin()));
}

TEST_F(TlsTransport, ReopensAfterTheDaemonRestarts)
{
    auto server = std::make_unique<TlsServer>(pki, "server");
    ASSERT_TRUE(server->started());
    const int port = server->port();
    ostra::TCPTransport transport("localhost", port, pki.path("ca.pem"), &log);
    transport.setTimeout(10000);  // connects get time enough on a loaded machine
    transport.open();
    ASSERT_TRUE(transport.isOpen());

    server.reset();
    // The restarted daemon takes the port it had again.
    server = std::make_unique<TlsServer>(pki, "server", port);
    ASSERT_TRUE(server->started());
    // The old connection is gone (its end is waiting on the socket): the
    // request goes out on a new connection, which this server never answers.
    transport.write(std::string("request"));
    uint8_t buffer[16];
    transport.setTimeout(500);
    EXPECT_EQ(transport.read(buffer, sizeof(buffer)), 0);
    EXPECT_FALSE(transport.isOpen());

    transport.setTimeout(10000);
    transport.open();
    EXPECT_TRUE(transport.isOpen()) << log.all();
    EXPECT_EQ(transport.write(std::string("request")), 7);
}

}  // namespace
