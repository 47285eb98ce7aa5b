#pragma once
// A signing token on the link a test chooses: an emulated device reached over
// TLS or over USB HID (plain or channel framing), initialised by the emulator
// at its start with the shared PINs and, once prepared, holding one EC P-256
// token key pair; plus what the robustness tests share: opening logged-in
// sessions, a signature check with OpenSSL that catches an answer meant for
// another call, and LinkCaseTest, a fixture over each link and a table of cases.

#include "context.h"
#include "emulator_process.h"
#include "openssl_check.h"
#include "pkcs11.h"
#include "test_world.h"
#include "wait_until.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zerv_test {

using Bytes = Bytes_t;

struct Link {
    const char* name;
    bool tls;
    const char* framing;  // HID only
};

inline void PrintTo(const Link& link, std::ostream* out) { *out << link.name; }

inline const Link kTls{"Tls", true, ""};
inline const Link kHidPlain{"HidPlain", false, "plain"};
inline const Link kHidChannel{"HidChannel", false, "channel"};

inline CK_UTF8CHAR_PTR Utf8(const std::string& text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// The first result of `call` that is not a local failure: while a late
// answer is outstanding, or a restarted device is still coming up, a call may
// fail, but it never returns anything else than its own answer. The answers
// here are at most seconds late, so the bound is met only when something is
// wrong (and then the caller's check of the result tells what), never under
// load, however many tries a slow machine needs.
template <typename Call>
CK_RV Settled(Call call)
{
    CK_RV rv = CKR_FUNCTION_FAILED;
    WaitUntil([&] { return (rv = call()) != CKR_FUNCTION_FAILED; }, "a call that does not fail",
              std::chrono::seconds(20));
    return rv;
}

class SigningTokenOnLink {
public:
    // Starts the device and writes zervconfig.json (with `config`, JSON members
    // without braces, e.g. "\"timeout\": 500") into a fresh working directory.
    // The provider reads it at its next call.
    SigningTokenOnLink(const Link& link, const std::string& config = "")
    {
        EmulatorOptions options;
        options.hid = !link.tls;
        options.tls = link.tls;
        if (!link.tls)
            options.framing = link.framing;
        options.extraArgs = {"--initialize", kSoPin + ":" + kUserPin + ":robust"};
        device = std::make_unique<EmulatorProcess>(options);
        std::string members = config;
        if (link.tls)
            members += (members.empty() ? "" : ", ") + std::string("\"transport\": ") + TlsTransportConfig(*device);
        else
            UseHidEmulators({device.get()});
        PrepareWorkDir("{" + members + "}");
        CContext::DropUninitialized();
    }

    // After C_Initialize: a logged-in read-write session and the key pair.
    void Prepare()
    {
        CK_ULONG count = 0;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        ASSERT_EQ(count, 1u);
        session = OpenUserSession();
        CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        static const uint8_t p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pubTemplate[] = {
            {CKA_EC_PARAMS, const_cast<uint8_t*>(p256), sizeof p256}, {CKA_VERIFY, &yes, 1}, {CKA_TOKEN, &yes, 1}};
        CK_ATTRIBUTE privTemplate[] = {{CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_TOKEN, &yes, 1}};
        ASSERT_EQ(C_GenerateKeyPair(session, &mechanism, pubTemplate, 3, privTemplate, 3, &publicKey, &privateKey),
                  CKR_OK);
        uint8_t point[128];
        CK_ATTRIBUTE read{CKA_EC_POINT, point, sizeof point};
        ASSERT_EQ(C_GetAttributeValue(session, publicKey, &read, 1), CKR_OK);
        static const Bytes curve(p256, p256 + sizeof p256);
        m_verifier = EcPublicKey(curve, Bytes(point, point + read.ulValueLen));
        ASSERT_TRUE(m_verifier);
    }

    // A new read-write session; the user is logged in on the device.
    static CK_SESSION_HANDLE OpenUserSession()
    {
        CK_SESSION_HANDLE handle = 0;
        EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle), CKR_OK);
        CK_RV rv = C_Login(handle, CKU_USER, Utf8(kUserPin), kUserPin.size());
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
        return handle;
    }

    // ECDSA over the SHA-256 of `data` in `on`, checked with OpenSSL; any
    // failure is described in the result.
    ::testing::AssertionResult SignsAndVerifies(CK_SESSION_HANDLE on, const Bytes& data) const
    {
        uint8_t hash[SHA256_DIGEST_LENGTH];
        SHA256(data.data(), data.size(), hash);
        CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
        CK_RV rv = C_SignInit(on, &mechanism, privateKey);
        if (rv != CKR_OK)
            return ::testing::AssertionFailure() << "C_SignInit 0x" << std::hex << rv;
        uint8_t signature[64];
        CK_ULONG length = sizeof signature;
        rv = C_Sign(on, hash, sizeof hash, signature, &length);
        if (rv != CKR_OK)
            return ::testing::AssertionFailure() << "C_Sign 0x" << std::hex << rv;
        Bytes digest(hash, hash + sizeof hash);
        if (length != 64 || !VerifyEcdsa(m_verifier.get(), digest, Bytes(signature, signature + 64)))
            return ::testing::AssertionFailure() << "signature of " << length << " bytes does not verify";
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<EmulatorProcess> device;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;

private:
    PKey m_verifier{nullptr, EVP_PKEY_free};
};

// A test over each link and each case of a table (`Case` has a `name`): a
// prepared token with the read timeout `kTimeoutMs`, initialised for the test.
template <typename Case, int kTimeoutMs>
class LinkCaseTest : public ::testing::TestWithParam<std::tuple<Link, Case>> {
protected:
    void SetUp() override
    {
        token = std::make_unique<SigningTokenOnLink>(std::get<0>(this->GetParam()),
                                                     "\"timeout\": " + std::to_string(kTimeoutMs));
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_NO_FATAL_FAILURE(token->Prepare());
    }
    void TearDown() override { C_Finalize(nullptr); }

    const Case& testCase() const { return std::get<1>(this->GetParam()); }

    std::unique_ptr<SigningTokenOnLink> token;

public:
    // Test names: link and case.
    static std::string Name(const ::testing::TestParamInfo<std::tuple<Link, Case>>& info)
    {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    }
};

}  // namespace zerv_test
