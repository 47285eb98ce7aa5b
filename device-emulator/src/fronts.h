// The emulator's fronts: TLS network daemon, HID socket for the shim, control socket.
#pragma once
#include <functional>
#include <string>

namespace emu {

class Device;
class Faults;
class Trace;

struct Context {
    Device* device;
    Faults* faults;
    Trace* trace;
};

// The TLS front's CA and server certificate in pkiDir (DIR/ca.pem, ca-key.pem,
// server.pem, server-key.pem), made when missing; several emulators may share
// the folder.
bool EnsurePki(const std::string& pkiDir, std::string& error);

// TLS daemon on host:port (port 0: any free port); returns the port or -1.
int StartTlsFront(const Context& ctx, const std::string& host, int port, const std::string& pkiDir, std::string& error);

// HID front on a Unix socket; framing "plain" or "channel".
bool StartHidFront(const Context& ctx, const std::string& socketPath, bool channel, std::string& error);

// Control socket: line commands (README), replies "ok ..." or "error ...".
// `stop` is called for the "shutdown" command.
bool StartControl(const Context& ctx, const std::string& socketPath, std::function<void()> stop, std::string& error);

// A listening Unix stream socket at path (an old socket file is replaced).
int ListenUnix(const std::string& path, std::string& error);

// Accepts connections on `listener` on a thread of its own and runs
// `serve(connection)` for each on a new thread; `serve` owns the connection
// and closes it. The loop goes on past an interrupted call or a connection
// aborted before it was taken, and ends at any other failure of accept; the
// listening socket stays open to the end of the process.
void AcceptConnections(int listener, std::function<void(int)> serve);

}  // namespace emu
