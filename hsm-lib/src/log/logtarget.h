#pragma once
// The logging interface shared by the provider and the management program.
// A target handed to another object is never owned by it; null means silence.

#include <string>

namespace ostra {

enum LogLevel { LOG_TRACE = 10, LOG_DEBUG = 20, LOG_INFO = 30, LOG_WARN = 40, LOG_ERROR = 50 };

class ILogTarget {
public:
    virtual ~ILogTarget() = default;
    // printf-style: formats into a 2048-byte buffer and hands the text to log().
    // An empty text, a formatting error or a text of 2048 characters or more
    // is replaced by "log printbuf too small." at level 50.
    virtual void logf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual void log(int level, const std::string& text) = 0;
};

// The target itself, or one that drops everything when it is null: for code
// that logs unconditionally but was handed no target.
ILogTarget* OrSilent(ILogTarget* target);

// Writes "zerv: " and the text as one line on standard error, whatever the
// log settings, once per process for each text: for a configuration or a
// connection that cannot work, whose reason the user must see even where the
// log is off or is configured by the very file that failed.
void ReportOnce(const std::string& text);
// The same line each time it is called: for a file that is skipped on each
// reading of the configuration.
void Report(const std::string& text);

}  // namespace ostra
