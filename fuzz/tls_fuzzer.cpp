// The network transport's response handling: what the TLS transport and the
// device call make of arbitrary bytes from the daemon. An OpenSSL server in a
// thread of this process plays the daemon on loopback; the provider reaches
// it through its configuration as it would a real daemon.
//
// Input: one mode byte, then the answer's bytes. Modes: one TLS record;
// the answer split into two records; the answer then a close; a close with no
// answer; the bytes raw on the socket outside TLS, then a close.
//
// After every fuzzed answer a well-formed answer with known bytes must
// come through (after the first call has noticed a connection the daemon
// closed): a call never succeeds with bytes that are not its own answer, and
// the transport always recovers (a record longer than the message buffer
// makes the transport drop the connection). An answer outside what a daemon
// may send, two records for one response, leaves a record behind that no
// framing can tell from the next answer; the check then starts from a fresh
// connection.

#include "context.h"
#include "fuzz_support.h"
#include "transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

enum Mode { kRecord, kSplit, kAnswerThenClose, kClose, kRaw, kModeCount };

struct Plan {
    Mode mode = kRecord;
    std::string bytes;
};

// A Response {rv: 0, data: bytes}; the codec's wire format written out by hand.
std::string DataAnswer(const std::string& bytes)
{
    std::string out("\x08\x00\x1a", 3);
    out.push_back(static_cast<char>(bytes.size()));
    return out + bytes;
}

std::mutex g_mutex;
Plan g_plan;            // what the daemon does with the next request
bool g_planSet = false; // otherwise it answers rv 0

Plan TakePlan()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Plan plan;
    if (g_planSet)
        plan = std::move(g_plan);
    else
        plan.bytes = DataAnswer("");
    g_planSet = false;
    return plan;
}

void SetPlan(Mode mode, std::string bytes)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_plan = Plan{mode, std::move(bytes)};
    g_planSet = true;
}

bool ReadExactly(SSL* ssl, uint8_t* out, size_t n)
{
    while (n > 0) {
        int got = SSL_read(ssl, out, static_cast<int>(n));
        if (got <= 0)
            return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void Serve(int listener, SSL_CTX* ctx)
{
    // Writes to a connection the client dropped must fail here, not kill the
    // process: the client side has to manage without this.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        bool open = SSL_accept(ssl) == 1;
        while (open) {
            uint8_t header[5];
            if (!ReadExactly(ssl, header, sizeof header))
                break;
            uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | uint32_t(header[3]) << 24;
            std::string request(length, '\0');
            if (length > 4096 || !ReadExactly(ssl, reinterpret_cast<uint8_t*>(&request[0]), length))
                break;
            Plan plan = TakePlan();
            const std::string& b = plan.bytes;
            switch (plan.mode) {
            case kRecord:
            case kAnswerThenClose:
                if (!b.empty())
                    SSL_write(ssl, b.data(), static_cast<int>(b.size()));
                open = plan.mode == kRecord && !b.empty();
                break;
            case kSplit:
                if (b.size() >= 2) {
                    SSL_write(ssl, b.data(), static_cast<int>(b.size() / 2));
                    SSL_write(ssl, b.data() + b.size() / 2, static_cast<int>(b.size() - b.size() / 2));
                } else {
                    open = false;
                }
                break;
            case kClose:
                open = false;
                break;
            case kRaw:
                if (!b.empty() && ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) < 0)
                    break;
                open = false;
                break;
            default:
                open = false;
            }
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }
}

void Run(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        zerv_fuzz::Fail(command.c_str());
}

// A backup read: the vendor call whose answer's bytes land in the caller's
// buffer (it asks again while the device answers 0x90).
CK_RV BackupCall(uint8_t* out, uint32_t length)
{
    return CContext::GetInstance()->BackupStorage(0, out, &length);
}

// A well-formed answer with known bytes must come through; `mayFailOnce` when the daemon closed the connection
// after answering, which the client only sees on its next call.
void CheckRecovery(bool mayFailOnce, uint32_t round)
{
    std::string expected(16, '\0');
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<char>(round * 31 + i);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SetPlan(kRecord, DataAnswer(expected));
        uint8_t got[16];
        memset(got, 0, sizeof got);
        CK_RV rv = BackupCall(got, sizeof got);
        if (rv == CKR_OK) {
            if (memcmp(got, expected.data(), sizeof got) != 0)
                zerv_fuzz::Fail("a call succeeded with bytes that were not its answer");
            return;
        }
        if (rv != CKR_FUNCTION_FAILED)
            zerv_fuzz::Fail("a failed exchange gave a result other than CKR_FUNCTION_FAILED");
        if (!mayFailOnce)
            break;
        mayFailOnce = false;
        // The failed call's own request consumed the plan; the next one gets a new plan.
    }
    zerv_fuzz::Fail("the transport did not recover after a fuzzed answer");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string dir = zerv_fuzz::EnterScratchDirectory();
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost -addext basicConstraints=critical,CA:TRUE"
        " -keyout " + dir + "/key.pem -out " + dir + "/cert.pem");

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, (dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
        zerv_fuzz::Fail("server certificate");
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        zerv_fuzz::Fail("listening socket");
    std::thread(Serve, listener, ctx).detach();

    std::ofstream(dir + "/zervconfig.json")
        << R"({"timeout": 3000, "transport": {"address": "localhost", "port": )" << ntohs(address.sin_port)
        << R"(, "cacertbundle": ")" << dir << R"(/cert.pem"}})";
    CContext* cx = CContext::GetInstance();
    if (!cx->IsNetworked() || cx->Initialize(nullptr) != CKR_OK || cx->SlotCount() != 1)
        zerv_fuzz::Fail("C_Initialize over the network transport");
    CheckRecovery(false, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static uint32_t round = 0;
    zerv_fuzz::Input in(data, size);
    Mode mode = static_cast<Mode>(in.byte() % kModeCount);
    std::string answer = in.rest();
    if (answer.size() > 8192)
        answer.resize(8192);

    SetPlan(mode, answer);
    uint8_t out[256];
    CK_RV rv = BackupCall(out, sizeof out);
    if ((mode == kClose || mode == kRaw) && rv != CKR_FUNCTION_FAILED)
        zerv_fuzz::Fail("a call the daemon never answered through TLS did not fail");

    bool outOfContract = mode == kSplit;
    if (outOfContract)
        CContext::GetInstance()->SlotTransport(0)->close();
    CheckRecovery(mode == kAnswerThenClose && !outOfContract, ++round);
    return 0;
}
