/*
 * Supplies the printf-style formatting shared by all log targets, a target that drops everything
 * to stand in for null, and direct lines on standard error, either once per text or on every call.
 */
#include "logtarget.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>

namespace ostra {

namespace {

class SilentTarget : public ILogTarget {
public:
    void logf(int, const char*, ...) override {}
    void log(int, const std::string&) override {}
};

}  // namespace

void ILogTarget::logf(int level, const char* format, ...)
{
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the full length it needed, so n of 2048 or more means the text was cut
    // short.
    if (n < 1 || n >= static_cast<int>(sizeof buffer)) {
        logf(LOG_ERROR, "log printbuf too small.");
        return;
    }
    log(level, std::string(buffer, static_cast<size_t>(n)));
}

ILogTarget* OrSilent(ILogTarget* target)
{
    static SilentTarget silent;
    return target ? target : &silent;
}

void ReportOnce(const std::string& text)
{
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> lock(mutex);
    // insert reports false for a text already in the set, so a repeated text is printed only once.
    if (reported.insert(text).second)
        Report(text);
}

void Report(const std::string& text)
{
    std::string line = "zerv: " + text + "\n";
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

}  // namespace ostra
