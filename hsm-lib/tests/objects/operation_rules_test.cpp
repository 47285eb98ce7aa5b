// When a cryptographic operation ends, against the emulated device over TLS
// and HID: each of encrypt, decrypt, digest, sign and verify through the same
// table of calls, with the call's result and whether a new Init is then
// accepted (the operation ended) or answered CKR_OPERATION_ACTIVE. Every
// single-part call and final step ends its operation, whatever its result,
// but a successful length query and CKR_BUFFER_TOO_SMALL: also a call of the
// other kind than the operation took, refused with CKR_OPERATION_ACTIVE on
// the device or on the host. Where an operation survives a call, it is
// finished and its output checked with OpenSSL.

#include "signing_token_on_link.h"

#include <functional>

using namespace zerv_test;

namespace {

// Five builders each return an Operation of closures bound by value to the session, key and
// expected output, and each also sets m_input. Check reads the case's Step, starts the operation,
// makes that Step's calls and compares the result with the code it expects. It then calls Init
// again, which succeeds only if the operation has ended, and finishes whichever operation is left
// with one whole single-part call. SetUp must run first, because the builders capture the
// ciphertext, hash and signature it derives, and the test body must fill m_verifierKey before
// sign() captures its pointer.
const Bytes kAesKey(16, 0x3c);
const Bytes kIv(16, 0x5a);
const Bytes kPlain(32, 0x41);  // two AES blocks
const Bytes kOdd(15, 0x42);    // no whole block: refused by the device

// One operation as the table drives it. `single` and `final` take an output
// buffer and a length pointer (verify: the signature and its length).
struct Operation {
    const char* name;
    // Check expects this to succeed the first time, and reads the result of a second call as a
    // probe of whether the earlier operation ended.
    std::function<CK_RV()> init;
    std::function<CK_RV(const Bytes&, uint8_t*, CK_ULONG*)> single;
    std::function<CK_RV(const Bytes&)> update;
    std::function<CK_RV(uint8_t*, CK_ULONG*)> final;
    std::function<CK_RV()> deviceError;  // a data call the device refuses
    // An update the device takes, then a final step it refuses (null: the
    // device refuses no final step of this operation).
    std::function<CK_RV()> finalError;
    // Check treats a null checkOutput as the mark of the verify operation.
    std::function<bool(const Bytes&)> checkOutput;  // the whole output of kPlain (null: verify)
};

// Each value selects one branch of Check's switch; FinalDeviceError applies only to operations
// that set finalError.
enum class Step {
    NullLength,
    NullData,
    DeviceError,
    FinalDeviceError,
    TooSmall,
    LengthQuery,
    SingleThenUpdate,
    UpdateThenSingle,
    FinalAfterLengthQuery,
    AfterEnd
};

// The name is what PrintTo writes when gtest prints a case.
struct RuleCase {
    const char* name;
    Step step;
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

// The base supplies token, testCase() and the Name generator that the instantiation uses.
class OperationRules : public LinkCaseTest<RuleCase, 3000> {
protected:
    void SetUp() override
    {
        LinkCaseTest::SetUp();
        // If the base SetUp failed fatally, the session cannot be relied on, so no key is created
        // on it.
        if (HasFatalFailure())
            return;
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_AES;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE aes[] = {{CKA_CLASS, &cls, sizeof cls},
                              {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_VALUE, const_cast<uint8_t*>(kAesKey.data()), kAesKey.size()},
                              {CKA_ENCRYPT, &yes, 1},
                              {CKA_DECRYPT, &yes, 1}};
        // The template carries no CKA_TOKEN, and its five attributes match the count passed here.
        ASSERT_EQ(C_CreateObject(s(), aes, 5, &m_aes), CKR_OK);
        // The expected ciphertext is computed on the host with the same key and IV that the CBC
        // mechanism in crypt() uses.
        m_cipher = AesEncrypt(EVP_aes_128_cbc(), kAesKey, kIv, kPlain, false);
        m_hash = Digest(EVP_sha256(), kPlain);
        // This signature is made on the device and is the valid one that verify() passes to
        // C_Verify and C_VerifyFinal.
        m_signature = Signature(kPlain);
    }

    CK_SESSION_HANDLE s() const { return token->session; }

