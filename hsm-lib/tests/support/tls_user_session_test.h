/*
 * Each test gets its own emulator and a fresh working directory, in that order. The WorkDir writes
 * the TLS transport configuration, changes into the directory and drops the uninitialised context,
 * so the C_Initialize in SetUp reads that file. SetUp then requires exactly one slot and
 * initialises the token with the SO PIN. The SO sets the user PIN and logs out, and the user logs
 * in on `session`, so every test starts with a user session. All the helpers act through `session`
 * and report failures with EXPECT, except the key generators, which ASSERT.
 */
#pragma once
// A test fixture: a token on an emulated device reached over TLS alone,
// initialised by the fixture itself (C_InitToken, C_InitPIN) for each test,
// with a read-write user session logged in, plus the PKCS#11 helpers the
// object and key tests share (attributes, finding, importing, generating).
// It writes its configuration with WorkDir, so its programs link
// zerv_test_support besides zerv_emulator_fixtures.

#include "emulator_process.h"
#include "pkcs11.h"
#include "test_world.h"
#include "work_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zerv_test {

// A PIN as C_Login, C_InitToken and C_InitPIN take it.
inline CK_UTF8CHAR_PTR PinBytes(const std::string& text)
{
    // PKCS#11 takes a non-const pointer, hence the const_cast; the pointer is only valid while
    // `text` lives, so pass a string that outlives the call.
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

inline CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const std::string& pin)
{
    return C_Login(session, user, PinBytes(pin), pin.size());
}

class TlsUserSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EmulatorOptions options;
        options.hid = false;
        options.tls = true;
        m_device = std::make_unique<EmulatorProcess>(options);
        // The config is one JSON object whose only member is "transport"; creating the WorkDir
        // also drops the provider's uninitialised context, which is why it must come before
        // C_Initialize.
        m_dir = std::make_unique<WorkDir>("{\"transport\": " + TlsTransportConfig(*m_device) + "}");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_ULONG count = 0;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        ASSERT_EQ(count, 1u);

        // Token labels are a fixed 32-byte field padded with blanks, not NUL-terminated: "objects"
        // fills the first 7 bytes and the other 25 stay spaces.
        CK_UTF8CHAR label[32];
        memset(label, ' ', sizeof label);
        memcpy(label, "objects", 7);
        ASSERT_EQ(C_InitToken(0, PinBytes(kSoPin), kSoPin.size(), label), CKR_OK);
        ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(Login(session, CKU_SO, kSoPin), CKR_OK);
        ASSERT_EQ(C_InitPIN(session, PinBytes(kUserPin), kUserPin.size()), CKR_OK);
        // The SO logs out first because only one user type can be logged in at a time; the user
        // login that follows is the state every test starts from.
        ASSERT_EQ(C_Logout(session), CKR_OK);
        ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    }

    // Only the provider is finalised here; the members are destroyed afterwards in reverse order,
    // so the WorkDir goes back to the previous directory before the emulator process is destroyed.
    void TearDown() override { C_Finalize(nullptr); }

    EmulatorProcess& device() { return *m_device; }

    // The value of one attribute, read with a length query first.
    std::vector<uint8_t> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        // A null pValue makes C_GetAttributeValue report only the length, which sizes the buffer
        // for the second call.
        CK_ATTRIBUTE query{type, nullptr, 0};
        EXPECT_EQ(C_GetAttributeValue(session, object, &query, 1), CKR_OK) << std::hex << type;
        // An attribute the token will not reveal comes back as CK_UNAVAILABLE_INFORMATION; the
        // caller then gets an empty vector, not a huge allocation.
        if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        std::vector<uint8_t> value(query.ulValueLen);
        CK_ATTRIBUTE read{type, value.data(), value.size()};
        EXPECT_EQ(C_GetAttributeValue(session, object, &read, 1), CKR_OK) << std::hex << type;
        // The second call may report a shorter length than the query did, so the vector is cut to
        // what was actually written.
        value.resize(read.ulValueLen);
        return value;
    }

    CK_ULONG ulongAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ULONG value = 0;
        // Only for attributes of CK_ULONG size; on failure the EXPECT records it and 0 is
        // returned.
        CK_ATTRIBUTE read{type, &value, sizeof value};
        EXPECT_EQ(C_GetAttributeValue(session, object, &read, 1), CKR_OK) << std::hex << type;
        return value;
    }

    std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> match)
    {
        // An empty match passes a null template, which matches every object the session can see.
        EXPECT_EQ(C_FindObjectsInit(session, match.empty() ? nullptr : match.data(), match.size()), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> found;
        CK_OBJECT_HANDLE batch[3];
        CK_ULONG count = 0;
        // Fetches in batches of 3 until one comes back short: 7 objects take 3, 3, 1; 6 objects
        // take 3, 3, then a call returning 0.
        do {
            EXPECT_EQ(C_FindObjects(session, batch, 3, &count), CKR_OK);
            found.insert(found.end(), batch, batch + count);
        } while (count == 3);
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        return found;
    }

    // A secret key with a known value, for comparing with OpenSSL.
    CK_OBJECT_HANDLE importSecret(CK_KEY_TYPE keyType, const std::vector<uint8_t>& value)
    {
        // Every usage flag is set and the key is extractable, so one imported key serves every
        // operation a test compares with OpenSSL.
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_KEY_TYPE, &keyType, sizeof keyType},
            {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
            {CKA_ENCRYPT, &yes, 1},
            {CKA_DECRYPT, &yes, 1},
            {CKA_SIGN, &yes, 1},
            {CKA_VERIFY, &yes, 1},
            {CKA_WRAP, &yes, 1},
            {CKA_UNWRAP, &yes, 1},
            {CKA_EXTRACTABLE, &yes, 1},
        };
        CK_OBJECT_HANDLE key = 0;
        // The count 10 must match the size of `attributes`; change both together.
        EXPECT_EQ(C_CreateObject(session, attributes, 10, &key), CKR_OK);
        return key;
    }

    void generateRsa(CK_ULONG bits, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv)
    {
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE exponent[] = {1, 0, 1};
        CK_ATTRIBUTE pubTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                      {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                      {CKA_VERIFY, &yes, 1},
                                      {CKA_ENCRYPT, &yes, 1},
                                      {CKA_WRAP, &yes, 1}};
        CK_ATTRIBUTE privTemplate[] = {{CKA_SIGN, &yes, 1},
                                       {CKA_DECRYPT, &yes, 1},
                                       {CKA_UNWRAP, &yes, 1},
                                       {CKA_PRIVATE, &yes, 1},
                                       {CKA_SENSITIVE, &yes, 1}};
        // Both template counts (5 and 5) must match the arrays above; `bits` is read through a
        // pointer, so it must stay alive until the call returns, which it does as a parameter.
        ASSERT_EQ(C_GenerateKeyPair(session, &mechanism, pubTemplate, 5, privTemplate, 5, pub, priv), CKR_OK);
    }

    void generateEc(const std::vector<uint8_t>& curveOid, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv)
    {
        CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pubTemplate[] = {{CKA_EC_PARAMS, const_cast<uint8_t*>(curveOid.data()), curveOid.size()},
                                      {CKA_VERIFY, &yes, 1},
                                      {CKA_DERIVE, &yes, 1}};
        // CKA_DERIVE on both halves lets the same pair serve key-derivation tests as well as
        // signing.
        CK_ATTRIBUTE privTemplate[] = {{CKA_SIGN, &yes, 1}, {CKA_DERIVE, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
        ASSERT_EQ(C_GenerateKeyPair(session, &mechanism, pubTemplate, 3, privTemplate, 3, pub, priv), CKR_OK);
    }

    // Set by SetUp and shared by every helper; tests that need another session open it themselves.
    CK_SESSION_HANDLE session = 0;

private:
    std::unique_ptr<EmulatorProcess> m_device;
    std::unique_ptr<WorkDir> m_dir;
};

// DER-encoded named curve identifiers (CKA_EC_PARAMS).
inline const std::vector<uint8_t> kP256 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
inline const std::vector<uint8_t> kP384 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
inline const std::vector<uint8_t> kP521 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
inline const std::vector<uint8_t> kSecp256k1 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x0a};

}  // namespace zerv_test
