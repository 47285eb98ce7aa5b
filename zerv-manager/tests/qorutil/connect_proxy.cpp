/*
 * Runs a loopback HTTP CONNECT proxy for tests. The constructor binds an ephemeral port and starts
 * the acceptor thread, which gives each client its own tunnel thread. The tunnel threads and the
 * recorded request lines are both guarded by the mutex. Each tunnel records the first request
 * line, connects to the named host and port, answers 200 or 502, then relays bytes both ways. The
 * destructor stops everything and joins every thread.
 */
#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qorutil_test {

ConnectProxy::ConnectProxy()
{
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the value-initialised address, so the kernel picks a free one;
    // getsockname below reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listen, 8) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("proxy cannot listen");
    m_port = ntohs(addr.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
}

ConnectProxy::~ConnectProxy()
{
    // The flag is set before the shutdown so the acceptor sees it once accept fails, and running
    // tunnels see it within one 100 ms poll.
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listen);
    std::vector<std::thread> tunnels;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tunnel threads are joined outside the lock because they take m_mutex to record their
        // line; the acceptor is already joined, so no thread can be added meanwhile.
        tunnels.swap(m_tunnels);
    }
    for (auto& t : tunnels)
        t.join();
}

std::vector<std::string> ConnectProxy::ConnectLines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

void ConnectProxy::Accept()
{
    while (!m_stop) {
        int client = ::accept(m_listen, nullptr, nullptr);
        if (client < 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tunnels.emplace_back([this, client] { Tunnel(client); });
    }
}

void ConnectProxy::Tunnel(int client)
{
    // The request head, up to the blank line.
    std::string head;
    char c;
    // Reading one byte at a time consumes nothing past the blank line, so bytes the client sends
    // next stay for the relay; the head is capped at 8192 bytes.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && ::read(client, &c, 1) == 1)
        head.push_back(c);
    std::string line = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    }
    int upstream = -1;
    // "CONNECT host:port HTTP/1.1"
    if (line.rfind("CONNECT ", 0) == 0) {
        std::string target = line.substr(8, line.find(' ', 8) - 8);
        size_t colon = target.rfind(':');
        addrinfo hints{}, *found = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        if (colon != std::string::npos &&
            ::getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints, &found) == 0) {
            for (addrinfo* a = found; a && upstream < 0; a = a->ai_next) {
                upstream = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
                if (upstream >= 0 && ::connect(upstream, a->ai_addr, a->ai_addrlen) != 0) {
                    ::close(upstream);
                    upstream = -1;
                }
            }
            ::freeaddrinfo(found);
        }
    }
    const char* answer =
        upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    if (::write(client, answer, std::char_traits<char>::length(answer)) > 0 && upstream >= 0) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        char buffer[16384];
        while (!m_stop) {
            if (::poll(fds, 2, 100) < 0)
                break;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
                // A read of zero or less, or a short write to the other socket (fds[1 - i]), ends
                // the tunnel.
                closed = n <= 0 || ::write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n;
            }
            if (closed)
                break;
        }
    }
    if (upstream >= 0)
        ::close(upstream);
    ::close(client);
}

}  // namespace qorutil_test
