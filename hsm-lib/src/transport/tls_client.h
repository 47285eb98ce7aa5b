#pragma once
// A small TLS client on mbed TLS: connects to host:port, verifies the peer's
// certificate against a CA bundle file and the host name, and moves bytes.
// Shared by the provider's network transport and the management program's
// connection test; it depends only on the log interface and mbed TLS.

#include "logtarget.h"

#include <cstdint>
#include <string>

class CTLSClient {
public:
    CTLSClient(const std::string& host, int port, const std::string& caBundle, ostra::ILogTarget* log);
    ~CTLSClient();
    CTLSClient(const CTLSClient&) = delete;
    CTLSClient& operator=(const CTLSClient&) = delete;

    // Every wait for the peer, the handshake included, lasts at most timeoutMs.
    bool connect(int timeoutMs);
    // One TLS read; on success *length holds the bytes read.
    bool read(uint8_t* buffer, uint32_t* length);
    bool write(const uint8_t* data, uint32_t length);
    void close();

    bool isConnected() const { return m_state != nullptr; }
    // Changes the read timeout of the connection in use.
    void setReadTimeout(int timeoutMs);
    // Bytes of the last TLS record that a read left unread (0 when not connected).
    size_t pendingBytes() const;
    // Anything received and not read: bytes of the last record, or data
    // waiting on the socket (a record, an alert, or the peer's close).
    bool unreadData() const;

private:
    struct State;
    void freeState();
    void logLastError(int error);

    std::string m_host;
    std::string m_caBundle;
    int32_t m_port;
    State* m_state = nullptr;
    int m_readTimeout = 0;  // milliseconds one read may take
    ostra::ILogTarget* m_log;
};
