/*
 * Opens a TLS client connection to a daemon with mbed TLS and moves bytes over it. connect()
 * builds a fresh State that owns every mbed TLS context, reads and parses the CA bundle, opens
 * either the caller's stream or a TCP socket within a deadline, runs the handshake and checks the
 * daemon's certificate. Only after all of that does it store the state in m_state. read() and
 * write() loop over mbed TLS calls that reach the peer through State::Send and State::Receive;
 * these use the stream's callbacks when they are set and the socket otherwise. A failed read or
 * write closes the connection and frees the state, so the next exchange needs connect() again.
 */
#include "tls_client.h"

#include <zerv/regular_file.h>
#include <zerv/wait_time.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Personalization of each connection's random generator (11 bytes).
const unsigned char kPersonalization[] = "zerv-client";
static_assert(sizeof(kPersonalization) - 1 == 11, "personalization is 11 bytes");

// Results meaning the operation has not finished yet and the same call must be repeated; read()
// and write() loop on exactly these.
bool CallAgain(int result)
{
    return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE ||
           result == MBEDTLS_ERR_SSL_ASYNC_IN_PROGRESS || result == MBEDTLS_ERR_SSL_CRYPTO_IN_PROGRESS;
}

// Blocking send that reports a peer that went away as an error instead of
// raising SIGPIPE in the host process.
int SendNoSignal(void* context, const unsigned char* data, size_t length)
{
    int fd = static_cast<mbedtls_net_context*>(context)->fd;
    // A context without an open socket is refused before any system call is made.
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<int>(sent);
    // An interrupted send is reported as "want write", so the caller repeats it instead of failing
    // the connection.
    if (errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    // Only a peer that went away maps to a reset; every other errno becomes a generic send
    // failure.
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

using Clock = std::chrono::steady_clock;

// A TCP connection to host:port that is made within the deadline; the
// socket is blocking again afterwards and sends small records at once (the
// handshake's last messages would otherwise wait for a delayed acknowledgement).
// `why` is set to the errno of the last refused attempt.
int ConnectBefore(mbedtls_net_context& socket, const char* host, const char* port, Clock::time_point deadline, int& why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0)
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;
    // Addresses are tried in getaddrinfo's order and the first one that connects wins, so a
    // failure code is kept only when every address fails.
    int result = MBEDTLS_ERR_NET_CONNECT_FAILED;
    for (addrinfo* a = list; a; a = a->ai_next) {
        // The socket is non-blocking so that the connect below cannot outlast the deadline; poll
        // bounds the wait instead.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!connected)
            why = errno;
        // A pending connect ends when the socket turns writable, and SO_ERROR then tells success
        // from refusal. For example, with 3 s left and no answer, poll returns 0 after 3 s and the
        // attempt fails.
        if (!connected && errno == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            connected = ::poll(&waiting, 1, zerv::MillisecondsUntil(deadline)) == 1 &&
                        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
            if (error != 0)
                why = error;
            // Once the deadline has passed, the loop stops trying further addresses, since none of
            // them would have any time left.
            if (!connected && zerv::MillisecondsUntil(deadline) == 0)
                result = MBEDTLS_ERR_SSL_TIMEOUT;
        }
        if (connected) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // The socket is made blocking again because Send relies on a plain blocking send;
            // receives are bounded by mbedtls_net_recv_timeout instead.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            socket.fd = fd;
            result = 0;
            break;
        }
        ::close(fd);
        if (result == MBEDTLS_ERR_SSL_TIMEOUT)
            break;
    }
    freeaddrinfo(list);
    return result;
}

}  // namespace

// All mbed TLS contexts of one connection. The constructor initializes each of them and the
// destructor frees them in reverse order, so a State can be deleted at any step of connect().
struct CTLSClient::State {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config config;
    mbedtls_x509_crt caChain;
    mbedtls_net_context socket;
    mbedtls_ssl_context ssl;
    CTLSClient::Stream stream;  // used in place of the socket when it has callbacks
    // Every wait for the peer within one connect or one read ends by this time.
    Clock::time_point deadline;

