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
    // The byte stream under TLS. Without one the client makes a TCP
    // connection to host:port; a stream given here takes its place (an
    // in-memory daemon). open starts a new connection, recv waits at most
    // timeoutMs, readable tells whether anything arrived unread.
    struct Stream {
        void* context = nullptr;
        bool (*open)(void* context) = nullptr;
        int (*send)(void* context, const unsigned char* data, size_t length) = nullptr;
        int (*recv)(void* context, unsigned char* data, size_t length, uint32_t timeoutMs) = nullptr;
        bool (*readable)(void* context) = nullptr;
    };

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
    // Connections made from now on use this stream.
    void setStream(const Stream& stream) { m_stream = stream; }

private:
    struct State;
    void freeState();
    void logLastError(int error);

    std::string m_host;
    std::string m_caBundle;
    int32_t m_port;
    State* m_state = nullptr;
    Stream m_stream;        // no callbacks: TCP
    int m_readTimeout = 0;  // milliseconds one read may take
    ostra::ILogTarget* m_log;
};