    // An ECDSA signature over kPlain as raw input, made on the device.
    Bytes Signature(const Bytes& data)
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that
        // return void.
        CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
        EXPECT_EQ(C_SignInit(s(), &mechanism, token->privateKey), CKR_OK);
        Bytes out(64);
        CK_ULONG length = out.size();
        EXPECT_EQ(C_Sign(s(), const_cast<uint8_t*>(data.data()), data.size(), out.data(), &length), CKR_OK);
        // The buffer is cut to the length that C_Sign reports.
        out.resize(length);
        return out;
    }

    Operation crypt(bool encrypt)
    {
        CK_SESSION_HANDLE on = s();
        CK_OBJECT_HANDLE key = m_aes;
        // Decrypt takes the host-made ciphertext and must give kPlain back; encrypt does the
        // reverse.
        Bytes input = encrypt ? kPlain : m_cipher;
        Bytes expected = encrypt ? m_cipher : kPlain;
        auto in = [](const Bytes& data) { return const_cast<uint8_t*>(data.data()); };
        Operation op;
        op.name = encrypt ? "encrypt" : "decrypt";
        op.init = [=] {
            CK_MECHANISM mechanism{CKM_AES_CBC, const_cast<uint8_t*>(kIv.data()), kIv.size()};
            return encrypt ? C_EncryptInit(on, &mechanism, key) : C_DecryptInit(on, &mechanism, key);
        };
        op.single = [=](const Bytes& data, uint8_t* out, CK_ULONG* length) {
            return encrypt ? C_Encrypt(on, in(data), data.size(), out, length)
                           : C_Decrypt(on, in(data), data.size(), out, length);
        };
        op.update = [=](const Bytes& data) {
            // The update's output is thrown away; 64 bytes is enough for the 32 bytes that two
            // blocks give.
            uint8_t out[64];
            CK_ULONG length = sizeof out;
            return encrypt ? C_EncryptUpdate(on, in(data), data.size(), out, &length)
                           : C_DecryptUpdate(on, in(data), data.size(), out, &length);
        };
        op.final = [=](uint8_t* out, CK_ULONG* length) {
            return encrypt ? C_EncryptFinal(on, out, length) : C_DecryptFinal(on, out, length);
        };
        // A 15-byte input is not a whole block, so the single-part call is refused with the length
        // code that Check expects.
        op.deviceError = [=] {
            uint8_t out[64];
            CK_ULONG length = sizeof out;
            return encrypt ? C_Encrypt(on, in(kOdd), kOdd.size(), out, &length)
                           : C_Decrypt(on, in(kOdd), kOdd.size(), out, &length);
        };
        // The 15-byte update is accepted, and the final step then refuses the partial block left
        // over. A failing update returns its own code, so Check reports a mismatch.
        op.finalError = [=] {
            uint8_t out[64];
            CK_ULONG length = sizeof out;
            CK_RV rv = encrypt ? C_EncryptUpdate(on, in(kOdd), kOdd.size(), out, &length)
                               : C_DecryptUpdate(on, in(kOdd), kOdd.size(), out, &length);
            if (rv != CKR_OK)
                return rv;
            length = sizeof out;
            return encrypt ? C_EncryptFinal(on, out, &length) : C_DecryptFinal(on, out, &length);
        };
        op.checkOutput = [=](const Bytes& out) { return out == expected; };
        m_input = input;
        return op;
    }

    Operation digest()
    {
        CK_SESSION_HANDLE on = s();
        // The private key passed to C_DigestKey is expected to draw CKR_KEY_INDIGESTIBLE. Digest
        // sets no finalError, so FinalDeviceError skips it.
        CK_OBJECT_HANDLE indigestible = token->privateKey;
        Bytes expected = m_hash;
        Operation op;
        op.name = "digest";
        op.init = [=] {
            CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
            return C_DigestInit(on, &mechanism);
        };
        op.single = [=](const Bytes& data, uint8_t* out, CK_ULONG* length) {
            return C_Digest(on, const_cast<uint8_t*>(data.data()), data.size(), out, length);
        };
        op.update = [=](const Bytes& data) {
            return C_DigestUpdate(on, const_cast<uint8_t*>(data.data()), data.size());
        };
        op.final = [=](uint8_t* out, CK_ULONG* length) { return C_DigestFinal(on, out, length); };
        op.deviceError = [=] { return C_DigestKey(on, indigestible); };
        op.checkOutput = [=](const Bytes& out) { return out == expected; };
        m_input = kPlain;
        return op;
    }

