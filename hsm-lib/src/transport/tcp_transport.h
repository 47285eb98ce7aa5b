#pragma once
// Network transport: one device behind a daemon, reached over TLS. A request
// goes out as one frame (zerv/link_framing.h); one TLS read is one response.

#include "tls_client.h"
#include "transport.h"
#include "zerv/link_framing.h"

#include <cstdint>
#include <string>

namespace ostra {

class ILogTarget;

class TCPTransport : public CTransport {
public:
    static constexpr uint32_t kMaxFrame = tls_frame::kMaxFrame;
    static constexpr uint32_t kHeaderSize = tls_frame::kHeaderSize;

    TCPTransport(const std::string& address, int port, const std::string& caBundle, ILogTarget* log);
    ~TCPTransport() override;

    void open() override;
    bool isOpen() override;
    void close() override;
    void setTimeout(int milliseconds) override;
    int getTimeout() override;
    int read(uint8_t* buffer, uint32_t length) override;
    int write(const uint8_t* data, uint32_t length) override;
    int write(const std::string& data) override;
    const char* name() override;
    void answerRejected() override;

    // The connection's TLS client (to give it another stream).
    CTLSClient& client() { return m_client; }

private:
    // The port is also held by the client; kept here for inspection.
    int32_t m_timeout = 10000;
    [[maybe_unused]] int32_t m_port;
    std::string m_address;
    std::string m_caBundle;
    CTLSClient m_client;
    ILogTarget* m_log;
};

}  // namespace ostra
