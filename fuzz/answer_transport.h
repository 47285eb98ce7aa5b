#pragma once
// An in-memory slot transport for the fuzz targets and the benchmarks: writes
// are swallowed, and every read delivers the next answer its source hands out
// (cut to the caller's capacity), or nothing when the source has none.

#include "transport.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zerv_fuzz {

class AnswerTransport : public ostra::CTransport {
public:
    // The next answer, or null for a device that sends nothing.
    using Source = const std::string* (*)();

    explicit AnswerTransport(Source source) : m_source(source) {}

    void open() override { m_open = true; }
    bool isOpen() override { return m_open; }
    void close() override { m_open = false; }
    int getTimeout() override { return 1000; }
    int read(uint8_t* buffer, uint32_t length) override
    {
        const std::string* answer = m_source();
        if (!answer)
            return 0;
        size_t n = std::min<size_t>(length, answer->size());
        memcpy(buffer, answer->data(), n);
        return static_cast<int>(n);
    }
    int write(const uint8_t*, uint32_t length) override { return static_cast<int>(length); }
    int write(const std::string& data) override { return static_cast<int>(data.size()); }
    const char* name() override { return "TCP"; }

private:
    Source m_source;
    bool m_open = false;
};

}  // namespace zerv_fuzz