    Operation sign()
    {
        CK_SESSION_HANDLE on = s();
        CK_OBJECT_HANDLE key = token->privateKey;
        Operation op;
        op.name = "sign";
        op.init = [=] {
            CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
            return C_SignInit(on, &mechanism, key);
        };
        op.single = [=](const Bytes& data, uint8_t* out, CK_ULONG* length) {
            return C_Sign(on, const_cast<uint8_t*>(data.data()), data.size(), out, length);
        };
        op.update = [=](const Bytes& data) { return C_SignUpdate(on, const_cast<uint8_t*>(data.data()), data.size()); };
        op.final = [=](uint8_t* out, CK_ULONG* length) { return C_SignFinal(on, out, length); };
        op.deviceError = [=] {
            Bytes tooLong(1100, 7);  // raw ECDSA input is at most 1024 bytes
            uint8_t out[64];
            CK_ULONG length = sizeof out;
            return C_Sign(on, tooLong.data(), tooLong.size(), out, &length);
        };
        // The update of 1100 bytes is accepted, and the final step refuses the total with
        // CKR_DATA_LEN_RANGE.
        op.finalError = [=] {
            Bytes tooLong(1100, 7);
            CK_RV rv = C_SignUpdate(on, tooLong.data(), tooLong.size());
            if (rv != CKR_OK)
                return rv;
            uint8_t out[64];
            CK_ULONG length = sizeof out;
            return C_SignFinal(on, out, &length);
        };
        // A raw pointer is captured, so m_verifierKey must already be filled and must outlive the
        // closure; EachOperation fills it before building the operations.
        EVP_PKEY* verifier = m_verifierKey.get();
        // ECDSA signatures differ from one call to the next, so output is checked by verifying it,
        // not by comparison.
        op.checkOutput = [=](const Bytes& out) { return VerifyEcdsa(verifier, kPlain, out); };
        m_input = kPlain;
        return op;
    }

    Operation verify()
    {
        CK_SESSION_HANDLE on = s();
        CK_OBJECT_HANDLE key = token->publicKey;
        Bytes signature = m_signature;
        Operation op;
        op.name = "verify";
        op.init = [=] {
            CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
            return C_VerifyInit(on, &mechanism, key);
        };
        // A null length pointer stands for a missing signature.
        op.single = [=](const Bytes& data, uint8_t*, CK_ULONG* length) {
            // Copied because C_Verify takes a non-const pointer.
            Bytes sig = signature;
            // In the NullLength case Check passes a null length, so this sends a null signature
            // with a nonzero length and expects CKR_ARGUMENTS_BAD.
            return C_Verify(on, const_cast<uint8_t*>(data.data()), data.size(), length ? sig.data() : nullptr,
                            sig.size());
        };
        op.update = [=](const Bytes& data) {
            return C_VerifyUpdate(on, const_cast<uint8_t*>(data.data()), data.size());
        };
        op.final = [=](uint8_t*, CK_ULONG*) {
            Bytes sig = signature;
            return C_VerifyFinal(on, sig.data(), sig.size());
        };
        op.deviceError = [=] {
            Bytes wrong = signature;
            // Flipping one bit in the copy makes the signature fail on the device, which should
            // answer CKR_SIGNATURE_INVALID.
            wrong[5] ^= 1;
            return C_Verify(on, const_cast<uint8_t*>(kPlain.data()), kPlain.size(), wrong.data(), wrong.size());
        };
        op.finalError = [=] {
            CK_RV rv = C_VerifyUpdate(on, const_cast<uint8_t*>(kPlain.data()), kPlain.size());
            if (rv != CKR_OK)
                return rv;
            Bytes wrong = signature;
            wrong[5] ^= 1;
            return C_VerifyFinal(on, wrong.data(), wrong.size());
        };
        m_input = kPlain;
        return op;
    }

