// One-time codes whose HMAC the emulated device computes, against oathtool and
// the published test vectors.

#include "signing_devices.h"

#include "test_world.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace signing_test;

namespace {

// The secret of the published HOTP and TOTP SHA-1 test vectors.
const std::string kVectorSecret = "12345678901234567890";

// A logged-in session on device A holding the secret as a generic secret key
// labelled "2fa", as the enrolment stores it.
class DeviceOtp : public ::testing::Test {
protected:
    // C_Initialize comes first, and m_initialized is set only after it succeeds, so TearDown calls
    // C_Finalize only when there is something to finalize.
    void SetUp() override
    {
        ASSERT_NE(pFunctionList, nullptr);
        ASSERT_EQ(pFunctionList->C_Initialize(nullptr), CKR_OK);
        m_initialized = true;
        CK_SLOT_ID slots[8];
        // count is both input and output. It starts as the array's capacity of 8, and
        // C_GetSlotList replaces it with the number of slots written.
        CK_ULONG count = 8;
        ASSERT_EQ(pFunctionList->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        CK_SLOT_ID slot = 0;
        bool found = false;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info;
            ASSERT_EQ(pFunctionList->C_GetTokenInfo(slots[i], &info), CKR_OK);
            // serialNumber is a fixed-width field with no terminator, so only its first
            // kSerial.size() bytes are compared. If several slots match, the last one wins.
            if (std::string(reinterpret_cast<char*>(info.serialNumber), kSerial.size()) == kSerial) {
                slot = slots[i];
                found = true;
            }
        }
        ASSERT_TRUE(found);
        std::string errorText;
        ASSERT_EQ(m_crypto.OpenSessionAndLogin(m_session, errorText, slot, kUserPin, CKU_USER,
                                               CKF_SERIAL_SESSION | CKF_RW_SESSION),
                  CKR_OK)
            << errorText;
    }
    // The session is closed only if it has not been released, then marked released.
    void TearDown() override
    {
        if (!m_session.m_released)
            pFunctionList->C_CloseSession(m_session.m_session);
        m_session.m_released = true;
        if (m_initialized)
            pFunctionList->C_Finalize(nullptr);
    }

    // Creates the secret as a token object that is private, sensitive and allowed to sign. Each
    // handle is recorded for DestroyKeys. EXPECT rather than ASSERT means a failed create still
    // records and returns handle 0.
    CK_OBJECT_HANDLE Enrol(const std::vector<unsigned char>& secret)
    {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_GENERIC_SECRET;
        CK_BBOOL yes = CK_TRUE;
        char label[] = "2fa";
        char id[] = "otp test";
        // The label length is 3, and the id length is sizeof id - 1, so neither stores its
        // terminator.
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &cls, sizeof cls},     {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},     {CKA_LABEL, label, 3},
            {CKA_ID, id, sizeof id - 1},       {CKA_VALUE, const_cast<unsigned char*>(secret.data()), secret.size()},
            {CKA_SIGN, &yes, sizeof yes},      {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_SENSITIVE, &yes, sizeof yes},
        };
        CK_OBJECT_HANDLE key = 0;
        // The count 9 must match the number of entries in attributes.
        EXPECT_EQ(pFunctionList->C_CreateObject(m_session.m_session, attributes, 9, &key), CKR_OK);
        m_keys.push_back(key);
        return key;
    }

    // The 64-bit counter is split into low and high 32-bit halves. For example, 2^32 + 5 passes
    // low 5 and high 1. code starts as "unset" so a call that never writes it is visible.
    std::string Code(CK_OBJECT_HANDLE key, int digits, uint64_t counter)
    {
        std::string code = "unset";
        CK_RV rv = m_crypto.ComputeOtpCode(m_session.m_session, CKM_SHA_1_HMAC, key, digits,
                                           static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), code);
        EXPECT_EQ(rv, CKR_OK);
        return code;
    }

    CCryptoUtils m_crypto;
    CSessionGuard m_session;
    std::vector<CK_OBJECT_HANDLE> m_keys;
    bool m_initialized = false;

public:
    // The keys are token objects and stay on the device. Each test calls this at its end to remove
    // what Enrol created.
    void DestroyKeys()
    {
        for (CK_OBJECT_HANDLE k : m_keys)
            pFunctionList->C_DestroyObject(m_session.m_session, k);
        m_keys.clear();
    }
};

