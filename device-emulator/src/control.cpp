// Control socket: one command line in, one reply line out, per connection
// (several lines may follow each other on one connection).
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "device.h"
#include "faults.h"
#include "fronts.h"
#include "trace.h"

namespace emu {

namespace {

// Turns one command line into one reply line that starts with ok or error; stop is called only for
// shutdown.
std::string Command(const Context& ctx, const std::string& line, const std::function<void()>& stop)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "ping")
        return "ok pong";
    if (word == "button") {
        std::string state;
        in >> state;
        if (state == "pressed" || state == "released") {
            ctx.device->SetButton(state == "pressed");
            ctx.trace->Note("control: button " + state);
        } else if (!state.empty()) {
            return "error button takes pressed or released";
        }
        return std::string("ok button ") + (ctx.device->Button() ? "pressed" : "released");
    }
    if (word == "fault") {
        std::string kind;
        in >> kind;
        // fault with no argument only reports the current fault setting.
        if (kind.empty())
            return "ok fault " + ctx.faults->Describe();
        int delay = 0, count = 1;
        FaultKind k;
        // fault on FUNCTION N KIND [MS] [COUNT]: armed until the Nth request
        // with that function code.
        int function = -1, nth = 0;
        // Example: "fault on 5 3 delay 200 2" reads function 5, request 3, then kind delay, 200 ms
        // and count 2, and arms a trigger; "fault delay 200" has no function and goes to Set with
        // count 1.
        if (kind == "on") {
            if (!(in >> function >> nth) || function < 0 || nth < 1)
                return "error fault on takes a function code and a request number";
            in >> kind;
        }
        // stop and logout are accepted only after "on", where function is set.
        if (kind == "none")
            k = FaultKind::None;
        else if (kind == "noanswer")
            k = FaultKind::NoAnswer;
        else if (kind == "delay")
            k = FaultKind::Delay;
        else if (kind == "truncate")
            k = FaultKind::Truncate;
        else if (kind == "garbage")
            k = FaultKind::Garbage;
        else if (kind == "close")
            k = FaultKind::Close;
        else if (kind == "split")
            k = FaultKind::Split;
        else if (kind == "drop")
            k = FaultKind::Drop;
        else if (kind == "long")
            k = FaultKind::Long;
        else if (kind == "stop" && function >= 0)
            k = FaultKind::Stop;
        else if (kind == "logout" && function >= 0)
            k = FaultKind::Logout;
        else
            return "error unknown fault " + kind;
        if (k == FaultKind::Delay && !(in >> delay))
            return "error fault delay takes milliseconds";
        // A missing or unreadable count falls back to 1.
        if (!(in >> count))
            count = 1;
        // "none" always goes to Set with count 0, even after "on".
        if (function >= 0 && k != FaultKind::None)
            ctx.faults->SetTrigger(function, nth, k, count, delay);
        else
            ctx.faults->Set(k, k == FaultKind::None ? 0 : count, delay);
        ctx.trace->Note("control: fault " + ctx.faults->Describe());
        return "ok fault " + ctx.faults->Describe();
    }
    if (word == "sessions") {
        std::string what;
        in >> what;
        if (what != "close")
            return "error sessions takes close";
        // Closing sessions is done by power-cycling the device.
        ctx.device->PowerCycle();
        ctx.trace->Note("control: sessions closed");
        return "ok sessions closed";
    }
    if (word == "status") {
        const Identity& id = ctx.device->identity();
        return "ok serial=" + id.serial + " product=" + id.product +
               " button=" + (ctx.device->Button() ? "pressed" : "released") + " fault=" + ctx.faults->Describe();
    }
    if (word == "shutdown") {
        stop();
        return "ok shutdown";
    }
    return "error unknown command";
}

void ServeControl(const Context& ctx, int fd, std::function<void()> stop)
{
    // Bytes are buffered until a newline: several commands in one recv are answered in turn, a
    // partial line waits for more data, and a trailing CR is dropped so CRLF input works.
    std::string buffer;
    char tmp[512];
    bool quit = false;
    while (!quit) {
        ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
        if (n <= 0)
            break;
        buffer.append(tmp, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // shutdown only sets quit here; the real stop runs after the socket is closed, so the
            // reply is sent first and any lines already buffered are still answered.
            std::string reply = Command(ctx, line, [&] { quit = true; }) + "\n";
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    ::close(fd);
    if (quit)
        stop();
}

}  // namespace

// Fails with error set only when the socket cannot be set up; connections are then served on
// background threads and the call returns at once.
bool StartControl(const Context& ctx, const std::string& socketPath, std::function<void()> stop, std::string& error)
{
    int fd = ListenUnix(socketPath, error);
    if (fd < 0)
        return false;
    AcceptConnections(fd, [ctx, stop](int c) { ServeControl(ctx, c, stop); });
    return true;
}

}  // namespace emu
