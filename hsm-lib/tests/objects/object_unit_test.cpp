// Object and key functions over a scripted device: request contents and the
// copy-back into the caller's structures.

#include "scripted_session.h"

#include <functional>

#include <cstring>

using namespace zerv_test;

namespace {

using ObjectRequests = ScriptedSession;

// Adds a label attribute to the scripted answer with both its length and its bytes, in the form
// the client copies back.
void AddLabel(zerv::Response& r, const std::string& label)
{
    auto* a = r.add_attributes();
    a->set_type(CKA_LABEL);
    a->set_size(static_cast<uint32_t>(label.size()));
    a->set_content(label);
}

// ---- C_GetAttributeValue ----------------------------------------------------

struct LabelCase {
    // Case name printed by PrintTo and used as the test name.
    const char* name;
    // Return value the scripted device puts in its answer.
    uint32_t deviceRv;
    bool unavailable;  // the device answers size 0xFFFFFFFF
    // Whether the caller passes a real buffer or null.
    bool withBuffer;
    // The caller's ulValueLen on entry.
    CK_ULONG bufferLength;
    CK_RV expectedRv;
    // The ulValueLen the caller should see after the call.
    CK_ULONG expectedLength;
    // Whether "hello" should land in the buffer; otherwise its first five bytes must still be '#'.
    bool copied;
};

// Prints a LabelCase by its name in googletest output.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

// Scripted-session fixture run once per LabelCase row.
class LabelCopyBack : public ScriptedSession, public ::testing::WithParamInterface<LabelCase> {};

// Answers a single-label request per case row, then checks the return value, the reported length,
// whether the buffer changed, and the exact request sent.
TEST_P(LabelCopyBack, ReportsLengthAndCopies)
{
    const LabelCase& c = GetParam();
    answer([&](zerv::Response& r) {
        r.set_rv(c.deviceRv);
        if (c.unavailable) {
            auto* a = r.add_attributes();
            a->set_type(CKA_LABEL);
            a->set_size(0xFFFFFFFF);
        } else {
            AddLabel(r, "hello");
        }
    });
    // Filled with '#' so any write into the buffer shows in the first five bytes.
    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    // A null pointer makes this a length query, whatever bufferLength is.
    CK_ATTRIBUTE attribute{CKA_LABEL, c.withBuffer ? buffer : nullptr, c.bufferLength};
    EXPECT_EQ(C_GetAttributeValue(kSession, 0x1234, &attribute, 1), c.expectedRv);
    EXPECT_EQ(attribute.ulValueLen, c.expectedLength);
    EXPECT_EQ(Bytes(buffer, 5), c.copied ? "hello" : "#####");

    ASSERT_EQ(slot->requests.size(), 1u);
    const zerv::Request& request = slot->requests[0];
    EXPECT_EQ(request.function(), zerv_FN_GET_ATTRIBUTE_VALUE);
    EXPECT_EQ(request.session(), kSession);
    EXPECT_EQ(request.handle(), 0x1234u);
    ASSERT_EQ(request.object_template_size(), 1);
    // Only the type is asked for: no size, value or typed value goes along.
    EXPECT_EQ(request.object_template(0).type(), CKA_LABEL);
    EXPECT_FALSE(request.object_template(0).has_size());
    EXPECT_FALSE(request.object_template(0).has_content());
}

// LengthQuery reports 5 for "hello" with no copy; TooSmall gives 4 < 5, so the result is
// CKR_BUFFER_TOO_SMALL with an unavailable length; ExactFit and LargerBuffer copy five bytes and
// report 5; a device error wins over local checks; a device size of 0xFFFFFFFF becomes
// CK_UNAVAILABLE_INFORMATION, and it fails as too small when a buffer is given.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelCopyBack,
    ::testing::Values(LabelCase{"LengthQuery", 0, false, false, 0, CKR_OK, 5, false},
                      LabelCase{"TooSmall", 0, false, true, 4, CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION, false},
                      LabelCase{"ExactFit", 0, false, true, 5, CKR_OK, 5, true},
                      LabelCase{"LargerBuffer", 0, false, true, 8, CKR_OK, 5, true},
                      LabelCase{"DeviceErrorWins", CKR_ATTRIBUTE_SENSITIVE, false, true, 4, CKR_ATTRIBUTE_SENSITIVE,
                                CK_UNAVAILABLE_INFORMATION, false},
                      LabelCase{"UnavailableQuery", 0, true, false, 0, CKR_OK, CK_UNAVAILABLE_INFORMATION, false},
                      LabelCase{"UnavailableIntoBuffer", 0, true, true, 16, CKR_BUFFER_TOO_SMALL,
                                CK_UNAVAILABLE_INFORMATION, false}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

// The device answers three of four asked types by typed value and returns
// CKR_ATTRIBUTE_TYPE_INVALID; the answered ones must still be copied.
TEST_F(ObjectRequests, GetAttributeValueCopiesTypedValuesAndMarksMissingTypesUnavailable)
{
    answer([](zerv::Response& r) {
        r.set_rv(CKR_ATTRIBUTE_TYPE_INVALID);
        auto* cls = r.add_attributes();
        cls->set_type(CKA_CLASS);
        // Class 3 is CKO_PRIVATE_KEY in PKCS#11.
        cls->set_ulong_value(3);
        auto* token = r.add_attributes();
        token->set_type(CKA_TOKEN);
        token->set_bool_value(true);
        auto* sensitive = r.add_attributes();
        sensitive->set_type(CKA_SENSITIVE);
        sensitive->set_bool_value(false);
    });
    // The all-0xAA pattern makes a partial write of the CK_ULONG visible.
    CK_ULONG cls = 0xAAAAAAAAAAAAAAAAul;
    // 7 is neither CK_TRUE nor CK_FALSE, so the checks show both flags were overwritten.
    CK_BBOOL token = 7, sensitive = 7;
    uint8_t id[4] = {9, 9, 9, 9};
    // CKA_ID asks for 33 bytes into a 4-byte array; since the device gives nothing for it, nothing
    // may be written there.
    CK_ATTRIBUTE wanted[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_ID, id, 33},  // not answered by the device
        {CKA_TOKEN, &token, sizeof token},
        {CKA_SENSITIVE, &sensitive, sizeof sensitive},
    };
    EXPECT_EQ(C_GetAttributeValue(kSession, 5, wanted, 4), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(cls, CKO_PRIVATE_KEY);
    // A typed ulong answer sets the length to sizeof(CK_ULONG), and each bool answer sets it to 1.
    EXPECT_EQ(wanted[0].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(wanted[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(id[0], 9);
    EXPECT_EQ(token, CK_TRUE);
    EXPECT_EQ(wanted[2].ulValueLen, 1u);
    EXPECT_EQ(sensitive, CK_FALSE);
    EXPECT_EQ(wanted[3].ulValueLen, 1u);
}

// The device answers 41 one-byte attributes; only the first 40 are copied back, and the call fails
// with CKR_FUNCTION_FAILED.
TEST_F(ObjectRequests, GetAttributeValueWith41AnswersCopiesTheFirst40AndFails)
{
    answer([](zerv::Response& r) {
        for (uint32_t i = 0; i < 41; ++i) {
            auto* a = r.add_attributes();
            a->set_type(CKA_VENDOR_DEFINED + i);
            a->set_size(1);
            // Each answer carries a distinct letter, 'A' + i, so each slot shows which answer
            // reached it.
            a->set_content(std::string(1, static_cast<char>('A' + i)));
        }
    });
    std::vector<char> values(41, '-');
    std::vector<CK_ATTRIBUTE> wanted(41);
    for (CK_ULONG i = 0; i < 41; ++i)
        wanted[i] = {CKA_VENDOR_DEFINED + i, &values[i], 1};
    EXPECT_EQ(C_GetAttributeValue(kSession, 5, wanted.data(), 41), CKR_FUNCTION_FAILED);
    for (size_t i = 0; i < 40; ++i)
        EXPECT_EQ(values[i], static_cast<char>('A' + i)) << i;
    // The 41st value stays '-' and its length is marked unavailable.
    EXPECT_EQ(values[40], '-');
    EXPECT_EQ(wanted[40].ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

// Array attributes: the device describes each nested entry as a 12-byte record
// {type, value reference, length}; the caller sees CK_ATTRIBUTE entries.
TEST_F(ObjectRequests, GetAttributeValueFillsNestedTemplateEntries)
{
    // Encodes a 32-bit value as four little-endian bytes, as the device's nested records use.
    auto word = [](uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i)
            s[i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    // Two 12-byte records: CKA_CLASS with length 8, and CKA_LABEL with length 0xFFFFFFFF, which
    // must come back as unavailable.
    std::string records = word(CKA_CLASS) + word(0) + word(8) + word(CKA_LABEL) + word(0) + word(0xFFFFFFFF);
    answer([&](zerv::Response& r) {
        auto* a = r.add_attributes();
        a->set_type(CKA_WRAP_TEMPLATE);
        a->set_size(static_cast<uint32_t>(records.size()));
        a->set_content(records);
    });
    CK_ATTRIBUTE query{CKA_WRAP_TEMPLATE, nullptr, 0};
    ASSERT_EQ(C_GetAttributeValue(kSession, 5, &query, 1), CKR_OK);
    // The length query reports space for two CK_ATTRIBUTE entries, not the 24 bytes of device
    // records.
    EXPECT_EQ(query.ulValueLen, 2 * sizeof(CK_ATTRIBUTE));

    CK_ATTRIBUTE nested[2] = {};
    CK_ATTRIBUTE full{CKA_WRAP_TEMPLATE, nested, sizeof nested};
    ASSERT_EQ(C_GetAttributeValue(kSession, 5, &full, 1), CKR_OK);
    EXPECT_EQ(full.ulValueLen, sizeof nested);
    EXPECT_EQ(nested[0].type, CKA_CLASS);
    EXPECT_EQ(nested[0].ulValueLen, 8u);
    EXPECT_EQ(nested[1].type, CKA_LABEL);
    EXPECT_EQ(nested[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // Room for one entry when two are needed is too small.
    CK_ATTRIBUTE oneEntry{CKA_WRAP_TEMPLATE, nested, sizeof(CK_ATTRIBUTE)};
    EXPECT_EQ(C_GetAttributeValue(kSession, 5, &oneEntry, 1), CKR_BUFFER_TOO_SMALL);
}

// ---- C_FindObjects -----------------------------------------------------------

TEST_F(ObjectRequests, FindObjectsReadsWholeHandleWordsUpToTheCallersMaximum)
{
    // The device's raw handle bytes, the caller's maximum count, and the handles the caller should
    // get.
    struct Case {
        std::string data;
        CK_ULONG max;
        std::vector<CK_OBJECT_HANDLE> expected;
    };
    // Ten bytes hold two whole 4-byte little-endian words, so 1 and 0x80000102 are returned and
    // the two trailing bytes are dropped.
    const std::string tenBytes("\x01\x00\x00\x00\x02\x01\x00\x80\xff\xff", 10);
    // Three handles are answered but the caller allows only two, so the third is left out.
    const std::string threeHandles("\x05\x00\x00\x00\x06\x00\x00\x00\x07\x00\x00\x00", 12);
    for (const Case& c :
         {Case{tenBytes, 8, {1, 0x80000102}}, Case{threeHandles, 2, {5, 6}}, Case{std::string(), 8, {}}}) {
        answer([&](zerv::Response& r) { r.set_data(c.data); });
        slot->requests.clear();
        CK_OBJECT_HANDLE handles[8] = {};
        // 99 shows that count is overwritten, including with 0 for an empty answer.
        CK_ULONG count = 99;
        EXPECT_EQ(C_FindObjects(kSession, handles, c.max, &count), CKR_OK);
        ASSERT_EQ(count, c.expected.size());
        EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(handles, handles + count), c.expected);
        ASSERT_EQ(slot->requests.size(), 1u);
        // The caller's maximum is sent to the device as the output capacity.
        EXPECT_EQ(slot->requests[0].out_capacity(), c.max);
    }
    // No field 3 at all: nothing found.
    answer([](zerv::Response&) {});
    CK_OBJECT_HANDLE handles[2];
    CK_ULONG count = 99;
    EXPECT_EQ(C_FindObjects(kSession, handles, 2, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
}

// ---- C_GenerateRandom --------------------------------------------------------

TEST_F(ObjectRequests, GenerateRandomDrawsKibibyteChunksInOrder)
{
    // Each request is answered with its full capacity filled with a letter for its position, 'a'
    // first, so the output shows which chunk went where.
    int call = 0;
    slot->responder = [&](const zerv::Request& request) {
        char fill = static_cast<char>('a' + call++);
        return Answer([&](zerv::Response& r) { r.set_data(std::string(request.out_capacity(), fill)); });
    };
    std::vector<uint8_t> random(2500, 0);
    ASSERT_EQ(C_GenerateRandom(kSession, random.data(), random.size()), CKR_OK);
    // 2500 bytes are drawn as 1024 + 1024 + 452, one function-42 request per chunk, in order.
    ASSERT_EQ(functions(), (std::vector<uint32_t>{42, 42, 42}));
    EXPECT_EQ(slot->requests[0].out_capacity(), 1024u);
    EXPECT_EQ(slot->requests[1].out_capacity(), 1024u);
    EXPECT_EQ(slot->requests[2].out_capacity(), 452u);
    EXPECT_EQ(random[0], 'a');
    EXPECT_EQ(random[1023], 'a');
    EXPECT_EQ(random[1024], 'b');
    EXPECT_EQ(random[2048], 'c');
    EXPECT_EQ(random[2499], 'c');
}

TEST_F(ObjectRequests, GenerateRandomStopsAtTheFirstFailingChunk)
{
    int call = 0;
    slot->responder = [&](const zerv::Request& request) {
        // Only the second request fails.
        bool fail = call++ == 1;
        return Answer([&](zerv::Response& r) {
            if (fail)
                r.set_rv(CKR_DEVICE_ERROR);
            else
                r.set_data(std::string(request.out_capacity(), 'x'));
        });
    };
    std::vector<uint8_t> random(3000, 0);
    // 3000 bytes would need three chunks, but the failure on the second ends the call with the
    // device's code and no third request.
    EXPECT_EQ(C_GenerateRandom(kSession, random.data(), random.size()), CKR_DEVICE_ERROR);
    EXPECT_EQ(slot->requests.size(), 2u);
    // The first chunk's bytes stay in the buffer even though the call failed.
    EXPECT_EQ(random[1023], 'x');
}

// A zero-length draw returns CKR_OK before the session is checked; one byte with the same unknown
// session is refused.
TEST_F(ObjectRequests, GenerateRandomOfNothingSucceedsWithoutTheDevice)
{
    uint8_t byte = 0;
    EXPECT_EQ(C_GenerateRandom(kUnknownSession, &byte, 0), CKR_OK);
    EXPECT_TRUE(slot->requests.empty());
    EXPECT_EQ(C_GenerateRandom(kUnknownSession, &byte, 1), CKR_SESSION_HANDLE_INVALID);
}

// ---- Wrap, unwrap, derive -------------------------------------------------------

TEST_F(ObjectRequests, WrapKeyWithAnEmptyBufferIsTooSmallWithoutTraffic)
{
    CK_MECHANISM mechanism{CKM_AES_KEY_WRAP, nullptr, 0};
    uint8_t buffer[8];
    CK_ULONG length = 0;
    // A buffer with length 0 is reported too small locally, with no request sent.
    EXPECT_EQ(C_WrapKey(kSession, &mechanism, 1, 2, buffer, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(slot->requests.empty());
}

TEST_F(ObjectRequests, WrapKeySendsBothKeysAndTheCapacity)
{
    // The device refuses as too small and names 40 as the needed length, which must reach the
    // caller.
    answer([](zerv::Response& r) {
        r.set_rv(CKR_BUFFER_TOO_SMALL);
        r.set_out_len(40);
    });
    uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CK_MECHANISM mechanism{CKM_AES_KEY_WRAP, iv, sizeof iv};
    uint8_t buffer[16];
    CK_ULONG length = sizeof buffer;
    EXPECT_EQ(C_WrapKey(kSession, &mechanism, 0x21, 0x42, buffer, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 40u);
    ASSERT_EQ(slot->requests.size(), 1u);
    const zerv::Request& request = slot->requests[0];
    EXPECT_EQ(request.function(), zerv_FN_WRAP_KEY);
    // The key to wrap goes in handle and the wrapping key in handle2, the reverse of the argument
    // order.
    EXPECT_EQ(request.handle(), 0x42u);   // the key to wrap
    EXPECT_EQ(request.handle2(), 0x21u);  // the wrapping key
    EXPECT_EQ(request.out_capacity(), 16u);
    EXPECT_EQ(request.mechanism().param_length(), 8u);
    EXPECT_EQ(request.mechanism().param_bytes(), Bytes(iv, 8));
    // The mechanism type is logged as eight hex digits; 0x2109 is CKM_AES_KEY_WRAP in PKCS#11.
    EXPECT_TRUE(logged("Wrap Mechanism: 0x00002109"));
}

// CKM_RSA_PKCS is sent with an empty parameter even when the caller supplies four bytes, while
// CKM_AES_KEY_WRAP sends them; both fields are present either way.
TEST_F(ObjectRequests, UnwrapKeySendsAParameterOnlyWhereTheMechanismTakesOne)
{
    struct Case {
        CK_MECHANISM_TYPE type;
        uint32_t expectedLength;
        std::string expectedBytes;
    };
    uint8_t parameter[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    answer([](zerv::Response& r) { r.set_handle(0x77); });
    for (const Case& c : {Case{CKM_RSA_PKCS, 0, ""}, Case{CKM_AES_KEY_WRAP, 4, Bytes(parameter, 4)}}) {
        slot->requests.clear();
        CK_MECHANISM mechanism{c.type, parameter, sizeof parameter};
        uint8_t wrapped[3] = {1, 2, 3};
        CK_OBJECT_HANDLE key = 0;
        // A null template with count 0 is accepted and sends no template entries.
        EXPECT_EQ(C_UnwrapKey(kSession, &mechanism, 0x30, wrapped, sizeof wrapped, nullptr, 0, &key), CKR_OK);
        EXPECT_EQ(key, 0x77u);
        ASSERT_EQ(slot->requests.size(), 1u);
        const zerv::Request& request = slot->requests[0];
        EXPECT_EQ(request.function(), zerv_FN_UNWRAP_KEY);
        EXPECT_EQ(request.mechanism().type(), c.type);
        ASSERT_TRUE(request.mechanism().has_param_length());
        EXPECT_EQ(request.mechanism().param_length(), c.expectedLength);
        ASSERT_TRUE(request.mechanism().has_param_bytes());
        EXPECT_EQ(request.mechanism().param_bytes(), c.expectedBytes);
        EXPECT_EQ(request.data(), Bytes(wrapped, 3));
        EXPECT_EQ(request.handle(), 0x30u);
        EXPECT_EQ(request.object_template_size(), 0);
    }
}

// Checks each bad argument's specific log message, then that a device error code is returned and
// logged in hex.
TEST_F(ObjectRequests, UnwrapKeyRefusesBadArgumentsWithTheirReason)
{
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    uint8_t wrapped[3] = {};
    CK_OBJECT_HANDLE key;
    // Null mechanism, null template with count 2, and null output handle are each refused locally.
    EXPECT_EQ(C_UnwrapKey(kSession, nullptr, 1, wrapped, 3, nullptr, 0, &key), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_UnwrapKey(kSession, &mechanism, 1, wrapped, 3, nullptr, 2, &key), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_UnwrapKey(kSession, &mechanism, 1, wrapped, 3, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(slot->requests.empty());
    EXPECT_TRUE(logged("C_UnwrapKey invalid params - null mech or wrapped key"));
    EXPECT_TRUE(logged("C_UnwrapKey invalid params - null template and non-null ulCount."));
    EXPECT_TRUE(logged("C_UnwrapKey invalid params - hKey is NULL."));

    answer([](zerv::Response& r) { r.set_rv(CKR_WRAPPED_KEY_INVALID); });
    EXPECT_EQ(C_UnwrapKey(kSession, &mechanism, 1, wrapped, 3, nullptr, 0, &key), CKR_WRAPPED_KEY_INVALID);
    // 0x110 is CKR_WRAPPED_KEY_INVALID written in hex.
    EXPECT_TRUE(logged("C_UnwrapKey rv = 0x110"));
}

// The ECDH public point is sent in a dedicated sub-message of the mechanism, not as raw parameter
// bytes.
TEST_F(ObjectRequests, DeriveKeySendsTheEcdhParametersAsASubMessage)
{
    answer([](zerv::Response& r) { r.set_handle(0x88); });
    // 65 bytes is the length of an uncompressed P-256 point; the contents here are filler.
    uint8_t point[65];
    memset(point, 4, sizeof point);
    CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, sizeof point, point};
    CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_ATTRIBUTE attributes[] = {{CKA_KEY_TYPE, &type, sizeof type}};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(C_DeriveKey(kSession, &mechanism, 0x12, attributes, 1, &key), CKR_OK);
    EXPECT_EQ(key, 0x88u);
    const zerv::Request& request = slot->requests.at(0);
    EXPECT_EQ(request.function(), zerv_FN_DERIVE_KEY);
    EXPECT_EQ(request.handle(), 0x12u);
    ASSERT_TRUE(request.mechanism().has_ecdh());
    EXPECT_EQ(request.mechanism().ecdh().public_bytes(), Bytes(point, sizeof point));
    // The derived key's template is sent too, with its key type as a typed ulong.
    EXPECT_EQ(request.object_template(0).ulong_value(), CKK_GENERIC_SECRET);

    // A wrong parameter size is refused before anything is sent.
    slot->requests.clear();
    // Four bytes short of sizeof(CK_ECDH1_DERIVE_PARAMS), which is refused.
    mechanism.ulParameterLen = sizeof params - 4;
    EXPECT_EQ(C_DeriveKey(kSession, &mechanism, 0x12, attributes, 1, &key), CKR_ARGUMENTS_BAD);
    // Still with the short parameter length, so this call is refused as well.
    EXPECT_EQ(C_DeriveKey(kSession, &mechanism, 0, attributes, 1, &key), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(slot->requests.empty());
}

// ---- C_GenerateKeyPair timeout -------------------------------------------------

class KeyPairTimeout : public ScriptedSession, public ::testing::WithParamInterface<bool> {};

// Key-pair generation must run with a timeout of 65000 and restore 12000 afterwards, whether or
// not the device answers.
TEST_P(KeyPairTimeout, UsesTheKeyTimeoutForTheCallOnly)
{
    const bool deviceAnswers = GetParam();
    ASSERT_EQ(slot->getTimeout(), 12000);
    int during = 0;
    slot->responder = [&](const zerv::Request&) {
        // Records the timeout in force while the request is being handled.
        during = slot->getTimeout();
        if (!deviceAnswers)
            return std::string();  // no answer: the call fails
        return Answer([](zerv::Response& r) {
            r.set_handle(0x101);
            r.set_handle2(0x102);
        });
    };
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {{CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    CK_RV rv = C_GenerateKeyPair(kSession, &mechanism, pub, 1, priv, 2, &hPub, &hPriv);
    EXPECT_EQ(during, 65000);
    EXPECT_EQ(slot->getTimeout(), 12000);
    if (deviceAnswers) {
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_EQ(hPub, 0x101u);
        EXPECT_EQ(hPriv, 0x102u);
        const zerv::Request& request = slot->requests.at(0);
        EXPECT_EQ(request.object_template_size(), 1);
        EXPECT_EQ(request.private_template_size(), 2);
        // A null mechanism parameter leaves the parameter length out of the request.
        EXPECT_FALSE(request.mechanism().has_param_length());
    } else {
        EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
        EXPECT_EQ(hPub, 0u);
        EXPECT_EQ(hPriv, 0u);
    }
}

// Runs the key-pair test once with an answering device and once with a silent one.
INSTANTIATE_TEST_SUITE_P(Outcomes, KeyPairTimeout, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "DeviceAnswers" : "DeviceSilent");
                         });

// ---- Handles and argument checks ------------------------------------------------

TEST_F(ObjectRequests, CopyObjectFailureIsLogged)
{
    answer([](zerv::Response& r) { r.set_rv(CKR_FUNCTION_FAILED); });
    CK_OBJECT_HANDLE copy = 0xDEAD;
    CK_ATTRIBUTE none{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(C_CopyObject(kSession, 9, &none, 0, &copy), CKR_FUNCTION_FAILED);
    // On failure the output handle keeps its sentinel value.
    EXPECT_EQ(copy, 0xDEADu);
    EXPECT_EQ(slot->requests.at(0).handle(), 9u);
    EXPECT_TRUE(logged("ERROR : copy obj failed"));
}

// A device error sets the size to 0; an answer with a length gives that length; success with no
// length is CKR_FUNCTION_FAILED.
TEST_F(ObjectRequests, GetObjectSizeIsZeroWhenTheDeviceGivesNone)
{
    answer([](zerv::Response& r) { r.set_rv(CKR_OBJECT_HANDLE_INVALID); });
    CK_ULONG size = 1234;
    EXPECT_EQ(C_GetObjectSize(kSession, 3, &size), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(size, 0u);
    answer([](zerv::Response& r) { r.set_out_len(320); });
    EXPECT_EQ(C_GetObjectSize(kSession, 3, &size), CKR_OK);
    EXPECT_EQ(size, 320u);  // Success without the size is no answer to this call.
    answer([](zerv::Response&) {});
    EXPECT_EQ(C_GetObjectSize(kSession, 3, &size), CKR_FUNCTION_FAILED);
}

// Each malformed call is refused with CKR_ARGUMENTS_BAD and no request is sent; an unknown session
// is refused with CKR_SESSION_HANDLE_INVALID, also with no request.
TEST_F(ObjectRequests, ArgumentErrorsNeverReachTheDevice)
{
    CK_ATTRIBUTE attribute{CKA_LABEL, nullptr, 0};
    CK_OBJECT_HANDLE handle;
    CK_ULONG count;
    CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
    // A null parameter with a nonzero length is refused by both C_GenerateKey and C_WrapKey.
    CK_MECHANISM brokenParameter{CKM_AES_KEY_GEN, nullptr, 4};
    uint8_t byte;
    EXPECT_EQ(C_CreateObject(kSession, nullptr, 1, &handle), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_CreateObject(kSession, &attribute, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_CopyObject(kSession, 1, nullptr, 2, &handle), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetAttributeValue(kSession, 1, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_FindObjectsInit(kSession, nullptr, 3), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SetAttributeValue(kSession, 1, nullptr, 1), CKR_ARGUMENTS_BAD);
    // A maximum of 0 handles is refused, unlike a zero-length random draw.
    EXPECT_EQ(C_FindObjects(kSession, &handle, 0, &count), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetObjectSize(kSession, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GenerateKey(kSession, &mechanism, &attribute, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GenerateKey(kSession, &brokenParameter, &attribute, 1, &handle), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GenerateKeyPair(kSession, &mechanism, &attribute, 1, nullptr, 1, &handle, &handle), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_WrapKey(kSession, &brokenParameter, 1, 2, nullptr, &count), CKR_ARGUMENTS_BAD);
    // A zero-length seed is refused, while a zero-length C_GenerateRandom succeeds.
    EXPECT_EQ(C_SeedRandom(kSession, &byte, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GenerateRandom(kSession, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(slot->requests.empty());
    EXPECT_EQ(C_CreateObject(kUnknownSession, &attribute, 1, &handle), CKR_SESSION_HANDLE_INVALID);
    EXPECT_TRUE(slot->requests.empty());
}

// A null template with a count of 0 is an empty template: every function
// that takes one sends the call with no attributes and returns the device's answer.
TEST_F(ObjectRequests, NullEmptyTemplatesReachTheDevice)
{
    // Each call must return the device's CKR_TEMPLATE_INCOMPLETE even though the answer also
    // carries a handle.
    answer([](zerv::Response& r) {
        r.set_rv(CKR_TEMPLATE_INCOMPLETE);
        r.set_handle(9);
    });
    CK_OBJECT_HANDLE handle = 0, second = 0;
    CK_MECHANISM keyGen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM pairGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    // Pairs each expected function code with a call that passes a null template and a count of 0.
    const std::vector<std::pair<uint32_t, std::function<CK_RV()>>> calls = {
        {zerv_FN_CREATE_OBJECT, [&] { return C_CreateObject(kSession, nullptr, 0, &handle); }},
        {zerv_FN_COPY_OBJECT, [&] { return C_CopyObject(kSession, 1, nullptr, 0, &handle); }},
        {zerv_FN_GET_ATTRIBUTE_VALUE, [&] { return C_GetAttributeValue(kSession, 1, nullptr, 0); }},
        {zerv_FN_SET_ATTRIBUTE_VALUE, [&] { return C_SetAttributeValue(kSession, 1, nullptr, 0); }},
        {zerv_FN_FIND_OBJECTS_INIT, [&] { return C_FindObjectsInit(kSession, nullptr, 0); }},
        {zerv_FN_GENERATE_KEY, [&] { return C_GenerateKey(kSession, &keyGen, nullptr, 0, &handle); }},
        {zerv_FN_GENERATE_KEY_PAIR,
         [&] { return C_GenerateKeyPair(kSession, &pairGen, nullptr, 0, nullptr, 0, &handle, &second); }},
    };
    for (const auto& [code, call] : calls) {
        slot->requests.clear();
        EXPECT_EQ(call(), CKR_TEMPLATE_INCOMPLETE) << code;
        ASSERT_EQ(slot->requests.size(), 1u) << code;
        EXPECT_EQ(slot->requests[0].function(), code);
        // Each request goes out with no template entries.
        EXPECT_EQ(slot->requests[0].object_template_size(), 0) << code;
    }
}

}  // namespace
