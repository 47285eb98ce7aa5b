#include "tcp_transport.h"

#include "exceptions.h"
#include "logtarget.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ostra {

TCPTransport::TCPTransport(const std::string& address, int port, const std::string& caBundle, ILogTarget* log)
    : m_port(port), m_address(address), m_caBundle(caBundle), m_client(address, port, caBundle, log), m_log(log)
{
}

TCPTransport::~TCPTransport() { close(); }

void TCPTransport::open()
{
    close();
    if (!m_client.connect(m_timeout))
        throw IOException("connection failed");
}

bool TCPTransport::isOpen() { return m_client.isConnected(); }

void TCPTransport::close() { m_client.close(); }

void TCPTransport::setTimeout(int milliseconds)
{
    m_timeout = milliseconds;
    m_client.setReadTimeout(milliseconds);
}

int TCPTransport::getTimeout() { return m_timeout; }

int TCPTransport::read(uint8_t* buffer, uint32_t length)
{
    uint32_t got = length;
    if (!m_client.read(buffer, &got))
        return 0;
    // One record is one answer. An answer longer than the buffer is here
    // whole (a record is received whole): its rest is read and dropped, and
    // the call fails without the link.
    bool tooLong = m_client.pendingBytes() != 0;
    if (tooLong) {
        if (m_log)
            m_log->log(LOG_ERROR, "tls response longer than the message buffer");
        uint8_t rest[512];
        while (m_client.pendingBytes() != 0) {
            uint32_t count = static_cast<uint32_t>(std::min(sizeof rest, m_client.pendingBytes()));
            if (!m_client.read(rest, &count))
                return 0;
        }
    }
    if (m_client.unreadData()) {
        // An answer split over records would leave its rest to be taken for
        // the next call's answer: drop the connection instead.
        if (m_log)
            m_log->log(LOG_ERROR, "tls response followed by more data");
        m_client.close();
        return 0;
    }
    return tooLong ? 0 : static_cast<int>(got);
}

int TCPTransport::write(const uint8_t* data, uint32_t length)
{
    if (length > tls_frame::kMaxMessage)
        return 0;
    if (m_client.unreadData()) {
        // Something arrived that no request asked for (the rest of a split or
        // late answer, or the daemon's close): this stream is out of step with
        // its requests, so the request goes out on a new connection.
        if (m_log)
            m_log->log(LOG_INFO, "tls connection holds unread data; reconnecting");
        open();
    }
    std::vector<uint8_t> frame(kHeaderSize + length);
    frame[0] = static_cast<uint8_t>(length);
    frame[1] = static_cast<uint8_t>(length >> 8);
    frame[2] = static_cast<uint8_t>(length >> 16);
    frame[3] = static_cast<uint8_t>(length >> 24);
    frame[4] = 0;
    if (length)
        std::memcpy(frame.data() + kHeaderSize, data, length);
    return m_client.write(frame.data(), static_cast<uint32_t>(frame.size())) ? static_cast<int>(length) : 0;
}

int TCPTransport::write(const std::string& data)
{
    return write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
}

const char* TCPTransport::name() { return "TCP"; }

void TCPTransport::answerRejected()
{
    if (m_log && m_client.isConnected())
        m_log->log(LOG_INFO, "tls answer rejected; dropping the connection");
    m_client.close();
}

}  // namespace ostra
