// A sequence of requests over one network transport whose daemon, an mbed
// TLS server in this process reached through an in-memory stream, answers
// each one on time, late, in two records, longer than the caller's buffer,
// with a close, with bytes outside TLS, or not at all, as the input says.
// Nothing touches a socket or waits, so an input costs its record processing
// and the handshakes of the connections it makes.
//
// Input: per request one action byte (low 3 bits: the action; high bits: how
// many steps later a late part arrives; a step is one write or one read of
// the transport), and for a raw answer one length byte and its bytes. Every
// answer starts with the number of the request it answers and its part (0
// whole, 1 and 2 the halves of a split answer). A read that delivers an
// answer of another request is a stale answer and fails the run; a half of
// its own answer is what the device call cannot decode, so it is rejected as
// the device call does. Late bytes belong to the connection they were sent
// on: a connection the client replaced never delivers them. After the
// sequence the transport must recover: a well-formed answer comes through
// at the latest on the second try.

#include "fuzz_support.h"
#include "logtarget.h"
#include "tcp_transport.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl_cache.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <dlfcn.h>

#include <cstring>
#include <deque>
#include <string>

namespace {

using zerv_fuzz::Fail;
using zerv_fuzz::Input;

enum Action { kNow, kLate, kDrop, kSplit, kTooLong, kClose, kAnswerThenClose, kRaw, kActionCount };

constexpr uint32_t kCapacity = 256;  // the caller's buffer
constexpr int kCalls = 8;            // requests per input at most

struct Pending {
    int due;  // the step at which the bytes arrive at the client
    std::string bytes;
};

// The daemon's side of the in-memory connection.
struct Daemon {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt certificate;
    mbedtls_pk_context key;
    mbedtls_ssl_config config;
    mbedtls_ssl_cache_context sessions;
    mbedtls_ssl_context ssl;

    bool live = false;         // serving the current connection
    std::string toServer;      // sent by the client, not yet read by the server
    std::string toClient;      // arrived at the client, not yet read by it
    std::deque<Pending> late;  // in the order they arrive
    std::string request;       // the request frame being received
    int step = 0;
    int sendDelay = 0;  // the server's next writes arrive this many steps later

