#pragma once
// A message pipe to one device: opened, written with one request, read for
// one response, closed. Every failure is an IOException with code -1.

#include <cstdint>
#include <string>

namespace ostra {

class CTransport {
public:
    virtual ~CTransport() = default;
    virtual void open() {}
    virtual bool isOpen() = 0;
    virtual void close() {}
    // The second argument is kept for interface compatibility and ignored.
    virtual void setTimeout(int milliseconds, int unused) { (void)milliseconds; (void)unused; }
    virtual int getTimeout() = 0;
    virtual int read(uint8_t* buffer, uint32_t length) = 0;
    virtual int write(const uint8_t* data, uint32_t length) = 0;
    virtual int write(const std::string& data) = 0;
    virtual const char* name() = 0;
    // The answer just read could not be used (it did not decode). A link
    // that does not mark where an answer ends drops itself, since the rest
    // of that answer may still come and would pass for the next one.
    virtual void answerRejected() {}
};

} // namespace ostra
