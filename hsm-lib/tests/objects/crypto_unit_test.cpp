// Cryptographic operations over a scripted device: length queries, chunking
// of the update functions, the composed C_Digest and the refusals that must
// happen before any traffic.

#include "scripted_session.h"

#include <cstring>
#include <functional>

using namespace zerv_test;

namespace {

using CryptoRequests = ScriptedSession;

// C_Sign and C_SignFinal with a null output buffer both set the length to 512 without sending any
// request, so the request log stays empty.
TEST_F(CryptoRequests, SignLengthQueryAnswersLocally)
{
    // Unknown session: the query never looks at it.
    CK_ULONG length = 0;
    uint8_t data[4] = {};
    EXPECT_EQ(C_Sign(kUnknownSession, data, sizeof data, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 512u);
    // Resetting to 0 proves that C_SignFinal writes 512 itself and does not simply leave the value
    // from the C_Sign query.
    length = 0;
    EXPECT_EQ(C_SignFinal(kSession, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 512u);
    EXPECT_TRUE(slot->requests.empty());
}

// The caller offers 512 bytes and the device answers with 64. The request carries the caller's
// room as out_capacity and no length_only field, and the reply's size replaces the caller's
// length.
TEST_F(CryptoRequests, SignCopiesTheSignatureAndItsLength)
{
    answer([](zerv::Response& r) { r.set_data(std::string(64, 's')); });
    uint8_t data[3] = {1, 2, 3};
    uint8_t signature[512];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(C_Sign(kSession, data, sizeof data, signature, &length), CKR_OK);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(Bytes(signature, 64), std::string(64, 's'));
    const zerv::Request& request = slot->requests.at(0);
    EXPECT_EQ(request.function(), zerv_FN_SIGN);
    EXPECT_EQ(request.data(), Bytes(data, 3));
    // out_capacity is the caller's buffer size (sizeof signature = 512), not the size of the
    // answer.
    EXPECT_EQ(request.out_capacity(), 512u);
    EXPECT_FALSE(request.has_length_only());
}

// Unlike C_Sign, C_SignFinal sends no out_capacity field, so the host must check whether the
// device's answer fits the caller's room.
TEST_F(CryptoRequests, SignFinalSendsNoCapacityAndFailsWhenTheSignatureDoesNotFit)
{
    answer([](zerv::Response& r) { r.set_data(std::string(64, 'f')); });
    uint8_t signature[128];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(C_SignFinal(kSession, signature, &length), CKR_OK);
    EXPECT_EQ(length, 64u);
    const zerv::Request& request = slot->requests.at(0);
    EXPECT_EQ(request.function(), zerv_FN_SIGN_FINAL);
    EXPECT_FALSE(request.has_out_capacity());
    EXPECT_FALSE(request.has_length_only());

    // With room for 0 bytes and a 64-byte answer, the call is expected to return
    // CKR_FUNCTION_FAILED rather than CKR_BUFFER_TOO_SMALL, and the length is left at 0.
    length = 0;
    EXPECT_EQ(C_SignFinal(kSession, signature, &length), CKR_FUNCTION_FAILED);
    EXPECT_EQ(length, 0u);
}

// A null output for C_Encrypt is not answered locally as C_Sign's is. The request goes out with
// length_only set, an explicit out_capacity of 0 and the input data, and the device's out_len of
// 256 becomes the caller's length.
TEST_F(CryptoRequests, EncryptLengthQueryMarksTheRequestAndTakesTheDevicesLength)
{
    answer([](zerv::Response& r) { r.set_out_len(256); });
    uint8_t data[16] = {};
    CK_ULONG length = 0;
    ASSERT_EQ(C_Encrypt(kSession, data, sizeof data, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 256u);
    const zerv::Request& request = slot->requests.at(0);
    EXPECT_EQ(request.function(), zerv_FN_ENCRYPT);
    ASSERT_TRUE(request.has_length_only());
    EXPECT_TRUE(request.length_only());
    ASSERT_TRUE(request.has_out_capacity());
    EXPECT_EQ(request.out_capacity(), 0u);
    EXPECT_EQ(request.data(), Bytes(data, 16));
}

// The six encrypt and decrypt calls share one check: each call is matched with its function code,
// and the Final variants take no input, so their requests must have no data field.
TEST_F(CryptoRequests, CryptFunctionsUseTheirCodesAndCopyTheOutput)
{
    struct Case {
        const char* name;
        uint32_t code;
        std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)> call;
        bool sendsData;
    };
    uint8_t in[5] = {5, 4, 3, 2, 1};
    // The lambdas capture in and the fixture by reference, so the table is only valid inside this
    // test body.
    const Case cases[] = {
        {"Encrypt", 3, [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_Encrypt(kSession, in, 5, o, l); }, true},
        {"EncryptUpdate", 6, [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_EncryptUpdate(kSession, in, 5, o, l); },
         true},
        {"EncryptFinal", 8, [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_EncryptFinal(kSession, o, l); }, false},
        {"Decrypt", 5, [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_Decrypt(kSession, in, 5, o, l); }, true},
        {"DecryptUpdate", 7, [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_DecryptUpdate(kSession, in, 5, o, l); },
         true},
        {"DecryptFinal", 9, [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_DecryptFinal(kSession, o, l); }, false},
    };
    // A single scripted reply serves every case; its 6 bytes make the expected length 6.
    answer([](zerv::Response& r) { r.set_data("output"); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared on each pass so that at(0) is the request of the current case.
        slot->requests.clear();
        uint8_t out[32];
        CK_ULONG length = sizeof out;
        ASSERT_EQ(c.call(out, &length), CKR_OK);
        EXPECT_EQ(length, 6u);
        EXPECT_EQ(Bytes(out, 6), "output");
        const zerv::Request& request = slot->requests.at(0);
        EXPECT_EQ(request.function(), c.code);
        EXPECT_EQ(request.has_data(), c.sendsData);
        EXPECT_FALSE(request.has_length_only());
        // 32 is sizeof out, the room offered by the caller.
        EXPECT_EQ(request.out_capacity(), 32u);
    }
}

// ---- Chunked updates ---------------------------------------------------------

struct ChunkCase {
    const char* name;
    uint32_t code;
    CK_ULONG length;
    int failingChunk;  // -1: none
    CK_RV expectedRv;
    // The data size of each request in sending order. For example, 4500 bytes split into {2000,
    // 2000, 500}.
    std::vector<size_t> expectedChunks;
};

// Lets gtest print the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ChunkedUpdate : public ScriptedSession, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkedUpdate, SendsBoundedChunksInOrder)
{
    const ChunkCase& c = GetParam();
    int call = 0;
    // The responder counts requests from 0. Only the request whose index equals failingChunk gets
    // CKR_DEVICE_ERROR, and -1 never matches.
    slot->responder = [&](const zerv::Request&) {
        // The post-increment compares the old value, so the first request is index 0.
        bool fail = call++ == c.failingChunk;
        return Answer([&](zerv::Response& r) { r.set_rv(fail ? CKR_DEVICE_ERROR : CKR_OK); });
    };
    std::vector<uint8_t> part(c.length + 1);  // never a null pointer, also for an empty part
    // The content varies by position, so comparing the sent bytes with the source prefix catches
    // reordered, repeated or skipped chunks.
    for (size_t i = 0; i < part.size(); ++i)
        part[i] = static_cast<uint8_t>(i * 7);
    // Any code that is not sign or verify update falls through to C_DigestUpdate.
    CK_RV rv = c.code == zerv_FN_SIGN_UPDATE     ? C_SignUpdate(kSession, part.data(), c.length)
               : c.code == zerv_FN_VERIFY_UPDATE ? C_VerifyUpdate(kSession, part.data(), c.length)
                                                 : C_DigestUpdate(kSession, part.data(), c.length);
    EXPECT_EQ(rv, c.expectedRv);
    std::vector<size_t> sizes;
    std::string sent;
    for (const auto& request : slot->requests) {
        EXPECT_EQ(request.function(), c.code);
        EXPECT_EQ(request.session(), kSession);
        EXPECT_TRUE(request.has_data());
        sizes.push_back(request.data().size());
        sent += request.data();
    }
    EXPECT_EQ(sizes, c.expectedChunks);
    // Only the prefix as long as what was sent is compared. In the failing case that is 4000
    // bytes, which proves the chunks went out in order with no gap before the provider stopped.
    EXPECT_EQ(sent, Bytes(part.data(), sent.size()));
}

// 2001 bytes leaves a 1-byte tail, and an empty part still sends one empty chunk. The 6500-byte
// case fails at index 1, so the remaining 2500 bytes are never sent and the device's error is
// returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkedUpdate,
    ::testing::Values(ChunkCase{"Sign4500", zerv_FN_SIGN_UPDATE, 4500, -1, CKR_OK, {2000, 2000, 500}},
                      ChunkCase{"Verify4000", zerv_FN_VERIFY_UPDATE, 4000, -1, CKR_OK, {2000, 2000}},
                      ChunkCase{"Digest2001", zerv_FN_DIGEST_UPDATE, 2001, -1, CKR_OK, {2000, 1}},
                      ChunkCase{"SignEmpty", zerv_FN_SIGN_UPDATE, 0, -1, CKR_OK, {0}},
                      ChunkCase{"SignStopsAtFailure", zerv_FN_SIGN_UPDATE, 6500, 1, CKR_DEVICE_ERROR, {2000, 2000}}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

// A null part with a nonzero length gets CKR_ARGUMENTS_BAD but still sends the matching final to
// end the operation. A null part with length 0 counts as an empty part and is sent as a normal
// update.
TEST_F(CryptoRequests, UpdateWithoutAPartIsRefusedUnlessThePartIsEmpty)
{
    // Refused, each sends only the final step that ends its operation.
    EXPECT_EQ(C_SignUpdate(kSession, nullptr, 5), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_DigestUpdate(kSession, nullptr, 5), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_VerifyUpdate(kSession, nullptr, 5), CKR_ARGUMENTS_BAD);
    // Exactly three requests are logged, all finals, in the order of the refused calls; none of
    // them is an update.
    EXPECT_EQ(functions(), (std::vector<uint32_t>{zerv_FN_SIGN_FINAL, zerv_FN_DIGEST_FINAL, zerv_FN_VERIFY_FINAL}));
    // The ending requests carry either no data field or an empty one; the refused bytes never go
    // out.
    for (const zerv::Request& ending : slot->requests)
        EXPECT_FALSE(ending.has_data() && !ending.data().empty());
    slot->requests.clear();
    EXPECT_EQ(C_SignUpdate(kSession, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_DigestUpdate(kSession, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_VerifyUpdate(kSession, nullptr, 0), CKR_OK);
    ASSERT_EQ(slot->requests.size(), 3u);
    const uint32_t codes[] = {zerv_FN_SIGN_UPDATE, zerv_FN_DIGEST_UPDATE, zerv_FN_VERIFY_UPDATE};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(slot->requests[i].function(), codes[i]);
        // The data field is present even though it is empty, which is how the device sees an empty
        // part rather than a missing one.
        EXPECT_TRUE(slot->requests[i].has_data());
        EXPECT_EQ(slot->requests[i].data(), "");
    }
}

// ---- Digest ------------------------------------------------------------------

struct DigestCase {
    const char* name;
    bool withData;
    CK_ULONG dataLength;
    bool withDigest;
    CK_RV finalRv;  // what the device answers to the final call
    CK_RV expectedRv;
    // The function codes of all requests, in order, checked against functions().
    std::vector<uint32_t> expectedFunctions;
    bool lengthOnly;    // the final request carries field 7
    uint32_t capacity;  // field 11 of the final request
    // The value left in the caller's length. It starts at 48 when a buffer is given and at the
    // sentinel 77 when it is not.
    CK_ULONG expectedLength;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class ComposedDigest : public ScriptedSession, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(ComposedDigest, UpdatesAndFinishesOnTheDevice)
{
    const DigestCase& c = GetParam();
    slot->responder = [&](const zerv::Request& request) {
        return Answer([&](zerv::Response& r) {
            // Only requests with function 32 are scripted; all others keep the default answer.
            if (request.function() != 32)
                return;
            r.set_rv(c.finalRv);
            // A length-only request answers 32 through out_len. Otherwise only a successful answer
            // carries 32 bytes of 'd', so a failing final returns no data.
            if (request.length_only())
                r.set_out_len(32);
            else if (c.finalRv == CKR_OK)
                r.set_data(std::string(32, 'd'));
        });
    };
    uint8_t data[10] = {};
    uint8_t digest[48];
    // 77 is a sentinel: EmptyLengthQueryFails expects it unchanged, which proves a failed query
    // does not write the length.
    CK_ULONG length = c.withDigest ? sizeof digest : 77;
    CK_RV rv = C_Digest(kSession, c.withData ? data : nullptr, c.dataLength, c.withDigest ? digest : nullptr, &length);
    EXPECT_EQ(rv, c.expectedRv);
    EXPECT_EQ(functions(), c.expectedFunctions);
    EXPECT_EQ(length, c.expectedLength);
    // The last request is the final step. Its length_only presence and out_capacity (0 when only a
    // length is asked) are what the cases check.
    const zerv::Request& final = slot->requests.back();
    EXPECT_EQ(final.has_length_only(), c.lengthOnly);
    EXPECT_EQ(final.out_capacity(), c.capacity);
    // The message bytes are checked only when both data and buffer are given, since only
    // DataAndDigest sends two requests.
    if (c.withData && c.withDigest) {
        EXPECT_EQ(slot->requests.front().data(), Bytes(data, c.dataLength));
    }
}

// LengthQuery sends just the final, marked length-only with capacity 0, so the message is not sent
// for a query. NoDataIntoBuffer sends only a final with capacity 48, and the device error leaves
// the length at 48.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposedDigest,
    ::testing::Values(
        DigestCase{"DataAndDigest", true, 10, true, CKR_OK, CKR_OK, {31, 32}, false, 48, 32},
        DigestCase{"LengthQuery", true, 10, false, CKR_OK, CKR_OK, {32}, true, 0, 32},
        // No data (an empty message) and no buffer: a length query, as with data.
        DigestCase{"EmptyLengthQuery", false, 0, false, CKR_OK, CKR_OK, {32}, true, 0, 32},
        DigestCase{"EmptyLengthQueryFails", false, 0, false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, {32}, true, 0, 77},
        DigestCase{"NoDataIntoBuffer", false, 0, true, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, {32}, false, 48, 48}),
    [](const ::testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); });

// When the device refuses the update, C_Digest returns that code and never sends the final, so
// only one request is logged.
TEST_F(CryptoRequests, DigestStopsWhenTheUpdateFails)
{
    answer([](zerv::Response& r) { r.set_rv(CKR_OPERATION_NOT_INITIALIZED); });
    uint8_t data[4] = {}, digest[32];
    CK_ULONG length = sizeof digest;
    EXPECT_EQ(C_Digest(kSession, data, 4, digest, &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(functions(), (std::vector<uint32_t>{31}));
}

// What the provider remembers where the device cannot tell: C_Digest is made
// of the device's update and final, and C_Sign's length query never reaches
// it. A scripted device answers every digest final as a 32-byte digest.
struct PartsCase {
    const char* name;
    // The calls run in order on the same session, and their return codes are compared with results
    // element by element.
    std::vector<std::function<CK_RV()>> calls;
    std::vector<CK_RV> results;
    std::vector<uint32_t> functions;  // what reached the device
};

void PrintTo(const PartsCase& c, std::ostream* os) { *os << c.name; }

class ProviderParts : public ScriptedSession, public ::testing::WithParamInterface<PartsCase> {};

constexpr CK_SESSION_HANDLE kParts = 0x51;  // the fixture's session

uint8_t g_partData[8] = {1, 2, 3, 4, 5, 6, 7, 8};
uint8_t g_partOut[64];
// These are globals so the capture-free lambdas in the case table can reach them. g_partLength
// carries over between calls, so a length query starts from whatever the previous call left.
CK_ULONG g_partLength;

// Digests the 8 bytes of g_partData into g_partOut and offers room bytes. room must not exceed 64,
// the size of g_partOut.
CK_RV DigestInto(CK_ULONG room)
{
    g_partLength = room;
    return C_Digest(kParts, g_partData, 8, g_partOut, &g_partLength);
}

TEST_P(ProviderParts, KeepsSingleAndMultiPartApart)
{
    const PartsCase& c = GetParam();
    // Only digest finals and single-part signs are scripted. A length-only request gets 32. A
    // request with less than 32 bytes of room gets CKR_BUFFER_TOO_SMALL with out_len 32. Any other
    // request, including one with no out_capacity field, gets a 32-byte digest.
    slot->responder = [](const zerv::Request& request) {
        return Answer([&](zerv::Response& r) {
            if (request.function() != zerv_FN_DIGEST_FINAL && request.function() != zerv_FN_SIGN)
                return;
            if (request.length_only())
                r.set_out_len(32);
            else if (request.has_out_capacity() && request.out_capacity() < 32) {
                r.set_rv(CKR_BUFFER_TOO_SMALL);
                r.set_out_len(32);
            } else
                r.set_data(std::string(32, 'd'));
        });
    };
    std::vector<CK_RV> results;
    // Every call runs even after a failure, so the whole sequence of results and traffic is
    // compared.
    for (const auto& call : c.calls)
        results.push_back(call());
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(functions(), c.functions);
}

// In DigestTooSmallThenQueryThenRoom, room of 4 is below 32. The operation stays open after
// CKR_BUFFER_TOO_SMALL, so the query and the retry send only finals, and the 8 bytes go out once.
// The Sign cases log no request for the query, because C_Sign answers lengths locally; the refused
// update is then ended with SIGN_FINAL.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ProviderParts,
    ::testing::Values(
        // A call of the other kind than the operation took is refused and,
        // as every failed call, ends the operation: on the device too, with
        // the operation's final step, and the next call starts afresh.
        PartsCase{"DigestAfterUpdate",
                  {[] { return C_DigestUpdate(kParts, g_partData, 8); }, [] { return DigestInto(64); },
                   [] { return DigestInto(64); }},
                  {CKR_OK, CKR_OPERATION_ACTIVE, CKR_OK},
                  {zerv_FN_DIGEST_UPDATE, zerv_FN_DIGEST_FINAL, zerv_FN_DIGEST_UPDATE, zerv_FN_DIGEST_FINAL}},
        // The data goes out once: the retries only finish.
        PartsCase{"DigestTooSmallThenQueryThenRoom",
                  {[] { return DigestInto(4); }, [] { return C_Digest(kParts, g_partData, 8, nullptr, &g_partLength); },
                   [] { return DigestInto(64); }},
                  {CKR_BUFFER_TOO_SMALL, CKR_OK, CKR_OK},
                  {zerv_FN_DIGEST_UPDATE, zerv_FN_DIGEST_FINAL, zerv_FN_DIGEST_FINAL, zerv_FN_DIGEST_FINAL}},
        PartsCase{"DigestQueryThenUpdate",
                  {[] { return C_Digest(kParts, g_partData, 8, nullptr, &g_partLength); },
                   [] { return C_DigestUpdate(kParts, g_partData, 8); },
                   [] { return C_DigestUpdate(kParts, g_partData, 8); }},
                  {CKR_OK, CKR_OPERATION_ACTIVE, CKR_OK},
                  {zerv_FN_DIGEST_FINAL, zerv_FN_DIGEST_FINAL, zerv_FN_DIGEST_UPDATE}},
        PartsCase{"DigestQueryThenFinal",
                  {[] { return C_Digest(kParts, g_partData, 8, nullptr, &g_partLength); },
                   [] { return C_DigestFinal(kParts, g_partOut, &g_partLength); }, [] { return DigestInto(64); }},
                  {CKR_OK, CKR_OPERATION_ACTIVE, CKR_OK},
                  {zerv_FN_DIGEST_FINAL, zerv_FN_DIGEST_FINAL, zerv_FN_DIGEST_UPDATE, zerv_FN_DIGEST_FINAL}},
        PartsCase{"DigestQueryThenKey",
                  {[] { return C_Digest(kParts, g_partData, 8, nullptr, &g_partLength); },
                   [] { return C_DigestKey(kParts, 7); }, [] { return C_DigestKey(kParts, 7); }},
                  {CKR_OK, CKR_OPERATION_ACTIVE, CKR_OK},
                  {zerv_FN_DIGEST_FINAL, zerv_FN_DIGEST_FINAL, zerv_FN_DIGEST_KEY}},
        PartsCase{
            "SignQueryThenUpdate",
            {[] { return C_Sign(kParts, g_partData, 8, nullptr, &g_partLength); },
             [] { return C_SignUpdate(kParts, g_partData, 8); }, [] { return C_SignUpdate(kParts, g_partData, 8); }},
            {CKR_OK, CKR_OPERATION_ACTIVE, CKR_OK},
            {zerv_FN_SIGN_FINAL, zerv_FN_SIGN_UPDATE}},
        PartsCase{"SignQueryThenFinal",
                  {[] { return C_Sign(kParts, g_partData, 8, nullptr, &g_partLength); },
                   [] { return C_SignFinal(kParts, g_partOut, &g_partLength); },
                   [] { return C_SignUpdate(kParts, g_partData, 8); }},
                  {CKR_OK, CKR_OPERATION_ACTIVE, CKR_OK},
                  {zerv_FN_SIGN_FINAL, zerv_FN_SIGN_UPDATE}}),
    [](const ::testing::TestParamInfo<PartsCase>& info) { return std::string(info.param.name); });

// ---- Init functions ------------------------------------------------------------

TEST_F(CryptoRequests, OaepWithAWrongParameterSizeIsRefusedWithoutTraffic)
{
    CK_RSA_PKCS_OAEP_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    // The parameter length is 4 bytes larger than the OAEP struct. Both inits refuse it before any
    // request is sent.
    CK_MECHANISM mechanism{CKM_RSA_PKCS_OAEP, &params, sizeof params + 4};
    EXPECT_EQ(C_EncryptInit(kSession, &mechanism, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_DecryptInit(kSession, &mechanism, 1), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(slot->requests.empty());

    // With the exact struct size, the init goes out with key handle 0x66 and the OAEP hash and MGF
    // fields copied into the mechanism message.
    mechanism.ulParameterLen = sizeof params;
    ASSERT_EQ(C_DecryptInit(kSession, &mechanism, 0x66), CKR_OK);
    const zerv::Request& request = slot->requests.at(0);
    EXPECT_EQ(request.function(), zerv_FN_DECRYPT_INIT);
    EXPECT_EQ(request.handle(), 0x66u);
    ASSERT_TRUE(request.mechanism().has_oaep());
    EXPECT_EQ(request.mechanism().oaep().hash_algorithm(), CKM_SHA256);
    EXPECT_EQ(request.mechanism().oaep().mgf(), CKG_MGF1_SHA256);
}

// Both a null mechanism and a mechanism with a null parameter but a length of 16 are refused
// locally. Each refusal logs a message that names its own function.
TEST_F(CryptoRequests, EncryptAndDecryptInitExplainTheirRefusals)
{
    CK_MECHANISM noParameter{CKM_AES_CBC, nullptr, 16};
    // The two inits share a signature, so they can be iterated as function pointers.
    for (auto init : {C_EncryptInit, C_DecryptInit}) {
        EXPECT_EQ(init(kSession, nullptr, 1), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(init(kSession, &noParameter, 1), CKR_ARGUMENTS_BAD);
    }
    EXPECT_TRUE(slot->requests.empty());
    for (std::string name : {"C_EncryptInit", "C_DecryptInit"}) {
        EXPECT_TRUE(logged(name + " invalid params - mechanism is NULL."));
        EXPECT_TRUE(logged(name + " invalid params - mechanism is NULL but param len is not null."));
    }
}

TEST_F(CryptoRequests, SignAndVerifyInitLogTheirCallAndMechanismAndSendItWithItsLength)
{
    // The device refuses with CKR_KEY_TYPE_INCONSISTENT, which must be passed through unchanged.
    // The return line is logged under the name SignVerifyInit.
    answer([](zerv::Response& r) { r.set_rv(CKR_KEY_TYPE_INCONSISTENT); });
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss};
    EXPECT_EQ(C_SignInit(kSession, &mechanism, 0x44), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_TRUE(logged("TRACE : C_SignInit"));
    EXPECT_TRUE(logged("DEBUG : Mechanism: 0x00000043"));
    EXPECT_TRUE(logged("INFO : SignVerifyInit returned 0x63"));
    const zerv::Request& request = slot->requests.at(0);
    EXPECT_EQ(request.function(), zerv_FN_SIGN_INIT);
    EXPECT_EQ(request.handle(), 0x44u);
    EXPECT_EQ(request.mechanism().param_length(), sizeof pss);
    // The PSS parameter is sent as its raw bytes together with their length, byte for byte.
    EXPECT_EQ(request.mechanism().param_bytes(), Bytes(&pss, sizeof pss));

    EXPECT_EQ(C_VerifyInit(kSession, &mechanism, 0x45), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_TRUE(logged("TRACE : C_VerifyInit"));
    EXPECT_EQ(slot->requests.at(1).function(), zerv_FN_VERIFY_INIT);
}

// When the mechanism has no parameter, the digest init sends the type and omits the param_length
// field entirely.
TEST_F(CryptoRequests, DigestInitSendsTheMechanismWithoutLength)
{
    CK_MECHANISM mechanism{CKM_SHA384, nullptr, 0};
    ASSERT_EQ(C_DigestInit(kSession, &mechanism), CKR_OK);
    const zerv::Request& request = slot->requests.at(0);
    EXPECT_EQ(request.function(), zerv_FN_DIGEST_INIT);
    EXPECT_EQ(request.mechanism().type(), CKM_SHA384);
    EXPECT_FALSE(request.mechanism().has_param_length());
}

// C_Verify sends the data in data and the signature in data2. C_VerifyFinal sends the signature in
// data. A null signature is refused, yet one empty C_Verify still goes out to end the device's
// operation.
TEST_F(CryptoRequests, VerifySendsDataAndSignatureApart)
{
    uint8_t data[3] = {1, 2, 3}, signature[4] = {9, 8, 7, 6};
    ASSERT_EQ(C_Verify(kSession, data, 3, signature, 4), CKR_OK);
    EXPECT_EQ(slot->requests.at(0).data(), Bytes(data, 3));
    EXPECT_EQ(slot->requests.at(0).data2(), Bytes(signature, 4));
    ASSERT_EQ(C_VerifyFinal(kSession, signature, 4), CKR_OK);
    EXPECT_EQ(slot->requests.at(1).function(), zerv_FN_VERIFY_FINAL);
    EXPECT_EQ(slot->requests.at(1).data(), Bytes(signature, 4));
    // Refused on the host: only the single-part call that ends the operation goes out.
    EXPECT_EQ(C_Verify(kSession, data, 3, nullptr, 0), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(slot->requests.size(), 3u);
    EXPECT_EQ(slot->requests.at(2).function(), zerv_FN_VERIFY);
    EXPECT_TRUE(slot->requests.at(2).data().empty());
}

// 2100 bytes in a single C_Sign are refused with CKR_DATA_LEN_RANGE.
TEST_F(CryptoRequests, OversizedSingleCallFailsWithDataLenRangeAndEndsTheOperation)
{
    std::vector<uint8_t> data(2100);
    uint8_t signature[512];
    CK_ULONG length = sizeof signature;
    EXPECT_EQ(C_Sign(kSession, data.data(), data.size(), signature, &length), CKR_DATA_LEN_RANGE);
    // The data never went out; an empty C_Sign ended the device's operation.
    ASSERT_EQ(functions(), (std::vector<uint32_t>{zerv_FN_SIGN}));
    EXPECT_TRUE(slot->requests[0].data().empty());
    // The ending request carries no out_capacity, unlike a normal C_Sign, which sends the caller's
    // 512.
    EXPECT_FALSE(slot->requests[0].has_out_capacity());
}

}  // namespace
