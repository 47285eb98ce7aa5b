// zerv-device-emulator: one emulated Zerv device per process.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "crypto.h"
#include "device.h"
#include "faults.h"
#include "fronts.h"
#include "trace.h"
#include "zerv/usb_ids.h"

using namespace emu;

namespace {

// Printed on bad arguments, after the error line, and with --help.
const char kUsage[] =
    "usage: zerv-device-emulator --state FILE [--serial 12HEX] [--product Zerv|Tolvik]\n"
    "         [--firmware MAJOR.MINOR] [--tls localhost:PORT --pki DIR]\n"
    "         [--hid-socket PATH --framing plain|channel] [--button pressed|released]\n"
    "         [--trace FILE] [--control PATH] [--ready-file FILE]\n"
    "         [--vid N] [--pid N] [--manufacturer TEXT] [--usage-page N] [--release N]\n"
    "         [--initialize SO_PIN:USER_PIN[:LABEL]] [--log-utf16]\n"
    "       zerv-device-emulator --make-pki DIR\n"
    "       zerv-device-emulator --help | --version\n";

const char kOptions[] =
    "\n"
    "One emulated Zerv device, served over TLS (as the network daemon) and/or\n"
    "over a Unix socket that the preloaded hidapi shim turns into a USB HID device.\n"
    "\n"
    "  --state FILE            the device's storage (required); missing or empty\n"
    "                          means a new, uninitialized device\n"
    "  --serial 12HEX          serial number (default 0123456789AB)\n"
    "  --product Zerv|Tolvik   product string (default Zerv; Tolvik limits RSA to 2048 bits)\n"
    "  --firmware MAJOR.MINOR  firmware version in the token information (default 1.6)\n"
    "  --tls localhost:PORT    TLS front; port 0 picks a free port (see --ready-file)\n"
    "  --pki DIR               the TLS front's CA and server certificate, created when\n"
    "                          missing; DIR/ca.pem is the client's \"cacertbundle\"\n"
    "                          (default FILE.pki beside the state file)\n"
    "  --hid-socket PATH       HID front: the socket named in ZERV_EMULATOR_SOCKETS\n"
    "  --framing plain|channel HID framing (default plain)\n"
    "  --button pressed|released  initial state of the device's button (default pressed)\n"
    "  --trace FILE            appends every request and response in hexadecimal\n"
    "  --control PATH          control socket: button, injected faults, sessions, status\n"
    "  --ready-file FILE       written once every front listens: pid=, tls_port=, hid_socket=\n"
    "  --vid N, --pid N, --manufacturer TEXT, --usage-page N, --release N\n"
    "                          what the HID device reports (defaults " ZERV_USB_ID_TEXT(ZERV_USB_VENDOR_ID) ", " ZERV_USB_ID_TEXT(
    ZERV_USB_PRODUCT_ID) ",\n"
    "                          Ostrane, 0xFF00, 0x0200)\n"
    "  --initialize SO_PIN:USER_PIN[:LABEL]  a new device starts initialized\n"
    "  --log-utf16             event log texts in UTF-16LE instead of UTF-8\n"
    "  --make-pki DIR          makes the TLS front's PKI in DIR when missing and exits\n"
    "                          (emulators started with --pki DIR then share it)\n"
    "  --help                  this text\n"
    "  --version               the program's version\n";

// main's thread waits on this flag; Stop, given to the control front for "shutdown", sets it.
std::mutex g_stopMutex;
std::condition_variable g_stopCv;
bool g_stop = false;

void Stop()
{
    std::lock_guard<std::mutex> lock(g_stopMutex);
    g_stop = true;
    g_stopCv.notify_all();
}

// A signal ends the process at once through _exit, so the socket files are left in place; only the
// Stop path unlinks them.
void OnSignal(int) { _exit(0); }

// Base 0 accepts "0x" hex and leading-zero octal as well as decimal, so "0xFF00" gives 65280; text
// that is no number gives 0.
long Number(const std::string& s) { return std::strtol(s.c_str(), nullptr, 0); }

bool IsHex12(const std::string& s)
{
    if (s.size() != 12)
        return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Identity id;
    std::string state, tls, pki, hidSocket, framing = "plain", button = "pressed", trace, control, ready;
    std::string initialize;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the option's value by advancing i; a missing value exits with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value for %s\n%s", a.c_str(), kUsage);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--state")
            state = value();
        else if (a == "--serial")
            id.serial = value();
        else if (a == "--product")
            id.product = value();
        else if (a == "--firmware") {
            std::string f = value();
            // Both numbers must parse: "2.1" works, but "2" is rejected.
            if (std::sscanf(f.c_str(), "%d.%d", &id.firmwareMajor, &id.firmwareMinor) != 2) {
                std::fprintf(stderr, "--firmware takes MAJOR.MINOR\n");
                return 2;
            }
        } else if (a == "--tls")
            tls = value();
        else if (a == "--pki")
            pki = value();
        else if (a == "--hid-socket")
            hidSocket = value();
        else if (a == "--framing")
            framing = value();
        else if (a == "--button")
            button = value();
        else if (a == "--trace")
            trace = value();
        else if (a == "--control")
            control = value();
        else if (a == "--ready-file")
            ready = value();
        else if (a == "--vid")
            id.vid = static_cast<uint16_t>(Number(value()));
        else if (a == "--pid")
            id.pid = static_cast<uint16_t>(Number(value()));
        else if (a == "--manufacturer")
            id.manufacturer = value();
        else if (a == "--usage-page")
            id.usagePage = static_cast<uint16_t>(Number(value()));
        else if (a == "--release")
            id.release = static_cast<uint16_t>(Number(value()));
        else if (a == "--initialize")
            initialize = value();
        else if (a == "--log-utf16")
            id.logUtf16 = true;
        else if (a == "--make-pki") {
            // Acts as soon as it is seen: arguments after it are never read, and earlier ones are
            // not used.
            std::string dir = value(), error;
            CryptoInit();
            bool made = EnsurePki(dir, error);
            if (!made)
                std::fprintf(stderr, "%s\n", error.c_str());
            // Ends as the emulator always does, with _exit: the OpenSSL
            // providers that CryptoInit loaded stay loaded to the end.
            std::fflush(stdout);
            // _exit runs no atexit handlers and does not flush stdio, hence the explicit fflush
            // before it.
            _exit(made ? 0 : 1);
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(kOptions, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("zerv-device-emulator %s\n", ZERV_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "unknown argument %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    // Checked after the loop, so --state may come anywhere among the arguments.
    if (state.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // A malformed serial only warns; the device still uses it.
    if (!IsHex12(id.serial))
        std::fprintf(stderr, "warning: serial %s is not 12 hexadecimal digits\n", id.serial.c_str());
    if (framing != "plain" && framing != "channel") {
        std::fprintf(stderr, "--framing takes plain or channel\n");
        return 2;
    }
    if (button != "pressed" && button != "released") {
        std::fprintf(stderr, "--button takes pressed or released\n");
        return 2;
    }
    // Ignoring SIGPIPE makes a write to a closed socket fail with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    CryptoInit();

    // Load runs before Preinitialize and SetButton, so those apply to the loaded device.
    Device device(id, state);
    std::string error;
    if (!device.Load(error)) {
        std::fprintf(stderr, "cannot use state file %s: %s\n", state.c_str(), error.c_str());
        return 1;
    }
    if (!initialize.empty()) {
        size_t c1 = initialize.find(':');
        // "1234:5678" gives SO PIN 1234, user PIN 5678 and the default label; "1234" leaves the
        // user PIN empty; "a:b:c:d" gives label "c:d".
        std::string so = initialize.substr(0, c1), user, label = "Zerv emulator";
        if (c1 != std::string::npos) {
            size_t c2 = initialize.find(':', c1 + 1);
            user = initialize.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
            if (c2 != std::string::npos)
                label = initialize.substr(c2 + 1);
        }
        device.Preinitialize(so, user, label);
    }
    device.SetButton(button == "pressed");

    Trace tracer;
    if (!trace.empty() && !tracer.Open(trace)) {
        std::fprintf(stderr, "cannot open trace file %s\n", trace.c_str());
        return 1;
    }
    Faults faults;
    Context ctx{&device, &faults, &tracer};

    int tlsPort = -1;
    if (!tls.empty()) {
        // rfind takes the last colon as the port separator; with no colon the whole value is the
        // port and the host is localhost, so "0" listens on a free port.
        size_t colon = tls.rfind(':');
        std::string host = colon == std::string::npos ? "localhost" : tls.substr(0, colon);
        int port = static_cast<int>(Number(colon == std::string::npos ? tls : tls.substr(colon + 1)));
        // Without --pki, the PKI folder sits beside the state file as FILE.pki.
        if (pki.empty())
            pki = state + ".pki";
        tlsPort = StartTlsFront(ctx, host, port, pki, error);
        if (tlsPort < 0) {
            std::fprintf(stderr, "TLS front: %s\n", error.c_str());
            return 1;
        }
    }
    if (!hidSocket.empty() && !StartHidFront(ctx, hidSocket, framing == "channel", error)) {
        std::fprintf(stderr, "HID front: %s\n", error.c_str());
        return 1;
    }
    if (!control.empty() && !StartControl(ctx, control, Stop, error)) {
        std::fprintf(stderr, "control: %s\n", error.c_str());
        return 1;
    }
    // Built only after every requested front has started, so a test that waits for the ready file
    // can connect at once.
    std::string readyText = "pid=" + std::to_string(getpid()) + "\n";
    if (tlsPort >= 0)
        readyText += "tls_port=" + std::to_string(tlsPort) + "\n";
    if (!hidSocket.empty())
        readyText += "hid_socket=" + hidSocket + "\n";
    // The temporary TLS string lives until the end of this statement, so its c_str stays valid
    // through the printf.
    std::printf("zerv-device-emulator ready: serial %s%s%s%s\n", id.serial.c_str(),
                tlsPort >= 0 ? (", TLS port " + std::to_string(tlsPort)).c_str() : "",
                hidSocket.empty() ? "" : ", HID socket ", hidSocket.c_str());
    std::fflush(stdout);
    // The ready file is written last, after the stdout line; its result is not checked.
    if (!ready.empty())
        WriteFileAtomic(ready, readyText, 0644);

    // Blocks until the control front's "shutdown" calls Stop; signals never get here, since they
    // end the process directly.
    std::unique_lock<std::mutex> lock(g_stopMutex);
    g_stopCv.wait(lock, [] { return g_stop; });
    if (!hidSocket.empty())
        ::unlink(hidSocket.c_str());
    if (!control.empty())
        ::unlink(control.c_str());
    // _exit, as --make-pki does, after the socket files have been removed.
    _exit(0);
}
