// Answers the provider must refuse, injected by the emulator into a dozen
// calls over TLS and over HID in both framings: an answer split in two
// messages, an answer without its last field (the output, or the result of an
// answer that has nothing else), and an answer longer than the message buffer
// whose first kMaxDeviceMessage bytes would pass for an answer. The faulted call fails as
// it must, never with a success built from part of an answer, and the next
// call reads its own answer: a C_CreateObject succeeds and a search finds
// exactly the one object it made. Only where a refused answer may still have
// a rest on its way and the framing cannot tell it from the next answer (TLS,
// plain HID) does the provider drop the link; the device then ended that
// connection's sessions and the test goes on in a new one, as an application
// would. An answer too long is read whole and dropped, keeping the link. A
// failed cryptographic call ends its operation, whatever the device made of
// it: the next Init in its session succeeds.
//
// One emulator per link; the table runs in one process.

#include "signing_token_on_link.h"
#include "vendor_exports.h"

#include <cstring>

#include <functional>

using namespace zerv_test;

namespace {

struct Fault {
    const char* name;
    const char* kind;  // the emulator's fault
};

const Fault kSplit{"Split", "split"};
const Fault kMissingField{"MissingField", "drop"};
const Fault kTooLong{"TooLong", "long"};

// What the faulted call returns where the answer, once refused, is no
// failure: an answer without its last field that is still a whole answer.
struct DroppedFieldResult {
    bool differs;
    CK_RV rv;
};

struct Call {
    const char* name;
    uint32_t function;  // the request whose answer is faulted
    // Makes the call (after any setup of its own, none with `function`) in
    // the session; returns the faulted call's result.
    std::function<CK_RV(CK_SESSION_HANDLE session)> run;
    DroppedFieldResult dropped = {false, CKR_FUNCTION_FAILED};
    // For a cryptographic call: the Init of its operation, which succeeds
    // again once the failed call ended the operation (null: none).
    std::function<CK_RV(CK_SESSION_HANDLE session)> init = nullptr;
};

CK_ATTRIBUTE_PTR DataObject(const std::string& label, std::vector<CK_ATTRIBUTE>& out)
{
    static CK_OBJECT_CLASS cls = CKO_DATA;
    static CK_BBOOL no = CK_FALSE;
    static const uint8_t value[] = "refused answers";
    out = {{CKA_CLASS, &cls, sizeof cls},
           {CKA_TOKEN, &no, sizeof no},
           {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
           {CKA_VALUE, const_cast<uint8_t*>(value), sizeof value}};
    return out.data();
}

// The session objects with this label, as the device finds them.
std::vector<CK_OBJECT_HANDLE> FindByLabel(CK_SESSION_HANDLE session, const std::string& label)
{
    CK_ATTRIBUTE search{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(C_FindObjectsInit(session, &search, 1), CKR_OK);
    CK_OBJECT_HANDLE handles[8];
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(session, handles, 8, &count), CKR_OK);
    found.assign(handles, handles + count);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    return found;
}

class RefusedAnswer : public ::testing::TestWithParam<Link> {
protected:
    void SetUp() override
    {
        token = std::make_unique<SigningTokenOnLink>(GetParam(),
                                                     "\"timeout\": 3000, "
                                                     "\"hidwaits\": {\"settle\": 0, \"probe\": 150}");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_NO_FATAL_FAILURE(token->Prepare());
    }
    void TearDown() override { C_Finalize(nullptr); }

    std::vector<Call> Calls() const
    {
        const CK_OBJECT_HANDLE publicKey = token->publicKey;
        const CK_OBJECT_HANDLE privateKey = token->privateKey;
        static const Bytes data(32, 0x61);
        uint8_t* in = const_cast<uint8_t*>(data.data());
        // An AES key of the session and the start of an encryption with it.
        auto aesKey = [](CK_SESSION_HANDLE session) {
            CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
            CK_KEY_TYPE type = CKK_AES;
            CK_BBOOL yes = CK_TRUE;
            uint8_t value[16] = {0x11};
            CK_ATTRIBUTE aes[] = {{CKA_CLASS, &cls, sizeof cls},
                                  {CKA_KEY_TYPE, &type, sizeof type},
                                  {CKA_VALUE, value, sizeof value},
                                  {CKA_ENCRYPT, &yes, 1}};
            CK_OBJECT_HANDLE key = 0;
            EXPECT_EQ(C_CreateObject(session, aes, 4, &key), CKR_OK);
            CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
            return C_EncryptInit(session, &ecb, key);
        };
        auto signInit = [privateKey](CK_SESSION_HANDLE session) {
            CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
            return C_SignInit(session, &mechanism, privateKey);
        };
        auto digestInit = [](CK_SESSION_HANDLE session) {
            CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
            return C_DigestInit(session, &mechanism);
        };
        return {
            {"OpenSession", zerv_FN_OPEN_SESSION,
             [](CK_SESSION_HANDLE) {
                 CK_SESSION_HANDLE other = 0;
                 return C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &other);
             }},
            {"GetSessionInfo", zerv_FN_GET_SESSION_INFO,
             [](CK_SESSION_HANDLE session) {
                 CK_SESSION_INFO info;
                 return C_GetSessionInfo(session, &info);
             }},
            {"GetTokenInfo", zerv_FN_GET_TOKEN_INFO,
             [](CK_SESSION_HANDLE) {
                 CK_TOKEN_INFO info;
                 return C_GetTokenInfo(0, &info);
             }},
            // The settings record stays as the caller filled it.
            {"GetTokenConfig", zerv_FN_GET_TOKEN_CONFIG,
             [](CK_SESSION_HANDLE) {
                 const uint8_t filled[8] = {1, 8, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
                 uint8_t record[8];
                 std::memcpy(record, filled, sizeof record);
                 CK_RV rv = u32GetTokenConfig(0, reinterpret_cast<TokenConfigRecord*>(record));
                 if (rv != CKR_OK) {
                     EXPECT_EQ(std::memcmp(record, filled, sizeof record), 0);
                 }
                 return rv;
             }},
            {"CreateObject", zerv_FN_CREATE_OBJECT,
             [](CK_SESSION_HANDLE session) {
                 std::vector<CK_ATTRIBUTE> attributes;
                 CK_OBJECT_HANDLE made = 0;
                 return C_CreateObject(session, DataObject("faulted", attributes), 4, &made);
             }},
            {"GetObjectSize", zerv_FN_GET_OBJECT_SIZE,
             [publicKey](CK_SESSION_HANDLE session) {
                 CK_ULONG size = 0;
                 return C_GetObjectSize(session, publicKey, &size);
             }},
            // An answer that lacks the attribute is whole: the attribute is unavailable.
            {"GetAttributeValue",
             zerv_FN_GET_ATTRIBUTE_VALUE,
             [publicKey](CK_SESSION_HANDLE session) {
                 uint8_t point[128];
                 CK_ATTRIBUTE read{CKA_EC_POINT, point, sizeof point};
                 return C_GetAttributeValue(session, publicKey, &read, 1);
             },
             {true, CKR_ATTRIBUTE_TYPE_INVALID}},
            // An answer without handles is a whole one: nothing found.
            {"FindObjects",
             zerv_FN_FIND_OBJECTS,
             [](CK_SESSION_HANDLE session) {
                 EXPECT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
                 CK_OBJECT_HANDLE handles[4];
                 CK_ULONG count = 0;
                 return C_FindObjects(session, handles, 4, &count);
             },
             {true, CKR_OK}},
            {"GenerateRandom", zerv_FN_GENERATE_RANDOM,
             [](CK_SESSION_HANDLE session) {
                 uint8_t random[40];
                 return C_GenerateRandom(session, random, sizeof random);
             }},
            {"GenerateKey", zerv_FN_GENERATE_KEY,
             [](CK_SESSION_HANDLE session) {
                 CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
                 CK_ULONG length = 16;
                 CK_ATTRIBUTE attributes[] = {{CKA_VALUE_LEN, &length, sizeof length}};
                 CK_OBJECT_HANDLE key = 0;
                 return C_GenerateKey(session, &mechanism, attributes, 1, &key);
             }},
            {"EncryptLengthQuery",
             zerv_FN_ENCRYPT,
             [aesKey, in](CK_SESSION_HANDLE session) {
                 EXPECT_EQ(aesKey(session), CKR_OK);
                 CK_ULONG length = 0;
                 return C_Encrypt(session, in, data.size(), nullptr, &length);
             },
             {},
             aesKey},
            {"Encrypt",
             zerv_FN_ENCRYPT,
             [aesKey, in](CK_SESSION_HANDLE session) {
                 EXPECT_EQ(aesKey(session), CKR_OK);
                 uint8_t out[64];
                 CK_ULONG length = sizeof out;
                 return C_Encrypt(session, in, data.size(), out, &length);
             },
             {},
             aesKey},
            {"Sign",
             zerv_FN_SIGN,
             [signInit, in](CK_SESSION_HANDLE session) {
                 EXPECT_EQ(signInit(session), CKR_OK);
                 uint8_t signature[64];
                 CK_ULONG length = sizeof signature;
                 return C_Sign(session, in, data.size(), signature, &length);
             },
             {},
             signInit},
            // The final step of the digest C_Digest composes.
            {"Digest",
             zerv_FN_DIGEST_FINAL,
             [digestInit, in](CK_SESSION_HANDLE session) {
                 EXPECT_EQ(digestInit(session), CKR_OK);
                 uint8_t digest[32];
                 CK_ULONG length = sizeof digest;
                 return C_Digest(session, in, data.size(), digest, &length);
             },
             {},
             digestInit},
        };
    }

    // One case: the call under the fault, then the next call and a search.
    void Check(const Call& call, const Fault& fault)
    {
        SCOPED_TRACE(std::string(call.name) + " with " + fault.name);
        const Link& link = GetParam();
        CK_SESSION_HANDLE session = SigningTokenOnLink::OpenUserSession();
        ASSERT_EQ(token->device->control("fault on " + std::to_string(call.function) + " 1 " + fault.kind),
                  "ok fault on " + std::to_string(call.function) + " 1 " + fault.kind + " 1");

        const CK_RV expected = &fault == &kMissingField && call.dropped.differs ? call.dropped.rv : CKR_FUNCTION_FAILED;
        const CK_RV rv = call.run(session);
        EXPECT_EQ(rv, expected) << std::hex << "0x" << rv;
        EXPECT_EQ(token->device->control("fault"), "ok fault none") << "the fault never hit its answer";

        // A refused answer costs the link where the framing cannot tell its
        // rest from the next answer; an answer too long is read whole.
        const bool dropsLink =
            std::string(link.framing) != "channel" && &fault != &kTooLong && expected == CKR_FUNCTION_FAILED;
        const std::string label = std::string("next after ") + call.name + " " + fault.name;
        std::vector<CK_ATTRIBUTE> attributes;
        CK_OBJECT_HANDLE made = 0;
        CK_RV created = C_CreateObject(session, DataObject(label, attributes), 4, &made);
        if (dropsLink) {
            EXPECT_EQ(created, static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID)) << std::hex << "0x" << created;
            session = SigningTokenOnLink::OpenUserSession();
            created = C_CreateObject(session, DataObject(label, attributes), 4, &made);
        }
        ASSERT_EQ(created, static_cast<CK_RV>(CKR_OK)) << std::hex << "0x" << created;
        C_FindObjectsFinal(session);  // a search the faulted call left open, if any
        EXPECT_EQ(FindByLabel(session, label), std::vector<CK_OBJECT_HANDLE>{made});
        // The failed call ended its operation, also where the device took it
        // as a length query that keeps it.
        if (call.init) {
            CK_RV again = call.init(session);
            EXPECT_EQ(again, static_cast<CK_RV>(CKR_OK)) << std::hex << "0x" << again;
        }
        EXPECT_EQ(C_CloseSession(session), CKR_OK);
    }

    std::unique_ptr<SigningTokenOnLink> token;
};

TEST_P(RefusedAnswer, EachCallFailsAndTheNextReadsItsOwnAnswer)
{
    for (const Call& call : Calls()) {
        for (const Fault* fault : {&kSplit, &kMissingField, &kTooLong})
            Check(call, *fault);
    }
}

// A backup or restore cut off by a refused chunk is ended on the device
// before the call returns: the next one in this process begins at once,
// where the device would otherwise take it for another program's and refuse
// it until that timed out.
// Token objects enough for storage that takes several messages each way.
void FillStorage(CK_SESSION_HANDLE session)
{
    static CK_OBJECT_CLASS cls = CKO_DATA;
    static CK_BBOOL yes = CK_TRUE;
    for (int i = 0; i < 4; ++i) {
        std::string label = "stored " + std::to_string(i);
        Bytes value(1200, static_cast<uint8_t>(0x30 + i));
        CK_ATTRIBUTE object[] = {{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_LABEL, label.data(), label.size()},
                                 {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE made = 0;
        ASSERT_EQ(C_CreateObject(session, object, 4, &made), CKR_OK);
    }
}

TEST_P(RefusedAnswer, ABackupOrRestoreCutByARefusedChunkLeavesTheNextOneFree)
{
    ASSERT_NO_FATAL_FAILURE(FillStorage(token->session));
    std::vector<uint8_t> image(512 * 1024);
    for (const Fault* fault : {&kSplit, &kTooLong}) {
        SCOPED_TRACE(fault->name);
        const std::string backupFault = std::string("fault on 59 1 ") + fault->kind;
        ASSERT_EQ(token->device->control(backupFault), "ok " + backupFault + " 1");
        uint32_t length = static_cast<uint32_t>(image.size());
        EXPECT_EQ(u32BackupStorage(0, image.data(), &length), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
        EXPECT_EQ(token->device->control("fault"), "ok fault none") << "the fault never hit its answer";
        length = static_cast<uint32_t>(image.size());
        ASSERT_EQ(u32BackupStorage(0, image.data(), &length), static_cast<CK_RV>(CKR_OK));
        ASSERT_GT(length, 4u * 1200u);

        const std::string restoreFault = std::string("fault on 60 1 ") + fault->kind;
        ASSERT_EQ(token->device->control(restoreFault), "ok " + restoreFault + " 1");
        EXPECT_EQ(u32RestoreStorage(0, image.data(), length), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
        EXPECT_EQ(token->device->control("fault"), "ok fault none") << "the fault never hit its answer";
        EXPECT_EQ(u32RestoreStorage(0, image.data(), length), static_cast<CK_RV>(CKR_OK));
    }
}

// An answer of the backup without its bytes, the last one (CKR_OK) as any
// other (0x90), fails the backup: the length handed back is what arrived,
// short of the image, and those bytes are no backup the device restores. The
// failed backup was ended on the device: the next one at once is whole, and
// it restores.
TEST_P(RefusedAnswer, ABackupWithoutTheBytesOfAnyChunkFailsAndTheNextOneRestores)
{
    ASSERT_NO_FATAL_FAILURE(FillStorage(token->session));
    std::vector<uint8_t> image(512 * 1024);
    uint32_t whole = static_cast<uint32_t>(image.size());
    ASSERT_EQ(u32BackupStorage(0, image.data(), &whole), static_cast<CK_RV>(CKR_OK));
    // Each chunk's answer in turn, until the nth request is one the backup
    // never makes: then every chunk, the last included, has been dropped once.
    int dropped = 0;
    uint32_t lastCut = 0;
    for (int nth = 1; nth <= 16; ++nth) {
        SCOPED_TRACE(nth);
        const std::string fault = "fault on 59 " + std::to_string(nth) + " drop";
        ASSERT_EQ(token->device->control(fault), "ok " + fault + " 1");
        uint32_t length = static_cast<uint32_t>(image.size());
        CK_RV rv = u32BackupStorage(0, image.data(), &length);
        if (token->device->control("fault") != "ok fault none") {
            // The backup took fewer requests: it went whole.
            EXPECT_EQ(rv, static_cast<CK_RV>(CKR_OK));
            EXPECT_EQ(length, whole);
            ASSERT_EQ(token->device->control("fault none"), "ok fault none");
            break;
        }
        ++dropped;
        EXPECT_EQ(rv, static_cast<CK_RV>(CKR_FUNCTION_FAILED)) << std::hex << "0x" << rv;
        EXPECT_LT(length, whole);
        lastCut = length;
    }
    ASSERT_GE(dropped, 3) << "the image takes several chunks";
    // Without its last chunk the image is refused by the device.
    ASSERT_GT(lastCut, 0u);
    std::vector<uint8_t> cut(image.begin(), image.begin() + lastCut);
    uint32_t length = static_cast<uint32_t>(image.size());
    ASSERT_EQ(u32BackupStorage(0, image.data(), &length), static_cast<CK_RV>(CKR_OK));
    ASSERT_EQ(length, whole);
    EXPECT_NE(u32RestoreStorage(0, cut.data(), lastCut), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(u32RestoreStorage(0, image.data(), length), static_cast<CK_RV>(CKR_OK));
}

INSTANTIATE_TEST_SUITE_P(Links, RefusedAnswer, ::testing::Values(kTls, kHidPlain, kHidChannel),
                         [](const ::testing::TestParamInfo<Link>& info) { return std::string(info.param.name); });

}  // namespace
