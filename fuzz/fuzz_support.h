#pragma once
// What the fuzz targets share: a reader that cuts the fuzzer's input into the
// values a target needs, and a private working directory, so that the
// provider never picks up a zervconfig.json of the directory it was run from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_world.h"

namespace zerv_fuzz {

// Consumes the input front to back; past the end every value is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_pos >= m_size; }
    size_t remaining() const { return m_size - m_pos; }

    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t u16()
    {
        uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }
    // Up to `count` bytes.
    std::string bytes(size_t count)
    {
        size_t n = count < remaining() ? count : remaining();
        std::string out(reinterpret_cast<const char*>(m_data + m_pos), n);
        m_pos += n;
        return out;
    }
    // A 2-byte little-endian length, then that many bytes.
    std::string chunk() { return bytes(u16()); }
    std::string rest() { return bytes(remaining()); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Makes a fresh temporary directory the current one (and HOME), once per process.
inline std::string EnterScratchDirectory()
{
    static std::string dir;
    if (dir.empty()) {
        dir = zerv_test::MakeTempDir("zerv-fuzz-");  // throws, and so aborts, when it cannot
        if (chdir(dir.c_str()) != 0)
            abort();
        setenv("HOME", dir.c_str(), 1);
        atexit([] { std::system(("rm -rf " + dir).c_str()); });
    }
    return dir;
}

// A hard failure the fuzzer reports as a crash, with the reason on stderr.
[[noreturn]] void Fail(const char* what);

}  // namespace zerv_fuzz
