#include "tls_client.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace {

// Personalization of each connection's random generator (11 bytes).
const unsigned char kPersonalization[] = "zerv-client";
static_assert(sizeof(kPersonalization) - 1 == 11, "personalization is 11 bytes");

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
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<int>(sent);
    if (errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

} // namespace

struct CTLSClient::State {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config config;
    mbedtls_x509_crt caChain;
    mbedtls_net_context socket;
    mbedtls_ssl_context ssl;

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
    : m_host(host), m_caBundle(caBundle), m_port(port), m_log(log)
{
}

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

void CTLSClient::logLastError(int error)
{
    char text[100];
    mbedtls_strerror(error, text, sizeof(text));
    m_log->logf(ostra::LOG_ERROR, "Last error was: %d - %s", error, text);
}

bool CTLSClient::connect(int timeoutMs)
{
    freeState();
    State* s = new State();
    // Every failure below frees the state and reports false.
    auto fail = [&](bool withLastError, int error) {
        if (withLastError)
            logLastError(error);
        delete s;
        return false;
    };

    int ret = mbedtls_ctr_drbg_seed(&s->drbg, mbedtls_entropy_func, &s->entropy, kPersonalization,
                                    sizeof(kPersonalization) - 1);
    if (ret != 0) {
        m_log->logf(ostra::LOG_ERROR, "drbg returned %d", ret);
        return fail(false, ret);
    }

    ret = mbedtls_x509_crt_parse_file(&s->caChain, m_caBundle.c_str());
    if (ret == MBEDTLS_ERR_PK_FILE_IO_ERROR) {
        m_log->logf(ostra::LOG_ERROR, "Failed to open ca cert file %s.", m_caBundle.c_str());
        return fail(true, ret);
    }
    if (ret < 0) {
        m_log->logf(ostra::LOG_ERROR, "CA file parse returned -0x%x", static_cast<unsigned>(-ret));
        return fail(true, ret);
    }

    m_log->logf(ostra::LOG_INFO, "Connecting to %s:%d...", m_host.c_str(), m_port);
    std::string port = std::to_string(m_port);
    ret = mbedtls_net_connect(&s->socket, m_host.c_str(), port.c_str(), MBEDTLS_NET_PROTO_TCP);
    if (ret != 0) {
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
    ret = mbedtls_ssl_set_hostname(&s->ssl, m_host.c_str());
    if (ret != 0) {
        m_log->logf(ostra::LOG_ERROR, "set_hostname returned %d", ret);
        return fail(true, ret);
    }

    mbedtls_ssl_set_bio(&s->ssl, &s->socket, SendNoSignal, nullptr, mbedtls_net_recv_timeout);
    while ((ret = mbedtls_ssl_handshake(&s->ssl)) != 0) {
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            m_log->logf(ostra::LOG_ERROR, "ssl handshake returned -0x%x", static_cast<unsigned>(-ret));
            return fail(true, ret);
        }
    }

    uint32_t flags = mbedtls_ssl_get_verify_result(&s->ssl);
    if (flags != 0) {
        char text[512];
        mbedtls_x509_crt_verify_info(text, sizeof(text), "", flags);
        m_log->logf(ostra::LOG_ERROR, "Certificate verification failed: %s", text);
        return fail(false, 0);
    }

    m_state = s;
    return true;
}

void CTLSClient::setReadTimeout(int timeoutMs)
{
    if (m_state)
        mbedtls_ssl_conf_read_timeout(&m_state->config, static_cast<uint32_t>(timeoutMs));
}

size_t CTLSClient::pendingBytes() const
{
    return m_state ? mbedtls_ssl_get_bytes_avail(&m_state->ssl) : 0;
}

bool CTLSClient::read(uint8_t* buffer, uint32_t* length)
{
    if (!m_state) {
        m_log->log(ostra::LOG_ERROR, "tls port not open, read failed.");
        return false;
    }
    if (*length == 0)
        return true;
    int ret;
    do {
        ret = mbedtls_ssl_read(&m_state->ssl, buffer, *length);
    } while (CallAgain(ret));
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

void CTLSClient::close()
{
    if (!m_state)
        return;
    m_log->log(ostra::LOG_TRACE, "closing tls connection.");
    mbedtls_ssl_close_notify(&m_state->ssl);
    freeState();
}