std::vector<unsigned char> Bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

TEST_F(DeviceOtp, PublishedHotpAndTotpVectors)
{
    CK_OBJECT_HANDLE key = Enrol(Bytes(kVectorSecret));
    const char* hotp[] = {"755224", "287082", "359152", "969429", "338314",
                          "254676", "287922", "162583", "399871", "520489"};
    // HOTP codes for counters 0 to 9 with 6 digits.
    for (uint64_t counter = 0; counter < 10; ++counter)
        EXPECT_EQ(Code(key, 6, counter), hotp[counter]) << counter;
    struct {
        uint64_t time;
        const char* code;
    } totp[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
                {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000ull, "65353130"}};
    for (const auto& v : totp)
        EXPECT_EQ(Code(key, 8, OtpTimeStep(v.time)), v.code) << v.time;
    DestroyKeys();
}

// A secret as a service hands it out, parsed by the enrolment's parser, against
// oathtool at times around step boundaries and one counter above 2^32.
TEST_F(DeviceOtp, MatchOathtool)
{
    // Lower case with spaces, so ParseOtpSecret has to accept both.
    const std::string base32 = "jbsw y3dp ehpk 3pxp jbsw y3dp ehpk 3pxp";
    std::vector<unsigned char> secret;
    std::string errorText;
    ASSERT_EQ(ParseOtpSecret(base32, secret, errorText), CKR_OK) << errorText;
    CK_OBJECT_HANDLE key = Enrol(secret);
    std::string hex = zerv_test::ToHex(std::string(secret.begin(), secret.end()));
    // The times come in pairs that straddle 30-second step boundaries, such as 29 and 30, and 59
    // and 60.
    for (uint64_t t : {0ull, 29ull, 30ull, 59ull, 60ull, 1700000009ull, 1700000010ull, 1765900799ull, 1765900800ull}) {
        for (int digits : {6, 8}) {
            CommandResult r =
                RunToolLine("oathtool --totp -d " + std::to_string(digits) + " -N @" + std::to_string(t) + " " + hex);
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(Code(key, digits, OtpTimeStep(t)) + "\n", r.output) << t << " " << digits;
        }
    }
    // A counter above 2^32 exercises the high half that Code passes.
    uint64_t high = (1ull << 32) + 5;
    CommandResult r = RunToolLine("oathtool -c " + std::to_string(high) + " " + hex);
    EXPECT_EQ(Code(key, 6, high) + "\n", r.output);
    // Now, from the Linux clock: the same as oathtool's own clock, unless the
    // step ended between the two readings.
    int left = 0;
    uint64_t step = OtpCurrentStep(&left);
    EXPECT_GE(left, 1);
    // The seconds left in the current step lie between 1 and 30.
    EXPECT_LE(left, 30);
    std::string ours = Code(key, 6, step);
    std::string theirs = RunToolLine("oathtool --totp " + hex).output;
    // The step is read again, and ours is compared with oathtool's only if both readings fell in
    // the same step.
    if (OtpCurrentStep() == step) {
        EXPECT_EQ(ours + "\n", theirs);
    }
    DestroyKeys();
}

TEST_F(DeviceOtp, DigitCountsOutOfRange)
{
    CK_OBJECT_HANDLE key = Enrol(Bytes(kVectorSecret));
    // Digit counts 0, 9 and -1 are all refused with CKR_ARGUMENTS_BAD, and code must come back
    // unchanged.
    for (int digits : {0, 9, -1}) {
        std::string code = "kept";
        EXPECT_EQ(m_crypto.ComputeOtpCode(m_session.m_session, CKM_SHA_1_HMAC, key, digits, 1, 0, code),
                  CKR_ARGUMENTS_BAD);
        EXPECT_EQ(code, "kept");
    }
    std::string code = "kept";
    // A handle the test never created. Any failure is accepted, but code must still be left as it
    // was.
    EXPECT_NE(m_crypto.ComputeOtpCode(m_session.m_session, CKM_SHA_1_HMAC, 0xdeadbeef, 6, 1, 0, code), CKR_OK);
    EXPECT_EQ(code, "kept");
    DestroyKeys();
}

}  // namespace
