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
    virtual void setTimeout(int milliseconds) { (void)milliseconds; }
    virtual int getTimeout() = 0;
    virtual int read(uint8_t* buffer, uint32_t length) = 0;
    virtual int write(const uint8_t* data, uint32_t length) = 0;
    virtual int write(const std::string& data) = 0;
    virtual const char* name() = 0;
    // The answer just read was refused (it did not decode, or lacks what the
    // call hands back). Its rest may still come and would pass for the next
    // answer: before returning, the link gets rid of it for sure, or drops
    // itself. May throw; the link is then closed.
    virtual void answerRejected() {}
    // Whether the answer just read holds more bytes than the buffer took
    // (they wait for a later read of the caller's). A link that never keeps
    // such bytes answers false.
    virtual bool answerLeftUnread() { return false; }
};

}  // namespace ostra
