// Test support shared by every test folder: the passwords and serial numbers
// of the emulated devices, temporary folders, running a command, reading a
// whole file and text checks. It depends on the C++ library and the
// header-only shared definitions alone, so that unit tests, emulator tests,
// window tests and fuzz targets can all link it.
#pragma once

#include "zerv/default_serial.h"

#include <cstddef>
#include <string>
#include <vector>

namespace zerv_test {

// The passwords the tests give an emulated device (`--initialize SO:USER`, or
// C_InitToken and C_InitPIN): the emulator starts a device uninitialized and
// has none of its own. The demo scripts and the client scripts of the
// provider's tests use the same two.
inline const std::string kSoPin = "87654321";
inline const std::string kUserPin = "123456";

// The emulator's serial number when none is given (EmulatorOptions, the
// emulator's --serial), and the one the tests give a second device beside it.
inline const std::string kSerial = kDefaultEmulatorSerial;
inline const std::string kSecondSerial = "00000000CAFE";

// --- temporary folders --------------------------------------------------------
// Every name comes from mkdtemp, never from the process id alone (ids repeat
// across runs, so a folder an earlier run left behind would be found again).

// A new, empty folder /tmp/PREFIXxxxxxx; throws std::runtime_error when none
// can be made.
std::string MakeTempDir(const char* prefix);

// A folder made by MakeTempDir, removed with all it holds when this goes.
class TempDir {
public:
    explicit TempDir(const char* prefix) : m_path(MakeTempDir(prefix)) {}
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// --- running a command --------------------------------------------------------

// Where a command's standard error goes.
enum class StdErr {
    kJoined,     // into the captured output, in order with standard output
    kInherited,  // to the test's own standard error
};

struct CommandResult {
    int status = -1;  // the exit status; -1 when it did not exit normally (or could not start)
    int signal = 0;   // the signal that ended it, 0 when it exited
    std::string output;
};

// Runs a program (argv[0], looked up in PATH) with these arguments, no shell
// in between; standard input is the test's own. `directory`, when not empty,
// is its working folder.
CommandResult RunProgram(const std::vector<std::string>& argv, StdErr stdErr = StdErr::kJoined,
                         const std::string& directory = "");

// Runs a command line through /bin/sh, for tests that need its pipes,
// redirections or `cd`. kJoined appends " 2>&1" to the line: the standard
// error of the line's last command joins the output.
CommandResult RunShell(const std::string& commandLine, StdErr stdErr = StdErr::kJoined);

// The text in single quotes for a shell command line.
std::string ShellQuoted(const std::string& text);

// --- files and text -----------------------------------------------------------

// The whole content of a file as bytes (empty when it cannot be read).
std::string ReadFile(const std::string& path);

// The bytes as hexadecimal digits, two a byte, lower case unless upper.
std::string ToHex(const void* data, size_t size, bool upper = false);
inline std::string ToHex(const std::string& bytes, bool upper = false)
{
    return ToHex(bytes.data(), bytes.size(), upper);
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline bool StartsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

}  // namespace zerv_test