    // Receives with what is left until the deadline, so that a peer that
    // sends a byte now and then cannot stretch one read past it.
    static int Receive(void* context, unsigned char* data, size_t length, uint32_t)
    {
        auto* state = static_cast<State*>(context);
        // mbed TLS passes its own timeout as the last argument, but it is ignored here. If the
        // deadline is 4000 ms away and 3990 ms have gone, the receive gets 10 ms; if none are
        // left, it returns a timeout without waiting.
        int left = zerv::MillisecondsUntil(state->deadline);
        if (left == 0)
            return MBEDTLS_ERR_SSL_TIMEOUT;
        if (state->stream.recv)
            return state->stream.recv(state->stream.context, data, length, static_cast<uint32_t>(left));
        return mbedtls_net_recv_timeout(&state->socket, data, length, static_cast<uint32_t>(left));
    }
    static int Send(void* context, const unsigned char* data, size_t length)
    {
        auto* state = static_cast<State*>(context);
        if (state->stream.send)
            return state->stream.send(state->stream.context, data, length);
        return SendNoSignal(&state->socket, data, length);
    }

    State()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ssl_config_init(&config);
        mbedtls_x509_crt_init(&caChain);
        mbedtls_net_init(&socket);
        mbedtls_ssl_init(&ssl);
    }
    ~State()
    {
        mbedtls_ssl_free(&ssl);
        mbedtls_net_free(&socket);
        mbedtls_x509_crt_free(&caChain);
        mbedtls_ssl_config_free(&config);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

CTLSClient::CTLSClient(const std::string& host, int port, const std::string& caBundle, ostra::ILogTarget* log)
    : m_host(host), m_caBundle(caBundle), m_port(port), m_log(ostra::OrSilent(log))
{
}

// Sends the close notification before the contexts are freed, as close() does.
CTLSClient::~CTLSClient()
{
    if (m_state) {
        mbedtls_ssl_close_notify(&m_state->ssl);
        freeState();
    }
}

void CTLSClient::freeState()
{
    delete m_state;
    m_state = nullptr;
}

namespace {

std::string ErrorText(int error)
{
    char text[100];
    mbedtls_strerror(error, text, sizeof(text));
    return text;
}

}  // namespace

void CTLSClient::logLastError(int error)
{
    char text[100];
    mbedtls_strerror(error, text, sizeof(text));
    m_log->logf(ostra::LOG_ERROR, "Last error was: %d - %s", error, text);
}

bool CTLSClient::connect(int timeoutMs)
{
    m_readTimeout = timeoutMs;
    // Any earlier connection is dropped first. The new state becomes m_state only once every check
    // below has passed, so after a failure m_state stays null.
    freeState();
    State* s = new State();
    // Every failure below frees the state and reports false.
    auto fail = [&](bool withLastError, int error) {
        if (withLastError)
            logLastError(error);
        delete s;
        return false;
    };

    // Seeds the generator from the entropy source; both live in s, so they are freed with it.
    int ret = mbedtls_ctr_drbg_seed(&s->drbg, mbedtls_entropy_func, &s->entropy, kPersonalization,
                                    sizeof(kPersonalization) - 1);
    if (ret != 0) {
        m_log->logf(ostra::LOG_ERROR, "drbg returned %d", ret);
        return fail(false, ret);
    }

    // The bundle is read here, by the rule for files someone named, and mbed
    // TLS parses the bytes: a FIFO, a folder or a huge file named as the
    // bundle is refused at once instead of holding the caller or its memory.
    std::vector<unsigned char> bundle;
    std::string refused;
    zerv::ReadResult loaded = zerv::ReadRegularFile(m_caBundle, zerv::kMaxCaBundleSize, bundle, refused);
    if (loaded == zerv::ReadResult::kMissing) {
        ostra::ReportOnce("cannot read the CA bundle " + m_caBundle + ": " + strerror(ENOENT));
        m_log->logf(ostra::LOG_ERROR, "Failed to open ca cert file %s.", m_caBundle.c_str());
        return fail(true, MBEDTLS_ERR_PK_FILE_IO_ERROR);
    }
    if (loaded == zerv::ReadResult::kRefused) {
        ostra::ReportOnce("the CA bundle is refused: " + refused);
        m_log->logf(ostra::LOG_ERROR, "Failed to open ca cert file %s.", m_caBundle.c_str());
        // mbed TLS never saw the file: the reason takes the place of its error.
        m_log->log(ostra::LOG_ERROR, "The CA bundle is refused: " + refused);
        return fail(false, 0);
    }
    bundle.push_back(0);  // PEM is parsed only from a NUL-terminated text
    ret = mbedtls_x509_crt_parse(&s->caChain, bundle.data(), bundle.size());
    // A positive result counts certificates that failed to parse while others loaded, so only a
    // negative result rejects the bundle.
    if (ret < 0) {
        ostra::ReportOnce("the CA bundle " + m_caBundle + " holds no usable certificate: " + ErrorText(ret));
        m_log->logf(ostra::LOG_ERROR, "CA file parse returned -0x%x", static_cast<unsigned>(-ret));
        return fail(true, ret);
    }

    m_log->logf(ostra::LOG_INFO, "Connecting to %s:%d...", m_host.c_str(), m_port);
    std::string port = std::to_string(m_port);
    int why = 0;
    // One deadline covers the TCP connect and the whole handshake, because Receive checks it on
    // every wait.
    s->deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // The state takes its own copy of the stream callbacks, which Send, Receive and unreadData use
    // for this connection.
    s->stream = m_stream;
    // A stream with an open callback replaces the TCP connect. `why` then stays 0, and the report
    // below falls back to mbed TLS's error text.
    if (s->stream.open)
        ret = s->stream.open(s->stream.context) ? 0 : MBEDTLS_ERR_NET_CONNECT_FAILED;
    else
        ret = ConnectBefore(s->socket, m_host.c_str(), port.c_str(), s->deadline, why);
    if (ret != 0) {
        std::string daemon = m_host + ":" + port;
        if (ret == MBEDTLS_ERR_NET_UNKNOWN_HOST)
            ostra::ReportOnce("cannot find the daemon's address " + m_host);
        else if (ret == MBEDTLS_ERR_SSL_TIMEOUT)
            ostra::ReportOnce("no answer from the daemon at " + daemon);
        else
            ostra::ReportOnce("cannot connect to the daemon at " + daemon + ": " +
                              (why ? strerror(why) : ErrorText(ret).c_str()));
        m_log->logf(ostra::LOG_ERROR, "connect returned %d", ret);
        return fail(true, ret);
    }

    ret = mbedtls_ssl_config_defaults(&s->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        m_log->logf(ostra::LOG_ERROR, "config defaults returned %d", ret);
        return fail(true, ret);
    }
    mbedtls_ssl_conf_read_timeout(&s->config, static_cast<uint32_t>(timeoutMs));
    // Nothing older than TLS 1.2: a daemon (or someone in between) offering
    // only an older version is refused in the handshake.
    mbedtls_ssl_conf_min_version(&s->config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_cert_profile(&s->config, &mbedtls_x509_crt_profile_default);
    // The handshake completes either way; the result is examined below.
    mbedtls_ssl_conf_authmode(&s->config, MBEDTLS_SSL_VERIFY_OPTIONAL);
    mbedtls_ssl_conf_ca_chain(&s->config, &s->caChain, nullptr);
    mbedtls_ssl_conf_rng(&s->config, mbedtls_ctr_drbg_random, &s->drbg);

    ret = mbedtls_ssl_setup(&s->ssl, &s->config);
    if (ret != 0) {
        m_log->logf(ostra::LOG_ERROR, "ssl setup returned %d", ret);
        return fail(true, ret);
    }
    // The host name is sent in the handshake and is the name the daemon's certificate is checked
    // against.
    ret = mbedtls_ssl_set_hostname(&s->ssl, m_host.c_str());
    if (ret != 0) {
        m_log->logf(ostra::LOG_ERROR, "set_hostname returned %d", ret);
        return fail(true, ret);
    }

    // No plain receive callback is given, so every read goes through Receive and its deadline.
    mbedtls_ssl_set_bio(&s->ssl, s, State::Send, nullptr, State::Receive);
    // The loop repeats only on want-read and want-write. When the deadline passes, Receive's
    // timeout is any other error and ends the handshake.
    while ((ret = mbedtls_ssl_handshake(&s->ssl)) != 0) {
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            ostra::ReportOnce("TLS handshake with the daemon at " + m_host + ":" + port + " failed: " + ErrorText(ret));
            m_log->logf(ostra::LOG_ERROR, "ssl handshake returned -0x%x", static_cast<unsigned>(-ret));
            return fail(true, ret);
        }
    }

    // Verification was optional during the handshake, so an untrusted, expired or misnamed
    // certificate is refused here, and the connection is never stored.
    uint32_t flags = mbedtls_ssl_get_verify_result(&s->ssl);
    if (flags != 0) {
        char text[512];
        mbedtls_x509_crt_verify_info(text, sizeof(text), "", flags);
        std::string reasons(text);  // one line per reason
        // Trailing newlines are dropped and the inner ones become "; ", so "a\nb\n" is reported as
        // "a; b" on one line.
        while (!reasons.empty() && reasons.back() == '\n')
            reasons.pop_back();
        for (size_t at; (at = reasons.find('\n')) != std::string::npos;)
            reasons.replace(at, 1, "; ");
        ostra::ReportOnce("the daemon at " + m_host + ":" + port + " was refused: " + reasons);
        m_log->logf(ostra::LOG_ERROR, "Certificate verification failed: %s", text);
        return fail(false, 0);
    }

    m_state = s;
    return true;
}

// A connected client applies the new value to its configuration at once; read() also takes
// m_readTimeout for each read's deadline.
void CTLSClient::setReadTimeout(int timeoutMs)
{
    m_readTimeout = timeoutMs;
    if (m_state)
        mbedtls_ssl_conf_read_timeout(&m_state->config, static_cast<uint32_t>(timeoutMs));
}

size_t CTLSClient::pendingBytes() const { return m_state ? mbedtls_ssl_get_bytes_avail(&m_state->ssl) : 0; }

// True when decrypted bytes are waiting, a received record is not yet processed, or the stream or
// socket has input ready now. A peer that closed its side also makes the socket readable.
bool CTLSClient::unreadData() const
{
    if (!m_state)
        return false;
    if (mbedtls_ssl_get_bytes_avail(&m_state->ssl) != 0 || mbedtls_ssl_check_pending(&m_state->ssl))
        return true;
    if (m_state->stream.readable)
        return m_state->stream.readable(m_state->stream.context);
    pollfd waiting{m_state->socket.fd, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
}

bool CTLSClient::read(uint8_t* buffer, uint32_t* length)
{
    if (!m_state) {
        m_log->log(ostra::LOG_ERROR, "tls port not open, read failed.");
        return false;
    }
    // A zero-length read succeeds without touching the connection.
    if (*length == 0)
        return true;
    int ret;
    // Each read gets its own deadline, so the total time a slowly trickling peer can take is
    // bounded by the read timeout.
    m_state->deadline = Clock::now() + std::chrono::milliseconds(std::max<int>(m_readTimeout, 0));
    do {
        ret = mbedtls_ssl_read(&m_state->ssl, buffer, *length);
    } while (CallAgain(ret));
    // A result of 0 or below, after the repeatable results, ends the connection; the caller sees
    // false and must reconnect.
    if (ret <= 0) {
        m_log->logf(ostra::LOG_ERROR, "tls read failed: %d", ret);
        close();
        return false;
    }
    *length = static_cast<uint32_t>(ret);
    return true;
}

bool CTLSClient::write(const uint8_t* data, uint32_t length)
{
    if (!m_state) {
        m_log->log(ostra::LOG_ERROR, "tls port not open, write failed.");
        return false;
    }
    uint32_t sent = 0;
    // mbed TLS may take fewer bytes than offered in one call, so the loop advances by what each
    // call accepted until all of it is sent.
    while (sent < length) {
        int ret = mbedtls_ssl_write(&m_state->ssl, data + sent, length - sent);
        if (CallAgain(ret))
            continue;
        if (ret < 0) {
            m_log->logf(ostra::LOG_ERROR, "tls write failed: %d", ret);
            close();
            return false;
        }
        sent += static_cast<uint32_t>(ret);
    }
    return true;
}

// Does nothing when not connected; otherwise it notifies the peer, then frees the state, which
// makes isConnected-style checks see no connection.
void CTLSClient::close()
{
    if (!m_state)
        return;
    m_log->log(ostra::LOG_TRACE, "closing tls connection.");
    mbedtls_ssl_close_notify(&m_state->ssl);
    freeState();
}
