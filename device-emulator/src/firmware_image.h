// The device's firmware image, as the update server sends it and the device
// checks it before activation:
//   "ZERVFW01" | major (1 byte) | minor (1 byte) | 2 zero bytes |
//   payload length (4 bytes, little-endian) | payload | SHA-256 of all before.
// Shared by the device emulator and the update-server emulator.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace emu {

constexpr char kFirmwareMagic[8] = {'Z', 'E', 'R', 'V', 'F', 'W', '0', '1'};
constexpr size_t kFirmwareOverhead = 16 + SHA256_DIGEST_LENGTH;

inline std::vector<uint8_t> MakeFirmwareImage(int major, int minor, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> image(kFirmwareMagic, kFirmwareMagic + 8);
    image.push_back(static_cast<uint8_t>(major));
    image.push_back(static_cast<uint8_t>(minor));
    image.push_back(0);
    image.push_back(0);
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        image.push_back(static_cast<uint8_t>(n >> (8 * i)));
    image.insert(image.end(), payload.begin(), payload.end());
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(image.data(), image.size(), digest);
    image.insert(image.end(), digest, digest + sizeof(digest));
    return image;
}

// True for a whole, intact image; gives its version.
inline bool CheckFirmwareImage(const std::vector<uint8_t>& image, int& major, int& minor)
{
    if (image.size() < kFirmwareOverhead || std::memcmp(image.data(), kFirmwareMagic, 8) != 0)
        return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n |= static_cast<uint32_t>(image[12 + i]) << (8 * i);
    if (image.size() - kFirmwareOverhead != n)
        return false;
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(image.data(), image.size() - SHA256_DIGEST_LENGTH, digest);
    if (std::memcmp(digest, image.data() + image.size() - SHA256_DIGEST_LENGTH, SHA256_DIGEST_LENGTH) != 0)
        return false;
    major = image[8];
    minor = image[9];
    return true;
}

}  // namespace emu