    uint8_t action = kNow;  // what the daemon does with the next request
    std::string raw;        // the bytes of a raw answer
};

Daemon g_daemon;
ostra::TCPTransport* g_transport = nullptr;
// Number of the request in progress, counted across inputs, so that bytes
// an input left behind are never taken for a later input's own.
uint8_t g_call = 0;

class Quiet : public ostra::ILogTarget {
public:
    void log(int, const std::string&) override {}
};

void Arrive(std::string bytes, int delay)
{
    if (delay == 0)
        g_daemon.toClient += bytes;
    else
        g_daemon.late.push_back(Pending{g_daemon.step + delay, std::move(bytes)});
}

int ServerSend(void*, const unsigned char* data, size_t length)
{
    Arrive(std::string(reinterpret_cast<const char*>(data), length), g_daemon.sendDelay);
    return static_cast<int>(length);
}

// Takes up to `length` bytes from the front of one direction of the connection.
int Take(std::string& from, unsigned char* data, size_t length, int whenEmpty)
{
    if (from.empty())
        return whenEmpty;
    size_t n = std::min(length, from.size());
    memcpy(data, from.data(), n);
    from.erase(0, n);
    return static_cast<int>(n);
}

int ServerReceive(void*, unsigned char* data, size_t length)
{
    return Take(g_daemon.toServer, data, length, MBEDTLS_ERR_SSL_WANT_READ);
}

std::string Message(uint8_t call, uint8_t part, size_t length)
{
    std::string message{static_cast<char>(call), static_cast<char>(part)};
    for (size_t i = 2; i < length; ++i)
        message.push_back(static_cast<char>(call * 7 + i));
    return message;
}

void WriteRecord(const std::string& bytes, int delay)
{
    g_daemon.sendDelay = delay;
    if (mbedtls_ssl_write(&g_daemon.ssl, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) !=
        static_cast<int>(bytes.size()))
        Fail("the daemon could not send a record");
    g_daemon.sendDelay = 0;
}

void CloseNotify(int delay)
{
    g_daemon.sendDelay = delay;
    mbedtls_ssl_close_notify(&g_daemon.ssl);
    g_daemon.sendDelay = 0;
    g_daemon.live = false;
}

// The daemon's side of one request.
void Answer()
{
    const int delay = g_daemon.action >> 3;
    const size_t length = 40 + g_call % 90;
    std::string whole = Message(g_call, 0, length);
    switch (g_daemon.action & 7) {
    case kNow: WriteRecord(whole, 0); break;
    case kLate: WriteRecord(whole, 1 + delay); break;
    case kSplit:
        WriteRecord(Message(g_call, 1, length / 2), 0);
        WriteRecord(Message(g_call, 2, length - length / 2), delay);
        break;
    case kTooLong: WriteRecord(Message(g_call, 0, kCapacity + 1 + g_call * 61u), 0); break;
    case kClose: CloseNotify(0); break;
    case kAnswerThenClose:
        WriteRecord(whole, 0);
        CloseNotify(delay);
        break;
    case kRaw:
        Arrive(g_daemon.raw, 0);
        g_daemon.live = false;
        break;
    default: break;  // dropped
    }
}

// Lets the daemon do what the bytes it has received call for.
void Serve()
{
    Daemon& d = g_daemon;
    if (!d.live)
        return;
    if (d.ssl.state != MBEDTLS_SSL_HANDSHAKE_OVER) {
        int ret = mbedtls_ssl_handshake(&d.ssl);
        if (ret != 0 && ret != MBEDTLS_ERR_SSL_WANT_READ)
            d.live = false;
        if (ret != 0)
            return;
    }
    unsigned char buffer[ostra::TCPTransport::kMaxFrame];
    for (;;) {
        int got = mbedtls_ssl_read(&d.ssl, buffer, sizeof buffer);
        if (got == MBEDTLS_ERR_SSL_WANT_READ)
            return;
        if (got <= 0) {
            d.live = false;  // the client's close, or a record the daemon cannot take
            return;
        }
        d.request.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(got));
        while (d.request.size() >= ostra::TCPTransport::kHeaderSize) {
            const auto* h = reinterpret_cast<const uint8_t*>(d.request.data());
            size_t frame = ostra::TCPTransport::kHeaderSize + (h[0] | h[1] << 8 | h[2] << 16 | uint32_t(h[3]) << 24);
            if (d.request.size() < frame)
                break;
            d.request.erase(0, frame);
            Answer();
            if (!d.live)
                return;
        }
    }
}

bool StreamOpen(void*)
{
    Daemon& d = g_daemon;
    d.toServer.clear();
    d.toClient.clear();
    d.late.clear();
    d.request.clear();
    if (mbedtls_ssl_session_reset(&d.ssl) != 0)
        Fail("the daemon could not take a new connection");
    d.live = true;
    return true;
}

int StreamSend(void*, const unsigned char* data, size_t length)
{
    g_daemon.toServer.append(reinterpret_cast<const char*>(data), length);
    return static_cast<int>(length);
}

// Nothing there after the daemon has done its part is a wait that ends at the deadline.
int StreamReceive(void*, unsigned char* data, size_t length, uint32_t)
{
    Serve();
    return Take(g_daemon.toClient, data, length, MBEDTLS_ERR_SSL_TIMEOUT);
}

bool StreamReadable(void*)
{
    Serve();
    return !g_daemon.toClient.empty();
}

// The next step: what is due by then arrives.
void Step()
{
    Daemon& d = g_daemon;
    ++d.step;
    while (!d.late.empty() && d.late.front().due <= d.step) {
        d.toClient += d.late.front().bytes;
        d.late.pop_front();
    }
}

// One request and its answer, checked. Returns true when the call got its whole answer.
bool Call()
{
    try {
        Step();
        if (!g_transport->isOpen())
            g_transport->open();
        const uint8_t request[20] = {8, 42, g_call};
        if (g_transport->write(request, sizeof request) != sizeof request)
            return false;
        Step();
        uint8_t answer[kCapacity];
        int got = g_transport->read(answer, sizeof answer);
        if (got <= 0)
            return false;
        if (got < 2 || answer[0] != g_call)
            Fail("a call got an answer that was not its own");
        if (answer[1] != 0) {
            g_transport->answerRejected();  // a half: the device call cannot decode it
            return false;
        }
        if (got != static_cast<int>(40 + g_call % 90))
            Fail("a whole answer came back cut");
        return true;
    } catch (const std::exception&) {
        return false;  // a failed call: what matters is the next one
    }
}

