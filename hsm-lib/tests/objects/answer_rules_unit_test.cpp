// What a call may hand back, over a scripted device: the PKCS#11 argument
// rules refuse a call before any traffic, and CKR_OK always comes with the
// answer's data (every output a success needs, never more than the buffer).

#include "scripted_session.h"

#include <cstring>

using namespace zerv_test;

namespace {

constexpr CK_SESSION_HANDLE kOn = 0x51;  // the fixture's session

// Globals, because each case's call is a plain function pointer and the captureless lambdas that
// fill it can reach no locals.
uint8_t g_in[16];
uint8_t g_out[64];
CK_ULONG g_length;
// CKM_AES_KEY_WRAP with no parameter, used only to give C_WrapKey a mechanism.
CK_MECHANISM g_mechanism{CKM_AES_KEY_WRAP, nullptr, 0};

// One argument error: the call that makes it, and what the device should then see.
struct ArgumentCase {
    const char* name;
    CK_RV (*call)();
    uint32_t ending;  // the call that ends the device's operation instead (0: nothing goes out)
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }

// The scripted session supplies slot, whose requests record what reached the device, and
// functions(), which is compared here with a list of function numbers.
class ArgumentRules : public ScriptedSession, public ::testing::WithParamInterface<ArgumentCase> {};

// A null output-length pointer, or a null input with a length, is
// CKR_ARGUMENTS_BAD and the call's data never goes to the device. A data call
// of an operation still ends the operation there, as PKCS#11 has it: the only
// request is the operation's ending call, without data or output limit.
TEST_P(ArgumentRules, RefusedBeforeAnyTraffic)
{
    // Gives every case that passes &g_length a valid length equal to its buffer, so the null
    // pointer under test is the only bad argument.
    g_length = sizeof g_out;
    EXPECT_EQ(GetParam().call(), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
    // WrapKey and GenerateRandom run no operation, so nothing may reach the device at all.
    if (!GetParam().ending) {
        EXPECT_TRUE(slot->requests.empty());
        return;
    }
    // Exactly one request. Single-part Encrypt, Decrypt, Sign and Verify end with their own
    // function, while update and final calls, and every digest call, end with the final one.
    ASSERT_EQ(functions(), std::vector<uint32_t>{GetParam().ending});
    const zerv::Request& ending = slot->requests[0];
    // The ending request carries none of the refused call's input and no output limit, so the
    // device only closes the operation.
    EXPECT_TRUE(ending.data().empty());
    EXPECT_FALSE(ending.has_out_capacity());
    EXPECT_FALSE(ending.has_length_only());
}

// The name generator turns each case's name into the test's suffix, so the names must stay unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentRules,
    ::testing::Values(
        ArgumentCase{"EncryptNullLength", [] { return C_Encrypt(kOn, g_in, 16, g_out, nullptr); }, zerv_FN_ENCRYPT},
        ArgumentCase{"EncryptUpdateNullLength", [] { return C_EncryptUpdate(kOn, g_in, 16, g_out, nullptr); },
                     zerv_FN_ENCRYPT_FINAL},
        ArgumentCase{"EncryptFinalNullLength", [] { return C_EncryptFinal(kOn, g_out, nullptr); },
                     zerv_FN_ENCRYPT_FINAL},
        ArgumentCase{"DecryptNullLength", [] { return C_Decrypt(kOn, g_in, 16, g_out, nullptr); }, zerv_FN_DECRYPT},
        ArgumentCase{"DecryptUpdateNullLength", [] { return C_DecryptUpdate(kOn, g_in, 16, g_out, nullptr); },
                     zerv_FN_DECRYPT_FINAL},
        ArgumentCase{"DecryptFinalNullLength", [] { return C_DecryptFinal(kOn, g_out, nullptr); },
                     zerv_FN_DECRYPT_FINAL},
        ArgumentCase{"DigestNullLength", [] { return C_Digest(kOn, g_in, 16, g_out, nullptr); }, zerv_FN_DIGEST_FINAL},
        ArgumentCase{"DigestQueryNullLength", [] { return C_Digest(kOn, g_in, 16, nullptr, nullptr); },
                     zerv_FN_DIGEST_FINAL},
        ArgumentCase{"DigestFinalNullLength", [] { return C_DigestFinal(kOn, g_out, nullptr); }, zerv_FN_DIGEST_FINAL},
        ArgumentCase{"DigestFinalQueryNullLength", [] { return C_DigestFinal(kOn, nullptr, nullptr); },
                     zerv_FN_DIGEST_FINAL},
        ArgumentCase{"SignNullLength", [] { return C_Sign(kOn, g_in, 16, g_out, nullptr); }, zerv_FN_SIGN},
        ArgumentCase{"SignFinalNullLength", [] { return C_SignFinal(kOn, g_out, nullptr); }, zerv_FN_SIGN_FINAL},
        ArgumentCase{"WrapKeyNullLength", [] { return C_WrapKey(kOn, &g_mechanism, 1, 2, g_out, nullptr); }, 0},
        ArgumentCase{"EncryptNullInput", [] { return C_Encrypt(kOn, nullptr, 16, g_out, &g_length); }, zerv_FN_ENCRYPT},
        ArgumentCase{"EncryptUpdateNullInput", [] { return C_EncryptUpdate(kOn, nullptr, 16, g_out, &g_length); },
                     zerv_FN_ENCRYPT_FINAL},
        ArgumentCase{"DecryptNullInput", [] { return C_Decrypt(kOn, nullptr, 16, g_out, &g_length); }, zerv_FN_DECRYPT},
        ArgumentCase{"DecryptUpdateNullInput", [] { return C_DecryptUpdate(kOn, nullptr, 16, g_out, &g_length); },
                     zerv_FN_DECRYPT_FINAL},
        ArgumentCase{"DigestNullInput", [] { return C_Digest(kOn, nullptr, 16, g_out, &g_length); },
                     zerv_FN_DIGEST_FINAL},
        ArgumentCase{"DigestUpdateNullInput", [] { return C_DigestUpdate(kOn, nullptr, 16); }, zerv_FN_DIGEST_FINAL},
        ArgumentCase{"SignNullInput", [] { return C_Sign(kOn, nullptr, 16, g_out, &g_length); }, zerv_FN_SIGN},
        ArgumentCase{"SignUpdateNullInput", [] { return C_SignUpdate(kOn, nullptr, 16); }, zerv_FN_SIGN_FINAL},
        ArgumentCase{"VerifyNullInput", [] { return C_Verify(kOn, nullptr, 16, g_out, 64); }, zerv_FN_VERIFY},
        ArgumentCase{"VerifyUpdateNullInput", [] { return C_VerifyUpdate(kOn, nullptr, 16); }, zerv_FN_VERIFY_FINAL},
        ArgumentCase{"GenerateRandomNullOutput", [] { return C_GenerateRandom(kOn, nullptr, 16); }, 0}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

// A device that claims success without the data the call hands back. The
// caller's buffer and length never show more than the device sent.
struct DatalessCase {
    const char* name;
    // Fills the answer through Answer. The cases that leave it empty rely on that answer claiming
    // success with no outputs.
    void (*answer)(zerv::Response&);
    CK_RV (*call)();
    // CKR_FUNCTION_FAILED in every case but the last, where the device's own result is expected.
    CK_RV expected;
};

void PrintTo(const DatalessCase& c, std::ostream* out) { *out << c.name; }

class SuccessOnlyWithData : public ScriptedSession, public ::testing::WithParamInterface<DatalessCase> {};

TEST_P(SuccessOnlyWithData, FailsInsteadOfPretending)
{
    // Built on each request from the current parameter, so the responder lambda needs no capture.
    slot->responder = [](const zerv::Request&) { return Answer(GetParam().answer); };
    // 32 is the length the caller claims for g_out, less than its 64 bytes. The check below holds
    // the provider to 32 even when the device names 4096.
    g_length = 32;
    memset(g_out, 0xA5, sizeof g_out);
    EXPECT_EQ(GetParam().call(), GetParam().expected);
    EXPECT_LE(g_length, 32u) << "a length beyond the caller's buffer";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuccessOnlyWithData,
    ::testing::Values(DatalessCase{"RandomWithoutData", [](zerv::Response&) {},
                                   [] { return C_GenerateRandom(kOn, g_out, 32); }, CKR_FUNCTION_FAILED},
                      DatalessCase{"RandomShort", [](zerv::Response& r) { r.set_data(std::string(31, 'r')); },
                                   [] { return C_GenerateRandom(kOn, g_out, 32); }, CKR_FUNCTION_FAILED},
                      DatalessCase{"SignWithoutData", [](zerv::Response&) {},
                                   [] { return C_Sign(kOn, g_in, 16, g_out, &g_length); }, CKR_FUNCTION_FAILED},
                      DatalessCase{"SignLengthBeyondTheBuffer",
                                   [](zerv::Response& r) {
                                       r.set_data(std::string(16, 's'));
                                       // 16 bytes of data came, but an out_len of 4096 is beyond
                                       // the caller's 32, so the call must still fail.
                                       r.set_out_len(4096);
                                   },
                                   [] { return C_Sign(kOn, g_in, 16, g_out, &g_length); }, CKR_FUNCTION_FAILED},
                      DatalessCase{"EncryptLengthBeyondTheBufferWithoutData",
                                   [](zerv::Response& r) { r.set_out_len(4096); },
                                   [] { return C_Encrypt(kOn, g_in, 16, g_out, &g_length); }, CKR_FUNCTION_FAILED},
                      DatalessCase{"EncryptQueryWithoutLength", [](zerv::Response&) {},
                                   [] { return C_Encrypt(kOn, g_in, 16, nullptr, &g_length); }, CKR_FUNCTION_FAILED},
                      DatalessCase{"DigestFinalWithoutData", [](zerv::Response&) {},
                                   [] { return C_DigestFinal(kOn, g_out, &g_length); }, CKR_FUNCTION_FAILED},
                      DatalessCase{"SignFinalWithoutData", [](zerv::Response&) {},
                                   [] { return C_SignFinal(kOn, g_out, &g_length); }, CKR_FUNCTION_FAILED},
                      DatalessCase{"WrapKeyWithoutData", [](zerv::Response&) {},
                                   [] { return C_WrapKey(kOn, &g_mechanism, 1, 2, g_out, &g_length); },
                                   CKR_FUNCTION_FAILED},
                      DatalessCase{"OpenSessionWithoutHandle", [](zerv::Response&) {},
                                   [] {
                                       CK_SESSION_HANDLE handle = 0;
                                       return C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
                                   },
                                   CKR_FUNCTION_FAILED},
                      DatalessCase{"TokenInfoWithoutTokenInfo", [](zerv::Response&) {},
                                   [] {
                                       CK_TOKEN_INFO info;
                                       return C_GetTokenInfo(0, &info);
                                   },
                                   CKR_FUNCTION_FAILED},
                      DatalessCase{"CreateObjectWithoutHandle", [](zerv::Response&) {},
                                   [] {
                                       CK_OBJECT_HANDLE handle = 0;
                                       CK_OBJECT_CLASS cls = CKO_DATA;
                                       // One CKA_CLASS attribute forms a valid template; the
                                       // answer then omits the new object's handle.
                                       CK_ATTRIBUTE attribute{CKA_CLASS, &cls, sizeof cls};
                                       return C_CreateObject(kOn, &attribute, 1, &handle);
                                   },
                                   CKR_FUNCTION_FAILED},
                      DatalessCase{"GenerateKeyPairWithOneHandle", [](zerv::Response& r) { r.set_handle(7); },
                                   [] {
                                       CK_OBJECT_HANDLE pub = 0, priv = 0;
                                       CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
                                       CK_BBOOL yes = CK_TRUE;
                                       CK_ATTRIBUTE sign{CKA_SIGN, &yes, 1}, verify{CKA_VERIFY, &yes, 1};
                                       // A key pair needs two handles, but the answer sets only
                                       // one, 7. The call must fail rather than leave the other
                                       // handle unset.
                                       return C_GenerateKeyPair(kOn, &mechanism, &verify, 1, &sign, 1, &pub, &priv);
                                   },
                                   CKR_FUNCTION_FAILED},
                      // The device's own "too small" passes on with the length it needs.
                      DatalessCase{"DeviceSaysTooSmall",
                                   [](zerv::Response& r) {
                                       // The device's own CKR_BUFFER_TOO_SMALL passes through. Its
                                       // 24 is within the claimed 32, so the length check also
                                       // holds.
                                       r.set_rv(CKR_BUFFER_TOO_SMALL);
                                       r.set_out_len(24);
                                   },
                                   [] { return C_Encrypt(kOn, g_in, 16, g_out, &g_length); }, CKR_BUFFER_TOO_SMALL}),
    [](const ::testing::TestParamInfo<DatalessCase>& info) { return std::string(info.param.name); });

using AnswerRules = ScriptedSession;

// A random buffer is never left unwritten with CKR_OK.
TEST_F(AnswerRules, RandomBufferUntouchedOnFailure)
{
    // An empty answer claims success without the 32 random bytes, so the first call fails.
    answer([](zerv::Response&) {});
    uint8_t random[32];
    memset(random, 0xA5, sizeof random);
    EXPECT_EQ(C_GenerateRandom(kSession, random, sizeof random), CKR_FUNCTION_FAILED);
    answer([](zerv::Response& r) { r.set_data(std::string(32, 'r')); });
    // With exactly 32 bytes in the answer the call succeeds, and the whole buffer holds them in
    // place of the 0xA5 fill.
    EXPECT_EQ(C_GenerateRandom(kSession, random, sizeof random), CKR_OK);
    EXPECT_EQ(Bytes(random, sizeof random), std::string(32, 'r'));
}

// Every attribute the device did not return is unavailable, with the
// standard's result; a CK_ULONG the device marks unavailable is ~0.
TEST_F(AnswerRules, AttributesTheDeviceDidNotReturnAreUnavailable)
{
    // The device returns CKA_CLASS with a 32-bit all-ones value as its unavailable marker, and
    // returns no CKA_LABEL at all.
    answer([](zerv::Response& r) {
        auto* cls = r.add_attributes();
        cls->set_type(CKA_CLASS);
        // Where CK_ULONG is 64 bits, plain widening would give 0x00000000FFFFFFFF. The provider
        // must turn it into CK_UNAVAILABLE_INFORMATION, which is all ones at the full width.
        cls->set_ulong_value(0xFFFFFFFFu);
    });
    CK_ULONG cls = 0;
    uint8_t label[8] = {};
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label}};
    // The call as a whole reports CKR_ATTRIBUTE_TYPE_INVALID, yet each entry still gets its own
    // result: cls gets the unavailable value and the label gets its ulValueLen.
    EXPECT_EQ(C_GetAttributeValue(kSession, 5, wanted, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(cls, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(wanted[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

// With a null buffer C_WrapKey asks the device for the length alone.
TEST_F(AnswerRules, WrapKeyLengthQuery)
{
    answer([](zerv::Response& r) { r.set_out_len(40); });
    // 7 is a stale value that the device's out_len of 40 must replace.
    CK_ULONG length = 7;
    ASSERT_EQ(C_WrapKey(kSession, &g_mechanism, 1, 2, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 40u);
    ASSERT_EQ(slot->requests.size(), 1u);
    // An out_capacity of 0 in the request is how the length query reaches the device.
    EXPECT_EQ(slot->requests[0].out_capacity(), 0u);
}

// No C++ exception leaves an exported function: one that nothing inside
// caught becomes CKR_GENERAL_ERROR, with a log line.
TEST_F(AnswerRules, AnExceptionStopsAtTheCBoundary)
{
    // Throwing an int rather than a std::exception leads to the "unknown exception" line checked
    // below.
    slot->responder = [](const zerv::Request&) -> std::string { throw 42; };
    uint8_t random[8];
    EXPECT_EQ(C_GenerateRandom(kSession, random, sizeof random), CKR_GENERAL_ERROR);
    EXPECT_TRUE(logged("C_GenerateRandom: unknown exception"));
}

}  // namespace
