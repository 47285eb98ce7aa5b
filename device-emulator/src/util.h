// Small helpers shared by the emulator's parts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

using Bytes = std::vector<uint8_t>;

std::string ToHex(const uint8_t* data, size_t size);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
inline std::string ToHex(const std::string& s) { return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
Bytes FromHex(const std::string& hex);  // throws std::invalid_argument

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

uint32_t ReadLE32(const uint8_t* p);
void AppendLE32(Bytes& out, uint32_t v);
uint64_t ReadLEWord(const uint8_t* p, size_t width);  // width 4 or 8

// Writes the file whole to a temporary file in the same folder, then renames it.
bool WriteFileAtomic(const std::string& path, const std::string& content, int mode = 0600);
bool ReadFile(const std::string& path, std::string& content);

// Milliseconds of a monotonic clock.
int64_t MonotonicMs();

}  // namespace emu
