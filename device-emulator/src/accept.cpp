// What every front does before its own protocol: a listening socket, and the
// one loop that accepts its connections.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "fronts.h"

namespace emu {

int ListenUnix(const std::string& path, std::string& error)
{
    // sun_path needs room for a terminating NUL, so a path of sizeof(sun_path) characters or more
    // is refused; addr is zeroed, so the copy below stays terminated.
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) {
        error = "socket path too long: " + path;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    ::unlink(path.c_str());
    // A leftover file at the path is unlinked first so bind does not fail on an old socket; on
    // bind or listen failure fd is closed and the errno text returned.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
        error = "cannot listen on " + path + ": " + strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

void AcceptConnections(int listener, std::function<void(int)> serve)
{
    // The accept loop runs on a detached thread and each connection gets its own detached thread
    // calling serve with the new fd; EINTR and ECONNABORTED retry, while any other accept error
    // ends the loop for good.
    std::thread([listener, serve] {
        for (;;) {
            int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            std::thread(serve, c).detach();
        }
    }).detach();
}

}  // namespace emu