    // Runs the case's calls after Init; returns their result and whether the
    // operation was still running afterwards (checked by a new Init).
    void Check(Operation op)
    {
        const Step step = testCase().step;
        SCOPED_TRACE(op.name);
        // Only verify() leaves checkOutput unset.
        const bool isVerify = !op.checkOutput;
        ASSERT_EQ(op.init(), CKR_OK);
        uint8_t out[64];
        CK_ULONG length = sizeof out;
        CK_RV rv = CKR_OK;
        CK_RV expected = CKR_OK;
        // Stays false for every case except TooSmall and LengthQuery, the only calls expected to
        // leave the operation running.
        bool stillRunning = false;
        switch (step) {
        case Step::NullLength:
            rv = op.single(m_input, out, nullptr);
            expected = CKR_ARGUMENTS_BAD;
            break;
        case Step::NullData: {
            // Null data with a length of 16. Verify passes out, 64 bytes, as its signature
            // argument.
            rv = isVerify                            ? C_Verify(s(), nullptr, 16, out, 64)
                 : op.name == std::string("digest")  ? C_Digest(s(), nullptr, 16, out, &length)
                 : op.name == std::string("sign")    ? C_Sign(s(), nullptr, 16, out, &length)
                 : op.name == std::string("encrypt") ? C_Encrypt(s(), nullptr, 16, out, &length)
                                                     : C_Decrypt(s(), nullptr, 16, out, &length);
            expected = CKR_ARGUMENTS_BAD;
            break;
        }
        case Step::DeviceError:
            rv = op.deviceError();
            expected = isVerify                            ? CKR_SIGNATURE_INVALID
                       : op.name == std::string("digest")  ? CKR_KEY_INDIGESTIBLE
                       : op.name == std::string("decrypt") ? CKR_ENCRYPTED_DATA_LEN_RANGE
                                                           : CKR_DATA_LEN_RANGE;
            break;
        case Step::FinalDeviceError:
            // Digest sets no finalError, so the case ends here for it, without the second Init
            // probe.
            if (!op.finalError)
                return;
            rv = op.finalError();
            expected = isVerify                            ? CKR_SIGNATURE_INVALID
                       : op.name == std::string("decrypt") ? CKR_ENCRYPTED_DATA_LEN_RANGE
                                                           : CKR_DATA_LEN_RANGE;
            break;
        case Step::TooSmall:
            if (isVerify)
                return;  // verify hands nothing back
            // A length of 1 is below any output these operations produce, so the call must answer
            // CKR_BUFFER_TOO_SMALL and keep the operation alive.
            length = 1;
            rv = op.single(m_input, out, &length);
            expected = CKR_BUFFER_TOO_SMALL;
            stillRunning = true;
            break;
        case Step::LengthQuery:
            if (isVerify)
                return;  // verify hands nothing back
            // A null output buffer with a valid length pointer is a length query, which succeeds
            // and keeps the operation alive.
            rv = op.single(m_input, nullptr, &length);
            expected = CKR_OK;
            stillRunning = true;
            break;
        case Step::SingleThenUpdate:
            if (isVerify) {
                ASSERT_EQ(op.single(m_input, out, &length), CKR_OK);  // C_Verify always ends
                rv = op.update(m_input);
                expected = CKR_OPERATION_NOT_INITIALIZED;
            } else {
                // The length query leaves the operation running as a single-part one, so the
                // update is a call of the other kind. Its refusal still ends the operation, which
                // is why stillRunning stays false.
                ASSERT_EQ(op.single(m_input, nullptr, &length), CKR_OK);
                rv = op.update(m_input);
                expected = CKR_OPERATION_ACTIVE;
            }
            break;
        case Step::UpdateThenSingle:
            // Once an update has made this a multi-part operation, the single-part call is refused
            // with CKR_OPERATION_ACTIVE and the operation ends.
            ASSERT_EQ(op.update(m_input), CKR_OK);
            length = sizeof out;
            rv = op.single(m_input, out, &length);
            expected = CKR_OPERATION_ACTIVE;
            break;
        case Step::FinalAfterLengthQuery:
            if (isVerify)
                return;  // verify has no length query
            // After a length query has fixed the single-part kind, a final step is the other kind,
            // so it is refused and the operation ends.
            ASSERT_EQ(op.single(m_input, nullptr, &length), CKR_OK);
            length = sizeof out;
            rv = op.final(out, &length);
            expected = CKR_OPERATION_ACTIVE;
            break;
        case Step::AfterEnd:
            length = sizeof out;
            // A complete single-part call ends the operation, so the repeat finds nothing started.
            ASSERT_EQ(op.single(m_input, out, &length), CKR_OK);
            if (op.checkOutput) {
                EXPECT_TRUE(op.checkOutput(Bytes(out, out + length)));
            }
            length = sizeof out;
            rv = op.single(m_input, out, &length);
            expected = CKR_OPERATION_NOT_INITIALIZED;
            break;
        }
        EXPECT_EQ(rv, expected) << std::hex << "0x" << rv;
        // Succeeds only if the case's calls ended the operation on both the host and the device.
        CK_RV again = op.init();
        EXPECT_EQ(again, stillRunning ? CKR_OPERATION_ACTIVE : CKR_OK) << std::hex << "0x" << again;
        // A new operation has started. One whole call proves it runs from the start and leaves the
        // session with no operation for the next Operation.
        if (again != CKR_OPERATION_ACTIVE) {
            // Ended on both sides: the new operation runs to its right output.
            length = sizeof out;
            EXPECT_EQ(op.single(m_input, out, &length), CKR_OK);
            if (op.checkOutput) {
                EXPECT_TRUE(op.checkOutput(Bytes(out, out + length))) << "output of " << length << " bytes";
            }
            return;
        }
        // Still running: it finishes as it began, with the right output.
        length = sizeof out;
        // The surviving operation is finished with a 64-byte buffer; the earlier refusal or query
        // must not have changed its output.
        EXPECT_EQ(op.single(m_input, out, &length), CKR_OK);
        if (op.checkOutput) {
            EXPECT_TRUE(op.checkOutput(Bytes(out, out + length))) << "output of " << length << " bytes";
        }
        // A successful Init shows that the finishing call ended the surviving operation.
        EXPECT_EQ(op.init(), CKR_OK);
    }

