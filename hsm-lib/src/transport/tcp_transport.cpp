#include "tcp_transport.h"

#include "exceptions.h"
#include "logtarget.h"

#include <cstring>
#include <vector>

namespace ostra {

TCPTransport::TCPTransport(const std::string& address, int port, const std::string& caBundle, ILogTarget* log)
    : m_port(port), m_address(address), m_caBundle(caBundle), m_client(address, port, caBundle, log), m_log(log)
{
}

TCPTransport::~TCPTransport()
{
    close();
}

void TCPTransport::open()
{
    close();
    if (!m_client.connect(m_timeout))
        throw IOException("connection failed");
}

bool TCPTransport::isOpen()
{
    return m_client.isConnected();
}

void TCPTransport::close()
{
    m_client.close();
}

void TCPTransport::setTimeout(int milliseconds, int)
{
    m_timeout = milliseconds;
    m_client.setReadTimeout(milliseconds);
}

int TCPTransport::getTimeout()
{
    return m_timeout;
}

int TCPTransport::read(uint8_t* buffer, uint32_t length)
{
    uint32_t got = length;
    if (!m_client.read(buffer, &got))
        return 0;
    if (m_client.pendingBytes() != 0) {
        // One record is one answer. A longer one would leave its tail to be
        // taken for the next call's answer: drop the connection instead.
        if (m_log)
            m_log->log(LOG_ERROR, "tls response longer than the message buffer");
        m_client.close();
        return 0;
    }
    return static_cast<int>(got);
}

int TCPTransport::write(const uint8_t* data, uint32_t length)
{
    if (length > kMaxFrame - kHeaderSize)
        return 0;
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

const char* TCPTransport::name()
{
    return "TCP";
}

} // namespace ostra
