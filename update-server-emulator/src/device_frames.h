#pragma once
// The device messages the update server sends through the client's relay,
// and what it reads from the device's answers. The function codes are the
// schema's (zerv::FN_*); the device's system functions are described in
// device-emulator/README.md.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace update_emu {

std::string Base64Encode(const std::string& bytes);
// Empty optional for text that is not padded standard base64.
std::optional<std::string> Base64Decode(const std::string& text);

// Base64 request frames.
std::string GetTokenInfoFrame();
void FirmwareChunkFrames(const std::vector<uint8_t>& image, size_t chunkSize, std::vector<std::string>& out);
std::string FirmwareActivateFrame();
std::string DomainCreateFrame();
std::string DomainGetFrame();
// The join: the joining device's offer, the domain sealed to that offer by a
// device of the domain, and the joining device taking the sealed domain.
std::string DomainOfferFrame();
std::string DomainSealFrame(const std::string& offer);
std::string DomainJoinFrame(const std::string& sealedDomain);

// A device answer as the relay returns it (base64 of a Response).
struct Answer {
    bool decoded = false;  // the text was base64 of a Response
    uint32_t rv = 0;
    std::string data;                // Response field 3
    uint32_t outLen = 0;             // Response field 4
    int fwMajor = -1, fwMinor = -1;  // token information, when present
};
Answer ReadAnswer(const std::string& base64);

}  // namespace update_emu
