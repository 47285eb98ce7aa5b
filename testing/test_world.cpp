/*
 * Helpers the tests share. MakeTempDir names folders through mkdtemp, and TempDir deletes its
 * folder when it goes. RunProgram forks and execs a program and collects its standard output, and
 * its standard error too when joined, through one pipe. RunShell runs a line through /bin/sh by
 * way of RunProgram. ShellQuoted, ToHex and ReadFile are self-contained text and file helpers.
 */
#include "test_world.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zerv_test {

std::string MakeTempDir(const char* prefix)
{
    // TMPDIR, as mkdtemp(1) has it: a run can keep everything its tests
    // make, kept folders of failed tests too, in a folder of its own.
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the template.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        throw std::runtime_error(std::string("mkdtemp failed: ") + strerror(errno));
    return buf.data();
}

TempDir::~TempDir()
{
    // Uses the error_code overload so the destructor never throws, for example when a test has
    // already removed the folder.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

CommandResult RunProgram(const std::vector<std::string>& argv, StdErr stdErr, const std::string& directory)
{
    CommandResult result;
    // An empty argv, a failed pipe or a failed fork all return status -1 with no output.
    if (argv.empty())
        return result;
    // Everything the child needs is made before fork: only async-signal-safe
    // calls come between fork and exec (the tests run threads).
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program. The dup2 copies on descriptors 1
    // and 2 do not carry the flag, so the child keeps its output.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return result;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        if (stdErr == StdErr::kJoined)
            dup2(fds[1], STDERR_FILENO);
        if (!directory.empty() && chdir(directory.c_str()) != 0)
            _exit(127);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write end, or read would never see end of file while a writer
    // remains.
    close(fds[1]);
    char buffer[4096];
    // Reads until end of file and retries on EINTR. Any other read error stops with the output
    // gathered so far.
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            result.output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    int status = 0;
    // A waitpid failure other than EINTR returns the output with status -1.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return result;
    // For example, exit(3) gives status 3 and signal 0, while a kill by SIGKILL leaves status -1
    // and gives signal 9.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

CommandResult RunShell(const std::string& commandLine, StdErr stdErr)
{
    // "2>&1" applies to the line's last command, as a reader of the line expects.
    if (stdErr == StdErr::kJoined)
        return RunProgram({"/bin/sh", "-c", commandLine + " 2>&1"}, StdErr::kInherited);
    return RunProgram({"/bin/sh", "-c", commandLine}, StdErr::kInherited);
}

std::string ShellQuoted(const std::string& text)
{
    // For example, it's becomes 'it'\''s': the quote closes, an escaped quote follows, and a new
    // quote opens.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string ToHex(const void* data, size_t size, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        // The high nibble comes first, so 0xA5 gives "a5".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that fails to open gives an empty range and so an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zerv_test
