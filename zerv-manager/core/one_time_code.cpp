// One-time codes (HOTP, and TOTP through the time step) whose HMAC the device
// computes with a secret that never leaves it, and the parsing of the base32
// secrets that services hand out.

#include "crypto_utils.h"

#include <cstdio>
#include <ctime>

namespace {

// RFC 4226 dynamic truncation reads four bytes from an offset of up to 15.
constexpr size_t kMinimumMacLength = 19;

// The 5-bit value of a base32 character, -1 for a character to skip, -2 for
// one that is not base32. 0, 1 and 8 stand for the look-alike letters O, L, B.
int Base32Value(char c)
{
    // Upper and lower case map to the same values 0 to 25, so a secret typed in either case
    // decodes to the same bytes.
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    // The digits 2 to 7 take the values 26 to 31; for example, '7' gives 31.
    if (c >= '2' && c <= '7')
        return c - '2' + 26;
    switch (c) {
    case '0': return 'O' - 'A';
    case '1': return 'L' - 'A';
    case '8': return 'B' - 'A';
    // Spaces, tabs, line ends and dashes are dropped, so a secret shown in groups, such as "ABCD
    // EFGH" or "ABCD-EFGH", parses as if it were written without them.
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '-': return -1;
    default: return -2;
    }
}

}  // namespace

CK_RV CCryptoUtils::ComputeOtpCode(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanismType, CK_OBJECT_HANDLE key,
                                   int digits, uint32_t counterLow, uint32_t counterHigh, std::string& code)
{
    unsigned char counter[8];
    // Builds the counter as 8 big-endian bytes: counterHigh fills bytes 0 to 3 and counterLow
    // fills bytes 4 to 7. For example, counterHigh 0 and counterLow 1 give seven zero bytes
    // followed by 01.
    for (int i = 0; i < 4; ++i) {
        counter[i] = static_cast<unsigned char>(counterHigh >> (24 - 8 * i));
        counter[4 + i] = static_cast<unsigned char>(counterLow >> (24 - 8 * i));
    }
    // The HMAC runs on the device with the key handle, through C_SignInit, C_SignUpdate and
    // C_SignFinal in that order, so the secret is never read back.
    CK_MECHANISM mechanism = {mechanismType, nullptr, 0};
    CK_RV rv = pFunctionList->C_SignInit(session, &mechanism, key);
    if (rv != CKR_OK)
        return rv;
    rv = pFunctionList->C_SignUpdate(session, counter, sizeof counter);
    if (rv != CKR_OK)
        return rv;
    unsigned char mac[1024];
    CK_ULONG macLength = sizeof mac;
    rv = pFunctionList->C_SignFinal(session, mac, &macLength);
    if (rv != CKR_OK)
        return rv;
    if (digits < 1 || digits > 8)
        return CKR_ARGUMENTS_BAD;
    // Offset 15 plus the three bytes after it reaches index 18, so fewer than 19 bytes could not
    // be truncated. A SHA-1 HMAC gives 20 bytes.
    if (macLength < kMinimumMacLength || macLength > sizeof mac) {
        if (m_log)
            m_log->logf(ostra::LOG_WARN, "HMAC answer of %lu bytes is too short.", macLength);
        return CKR_FUNCTION_FAILED;
    }
    // The low nibble of the last byte picks the offset. For example, a last byte of 0x5a gives
    // offset 10, and mac[10] to mac[13] are read.
    size_t offset = mac[macLength - 1] & 0x0f;
    // Masking the top bit keeps the value within 31 bits, so it is never read as negative.
    uint32_t value = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                     (static_cast<uint32_t>(mac[offset + 1]) << 16) | (static_cast<uint32_t>(mac[offset + 2]) << 8) |
                     mac[offset + 3];
    // Since digits is at most 8, the modulus is at most 100000000 and fits in uint32_t.
    uint32_t modulus = 1;
    for (int i = 0; i < digits; ++i)
        modulus *= 10;
    char text[16];
    // The code is zero-padded to the full width. For example, with 6 digits and a remainder of
    // 4321, the result is "004321". The 16-byte buffer holds up to 8 digits and the terminator.
    std::snprintf(text, sizeof text, "%0*u", digits, value % modulus);
    code = text;
    return CKR_OK;
}

// Integer division, so every second within one step gives the same step number.
uint64_t OtpTimeStep(uint64_t unixSeconds) { return unixSeconds / kOtpStepSeconds; }

uint64_t OtpCurrentStep(int* secondsLeft)
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // The clock is read in milliseconds so that the seconds left can be rounded as shown below,
    // not just truncated from whole seconds.
    uint64_t milliseconds = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    uint64_t step = milliseconds / (kOtpStepSeconds * 1000);
    if (secondsLeft != nullptr) {
        // The remaining milliseconds are divided down to whole seconds. When less than one second
        // remains, this gives 0, and kOtpStepSeconds is reported instead.
        int left = static_cast<int>(((step + 1) * kOtpStepSeconds * 1000 - milliseconds) / 1000);
        *secondsLeft = left == 0 ? static_cast<int>(kOtpStepSeconds) : left;
    }
    return step;
}

CK_RV ParseOtpSecret(const std::string& text, std::vector<unsigned char>& secret, std::string& errorText,
                     size_t maxBytes)
{
    std::vector<unsigned char> bytes;
    uint32_t bits = 0;
    int pending = 0;
    for (char c : text) {
        // '=' padding ends the input, and anything after it is ignored.
        if (c == '=' || c == '\0')
            break;
        int value = Base32Value(c);
        if (value == -1)
            continue;
        if (value == -2) {
            errorText = "Failed to decode base32 key.";
            return CKR_ARGUMENTS_BAD;
        }
        // Each character adds 5 bits. Because pending is below 8 before the shift, bits holds at
        // most 12 meaningful bits.
        bits = (bits << 5) | static_cast<uint32_t>(value);
        pending += 5;
        if (pending >= 8) {
            pending -= 8;
            // The limit is checked before the byte is added, so a secret of exactly maxBytes bytes
            // is accepted. A maxBytes of 0 refuses any secret.
            if (bytes.size() == maxBytes) {
                errorText = "The 2FA key is too long: at most " + std::to_string(maxBytes) + " bytes are accepted.";
                return CKR_ARGUMENTS_BAD;
            }
            // For example, "MZ" gives M=12 and Z=25, so bits = 12<<5|25 = 409 and pending = 10. It
            // then drops to 2, the byte is 409>>2 = 102, and 1 is kept in bits. Leftover bits
            // under 8 at the end are dropped.
            bytes.push_back(static_cast<unsigned char>(bits >> pending));
            bits &= (1u << pending) - 1;
        }
    }
    // Input made only of separators, or a single character (5 bits, too few for a byte), leaves no
    // bytes and is refused.
    if (bytes.empty()) {
        errorText = "Failed to decode base32 key.";
        return CKR_ARGUMENTS_BAD;
    }
    // Swapping in the result only on success leaves secret untouched on every failure path.
    secret.swap(bytes);
    return CKR_OK;
}
