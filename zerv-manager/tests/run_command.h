#pragma once
// Runs a shell command line for a test, its standard error joined to its output.

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct CommandOutput {
    int status = -1;  // the exit status, -1 when the command did not exit normally
    std::string output;
};

inline CommandOutput RunShell(const std::string& command) {
    CommandOutput result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
