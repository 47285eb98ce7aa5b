// The one-time-code side that needs no device: the base32 secret parser, and
// an HMAC answer too short for truncation from a scripted provider.

#include "crypto_utils.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A provider that answers the HMAC with fewer bytes than truncation reads.
CK_ULONG shortMacLength = 0;
// Init and update succeed and do nothing, so only the length FakeSignFinal reports decides the
// outcome.
CK_RV FakeSignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return CKR_OK; }
CK_RV FakeSignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return CKR_OK; }
CK_RV FakeSignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR mac, CK_ULONG_PTR length)
{
    // Fills shortMacLength bytes with 0xff and reports that length; with 0 nothing is written.
    std::memset(mac, 0xff, shortMacLength);
    *length = shortMacLength;
    return CKR_OK;
}

TEST(OtpShortHmac, IsAFailure)
{
    // Value-initialised, so every entry but the three signing functions is null; the global
    // pFunctionList points at it until it is restored at the end.
    CK_FUNCTION_LIST fake{};
    fake.C_SignInit = FakeSignInit;
    fake.C_SignUpdate = FakeSignUpdate;
    fake.C_SignFinal = FakeSignFinal;
    CK_FUNCTION_LIST_PTR real = pFunctionList;
    pFunctionList = &fake;
    CCryptoUtils crypto;
    // Each length is below the 19 bytes truncation reads, so each call must fail and leave the
    // caller's code as it was.
    for (CK_ULONG length : {0ul, 1ul, 16ul, 18ul}) {
        shortMacLength = length;
        std::string code = "kept";
        EXPECT_EQ(crypto.ComputeOtpCode(1, CKM_SHA_1_HMAC, 2, 6, 0, 0, code), CKR_FUNCTION_FAILED) << length;
        EXPECT_EQ(code, "kept");
    }
    shortMacLength = 19;  // the shortest answer truncation can read (offset 15 + 4)
    std::string code;
    EXPECT_EQ(crypto.ComputeOtpCode(1, CKM_SHA_1_HMAC, 2, 6, 0, 0, code), CKR_OK);
    // All bytes are 0xff: the offset is 0xff & 0x0f = 15, and bytes 15 to 18 with the top bit
    // cleared give 0x7fffffff = 2147483647, which mod 10^6 leaves 483647.
    EXPECT_EQ(code, std::to_string(0x7fffffffu % 1000000u));
    pFunctionList = real;
}

struct Base32Case {
    const char* name;
    std::string text;
    CK_RV rv;
    std::string bytes;      // on success
    const char* errorText;  // on failure
};

class OtpSecretParsing : public ::testing::TestWithParam<Base32Case> {};

TEST_P(OtpSecretParsing, DecodesOrRefuses)
{
    const Base32Case& c = GetParam();
    // Pre-filled with 0xaa so that a refusal must leave it untouched and a success must replace it
    // rather than append to it.
    std::vector<unsigned char> secret = {0xaa};
    std::string errorText;
    EXPECT_EQ(ParseOtpSecret(c.text, secret, errorText), c.rv);
    if (c.rv == CKR_OK) {
        EXPECT_EQ(std::string(secret.begin(), secret.end()), c.bytes);
        EXPECT_EQ(errorText, "");
    } else {
        EXPECT_EQ(errorText, c.errorText);
        EXPECT_EQ(secret, std::vector<unsigned char>{0xaa});
    }
}

const char kTooLong[] = "The 2FA key is too long: at most 512 bytes are accepted.";
const char kMalformed[] = "Failed to decode base32 key.";

// 820 'A's are 4100 bits, so 512 zero bytes with 4 bits left over; 821 give 4105 bits, so 513
// bytes, one over the limit. The look-alike case's bytes match reading 0 as O, 1 as L and 8 as B.
// A lone 'M' is 5 bits, short of a byte.
INSTANTIATE_TEST_SUITE_P(
    Otp, OtpSecretParsing,
    ::testing::Values(Base32Case{"padded", "MZXW6===", CKR_OK, "foo", ""},
                      Base32Case{"groups_and_lower_case", "mzxw 6yq-", CKR_OK, "foob", ""},
                      Base32Case{"look_alike_digits", "M0M1M8AA", CKR_OK, std::string("\x63\x98\xb6\x04\x00", 5), ""},
                      Base32Case{"line_breaks", "MZXW\r\n6YTB\tOI", CKR_OK, "foobar", ""},
                      Base32Case{"exactly_512_bytes", std::string(820, 'A'), CKR_OK, std::string(512, '\0'), ""},
                      Base32Case{"one_byte_over", std::string(821, 'A'), CKR_ARGUMENTS_BAD, "", kTooLong},
                      Base32Case{"far_too_long", std::string(4000, 'B'), CKR_ARGUMENTS_BAD, "", kTooLong},
                      Base32Case{"not_base32", "MZXW6Y9Q", CKR_ARGUMENTS_BAD, "", kMalformed},
                      Base32Case{"punctuation", "MZXW.6YQ", CKR_ARGUMENTS_BAD, "", kMalformed},
                      Base32Case{"empty", "", CKR_ARGUMENTS_BAD, "", kMalformed},
                      Base32Case{"only_blanks", " - \t", CKR_ARGUMENTS_BAD, "", kMalformed},
                      Base32Case{"too_short_for_a_byte", "M", CKR_ARGUMENTS_BAD, "", kMalformed}),
    [](const ::testing::TestParamInfo<Base32Case>& i) { return std::string(i.param.name); });

}  // namespace