    CK_OBJECT_HANDLE m_aes = 0;
    // m_input holds the data the current Operation's calls take: kPlain, or the ciphertext for
    // decrypt.
    Bytes m_cipher, m_hash, m_signature, m_input;
    // The host-side copy of the token's public key, freed by EVP_PKEY_free.
    PKey m_verifierKey{nullptr, EVP_PKEY_free};
};

TEST_P(OperationRules, EachOperation)
{
    {
        uint8_t point[128];
        CK_ATTRIBUTE read{CKA_EC_POINT, point, sizeof point};
        // read.ulValueLen gives the actual length of the point written into the 128-byte buffer.
        ASSERT_EQ(C_GetAttributeValue(s(), token->publicKey, &read, 1), CKR_OK);
        // These curve parameters are passed with the point to build the OpenSSL key that sign()'s
        // check uses.
        static const Bytes curve = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
        m_verifierKey = EcPublicKey(curve, Bytes(point, point + read.ulValueLen));
        ASSERT_TRUE(m_verifierKey);
    }
    // The list builds all five operations before the loop starts, and each builder overwrites
    // m_input, which is why it is set again for each operation.
    for (Operation op : {crypt(true), crypt(false), digest(), sign(), verify()}) {
        m_input = op.name == std::string("decrypt") ? m_cipher : kPlain;
        ASSERT_NO_FATAL_FAILURE(Check(op));
    }
}

// Two links times ten cases gives twenty tests, and each one runs all five operations through
// Check.
INSTANTIATE_TEST_SUITE_P(Table, OperationRules,
                         ::testing::Combine(::testing::Values(kTls, kHidPlain),
                                            ::testing::Values(RuleCase{"NullLengthPointer", Step::NullLength},
                                                              RuleCase{"NullDataWithLength", Step::NullData},
                                                              RuleCase{"DeviceError", Step::DeviceError},
                                                              RuleCase{"FinalDeviceError", Step::FinalDeviceError},
                                                              RuleCase{"BufferTooSmall", Step::TooSmall},
                                                              RuleCase{"LengthQuery", Step::LengthQuery},
                                                              RuleCase{"SingleThenUpdate", Step::SingleThenUpdate},
                                                              RuleCase{"UpdateThenSingle", Step::UpdateThenSingle},
                                                              RuleCase{"FinalAfterLengthQuery",
                                                                       Step::FinalAfterLengthQuery},
                                                              RuleCase{"CallAfterTheEnd", Step::AfterEnd})),
                         OperationRules::Name);

}  // namespace
