/*
 * Builds the base64 request frames the update server emulator sends to a device. Each frame is a
 * zerv::Request holding a function code and, for some frames, handle, handle2 and data; it is
 * serialized and encoded with OpenSSL's block coder. ReadAnswer goes the other way: it decodes a
 * base64 zerv::Response into an Answer. Frames without payload go through Simple.
 */
#include "device_frames.h"

#include <openssl/evp.h>

#include "zerv.pb.h"

namespace update_emu {

namespace {

std::string Frame(zerv::Request& request)
{
    std::string bytes;
    request.SerializeToString(&bytes);
    return Base64Encode(bytes);
}

std::string Simple(uint32_t function)
{
    zerv::Request request;
    request.set_function(function);
    return Frame(request);
}

}  // namespace

std::string Base64Encode(const std::string& bytes)
{
    // Four characters per started group of three bytes, plus one byte for the NUL that
    // EVP_EncodeBlock writes. For example, 5 bytes gives 8 characters, so the buffer is 9 bytes
    // before the resize.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> Base64Decode(const std::string& text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    if (text.empty())
        return std::string();
    // EVP_DecodeBlock counts the bytes that padding stands for, so the "=" signs are subtracted
    // afterwards. For example, "QUI=" decodes to 3 bytes, minus 1 padding byte, leaving 2.
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    size_t padding = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

std::string GetTokenInfoFrame() { return Simple(zerv::FN_GET_TOKEN_INFO); }

void FirmwareChunkFrames(const std::vector<uint8_t>& image, size_t chunkSize, std::vector<std::string>& out)
{
    // Each frame carries its offset in handle and the whole image size in handle2. For example, a
    // 1000-byte image with chunkSize 400 gives offsets 0, 400 and 800 with 400, 400 and 200 bytes.
    for (size_t offset = 0; offset < image.size(); offset += chunkSize) {
        size_t n = std::min(chunkSize, image.size() - offset);
        zerv::Request request;
        request.set_function(zerv::FN_FIRMWARE_LOAD);
        request.set_handle(static_cast<uint32_t>(offset));
        request.set_handle2(static_cast<uint32_t>(image.size()));
        request.set_data(std::string(image.begin() + offset, image.begin() + offset + n));
        out.push_back(Frame(request));
    }
}

std::string FirmwareActivateFrame() { return Simple(zerv::FN_FIRMWARE_ACTIVATE); }

std::string DomainCreateFrame() { return Simple(zerv::FN_BACKUP_DOMAIN_CREATE); }

std::string DomainGetFrame() { return Simple(zerv::FN_BACKUP_DOMAIN_GET); }

std::string DomainOfferFrame() { return Simple(zerv::FN_BACKUP_DOMAIN_JOIN); }

// Uses the same function code as DomainGetFrame; this frame differs only by carrying the offer as
// data.
std::string DomainSealFrame(const std::string& offer)
{
    zerv::Request request;
    request.set_function(zerv::FN_BACKUP_DOMAIN_GET);
    request.set_data(offer);
    return Frame(request);
}

// Uses the same function code as DomainOfferFrame; this frame carries the sealed domain as data.
std::string DomainJoinFrame(const std::string& sealedDomain)
{
    zerv::Request request;
    request.set_function(zerv::FN_BACKUP_DOMAIN_JOIN);
    request.set_data(sealedDomain);
    return Frame(request);
}

Answer ReadAnswer(const std::string& base64)
{
    Answer answer;
    std::optional<std::string> bytes = Base64Decode(base64);
    zerv::Response response;
    // Empty text decodes to zero bytes. The empty check keeps such an answer, as from a failed
    // device read, undecoded rather than parsing it as an empty Response.
    if (!bytes || bytes->empty() || !response.ParseFromString(*bytes))
        return answer;
    answer.decoded = true;
    answer.rv = response.rv();
    answer.data = response.data();
    answer.outLen = response.out_len();
    // Without token information, fwMajor and fwMinor stay -1.
    if (response.has_token_info()) {
        answer.fwMajor = static_cast<int>(response.token_info().fw_major());
        answer.fwMinor = static_cast<int>(response.token_info().fw_minor());
    }
    return answer;
}

}  // namespace update_emu
