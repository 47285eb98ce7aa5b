// Test support: start, stop and drive zerv-device-emulator processes.
//
// A test that reaches an emulator over USB HID must run with the hidapi shim
// preloaded (LD_PRELOAD=ShimPath()); register it with zerv_emulator_test()
// from EmulatorTests.cmake, which sets that up for ctest. Before the provider
// enumerates, call UseHidEmulators({&device, ...}).
#pragma once

#include "test_world.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace zerv_test {

struct EmulatorOptions {
    std::string serial = kSerial;
    std::string product = "Zerv";
    std::string firmware = "1.6";
    std::string framing = "plain";  // HID front: "plain" or "channel"
    bool hid = true;                // start the HID front (Unix socket for the shim)
    bool tls = false;               // start the TLS front on a free localhost port
    std::string button = "pressed";
    std::string stateFile;               // empty: a fresh file in a temp dir
    std::vector<std::string> extraArgs;  // anything else for the command line
};

class EmulatorProcess {
public:
    explicit EmulatorProcess(const EmulatorOptions& options = {});  // starts it and waits until it accepts connections
    // Stops it and removes its folder, which a failed test keeps (the path is
    // printed on standard error), as does ZERV_KEEP_EMULATOR_DIRS.
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    void stop();
    void restart();  // same state file, same socket/port
    const std::string& hidSocket() const;
    int tlsPort() const;
    std::string caFile() const;  // the PKI's ca.pem
    const std::string& stateFile() const;
    const std::string& traceFile() const;  // always traced
    std::vector<std::string> traceLines() const;
    int traceNotes(const std::string& text) const;    // the notes ("# ..." lines) holding this text
    std::string control(const std::string& command);  // button/fault commands, returns the reply

    // Additions.
    const EmulatorOptions& options() const { return m_options; }
    const std::string& directory() const { return m_dir; }  // the emulator's temp dir
    const std::string& controlSocket() const { return m_control; }
    std::string logFile() const { return m_dir + "/emulator.log"; }  // its stdout and stderr
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    void kill();  // SIGKILL, no clean shutdown
    // The request messages (bytes) of the trace, in order; responses likewise.
    std::vector<std::string> tracedRequests() const;
    std::vector<std::string> tracedResponses() const;

private:
    void start();

    EmulatorOptions m_options;
    std::string m_dir, m_hidSocket, m_control, m_state, m_trace, m_pki, m_ready;
    int m_tlsPort = 0;
    pid_t m_pid = -1;
    pid_t m_owner;  // the process that started it: only that one stops it
};

// Creates a fresh temporary working directory, writes zervconfig.json there
// (merging `config`, a JSON text, into a default that logs every level to
// zerv.log there and shortens the HID waits for emulated devices) and chdirs
// into it; returns its path. It is removed when the test that made it ends
// (one made outside a test: when the test program ends), unless the test
// failed; the process then goes back to its earlier current directory.
std::string PrepareWorkDir(const std::string& configJson = "{}");
// Sets ZERV_EMULATOR_SOCKETS to the HID sockets of these emulators.
void UseHidEmulators(const std::vector<const EmulatorProcess*>& devices);
// The zervconfig.json "transport" object text for reaching this emulator's TLS front.
std::string TlsTransportConfig(const EmulatorProcess& device);
// A device behind the network daemon only (no HID front), firmware 2.0,
// initialized with these passwords and label.
EmulatorOptions InitializedTlsDevice(const std::string& serial, const std::string& soPin, const std::string& userPin,
                                     const std::string& label);
std::string ShimPath();      // absolute path of libzerv-hid-emulator.so
std::string EmulatorPath();  // absolute path of the emulator program
std::string ProviderPath();  // absolute path of libzerv.so

// Hexadecimal text to bytes (trace lines are hexadecimal; ToHex, the other
// way, is test_world.h's).
std::string FromHex(const std::string& hex);

}  // namespace zerv_test
