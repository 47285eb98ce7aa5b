#pragma once
// A tiny HTTP CONNECT proxy on 127.0.0.1 for the tests: it tunnels each
// connection to the address asked for and records the CONNECT lines.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorutil_test {

class ConnectProxy {
public:
    ConnectProxy();   // listens on a free port
    ~ConnectProxy();  // stops and joins every tunnel
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return m_port; }
    std::vector<std::string> ConnectLines() const;

private:
    void Accept();
    void Tunnel(int client);

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_tunnels;
    std::vector<std::string> m_lines;
};

}  // namespace qorutil_test