void Check(int result, const char* what)
{
    if (result != 0)
        Fail(what);
}

}  // namespace

// The handshake's public-key work is the same for every connection, and no
// input has a say in it: the first connection of the process makes a full
// handshake, and every later one offers the daemon that session to resume,
// as a client that keeps its session would (this definition in the
// executable takes precedence over the library's, which it calls). An input
// then costs its records and the abbreviated handshakes of its reconnects.
extern "C" int mbedtls_ssl_handshake(mbedtls_ssl_context* ssl)
{
    using Function = int (*)(mbedtls_ssl_context*);
    static const auto handshake = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "mbedtls_ssl_handshake"));
    static mbedtls_ssl_session* kept = nullptr;
    if (ssl == &g_daemon.ssl)
        return handshake(ssl);
    if (kept && ssl->state == MBEDTLS_SSL_HELLO_REQUEST && mbedtls_ssl_set_session(ssl, kept) != 0)
        Fail("the client could not offer the kept session");
    int ret = handshake(ssl);
    if (ret == 0 && !kept) {
        kept = new mbedtls_ssl_session;
        mbedtls_ssl_session_init(kept);
        if (mbedtls_ssl_get_session(ssl, kept) != 0)
            Fail("the client's session could not be kept");
    }
    return ret;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string dir = zerv_fuzz::EnterScratchDirectory();
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost"
        " -addext basicConstraints=critical,CA:TRUE -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        Fail("daemon certificate");

    Daemon& d = g_daemon;
    mbedtls_entropy_init(&d.entropy);
    mbedtls_ctr_drbg_init(&d.drbg);
    mbedtls_x509_crt_init(&d.certificate);
    mbedtls_pk_init(&d.key);
    mbedtls_ssl_config_init(&d.config);
    mbedtls_ssl_init(&d.ssl);
    Check(mbedtls_ctr_drbg_seed(&d.drbg, mbedtls_entropy_func, &d.entropy, nullptr, 0), "daemon random source");
    Check(mbedtls_x509_crt_parse_file(&d.certificate, (dir + "/cert.pem").c_str()), "daemon certificate");
    Check(mbedtls_pk_parse_keyfile(&d.key, (dir + "/key.pem").c_str(), nullptr), "daemon key");
    Check(mbedtls_ssl_config_defaults(&d.config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT),
          "daemon configuration");
    mbedtls_ssl_conf_rng(&d.config, mbedtls_ctr_drbg_random, &d.drbg);
    mbedtls_ssl_cache_init(&d.sessions);
    mbedtls_ssl_conf_session_cache(&d.config, &d.sessions, mbedtls_ssl_cache_get, mbedtls_ssl_cache_set);
    Check(mbedtls_ssl_conf_own_cert(&d.config, &d.certificate, &d.key), "daemon certificate");
    Check(mbedtls_ssl_setup(&d.ssl, &d.config), "daemon TLS context");
    mbedtls_ssl_set_bio(&d.ssl, nullptr, ServerSend, ServerReceive, nullptr);

    static Quiet quiet;
    g_transport = new ostra::TCPTransport("localhost", 4433, dir + "/cert.pem", &quiet);
    g_transport->setTimeout(3000);
    CTLSClient::Stream stream;
    stream.open = StreamOpen;
    stream.send = StreamSend;
    stream.recv = StreamReceive;
    stream.readable = StreamReadable;
    g_transport->client().setStream(stream);
    g_daemon.action = kNow;
    if (!Call())
        Fail("no answer from the in-memory daemon");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    for (int n = 0; !in.empty() && n < kCalls; ++n, ++g_call) {
        g_daemon.action = in.byte();
        if ((g_daemon.action & 7) == kRaw)
            g_daemon.raw = in.bytes(in.byte() % 64);
        Call();
    }
    // What the sequence left behind may cost the first try, never the second.
    g_daemon.action = kNow;
    bool recovered = Call();
    ++g_call;
    if (!recovered && !Call())
        Fail("the transport did not recover");
    ++g_call;
    // The next input starts on this connection only when nothing of this
    // one is still to come on it, so that every input replays alike.
    if (!g_daemon.late.empty() || !g_daemon.toClient.empty())
        g_transport->close();
    g_daemon.raw.clear();
    g_daemon.raw.shrink_to_fit();
    return 0;
}
