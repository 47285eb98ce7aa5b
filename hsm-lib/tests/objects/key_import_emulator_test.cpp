// Secret keys whose value comes from outside the device, against the
// emulator: a plain C_CreateObject as applications write it, a key unwrapped
// as extractable and readable, and copies with an empty template (a null
// template with a count of 0). Results are compared with OpenSSL.

#include "tls_user_session_test.h"
#include "openssl_check.h"

#include <openssl/evp.h>

using namespace zerv_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the OpenSSL reference: ECB with no IV and padding turned off. The plaintext must
// therefore be a multiple of the cipher's block size, and the tests use 16 or 32 bytes.
Bytes Ecb(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& plain)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
    // With padding off, the output is exactly as long as the input, like the device's ECB output
    // for block-aligned data.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    // n1 + n2 is the total written; with aligned input and no padding, n2 adds nothing.
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

class KeyImport : public TlsUserSessionTest {
protected:
    // A secret key with just the attributes an application gives.
    CK_RV create(CK_KEY_TYPE keyType, const Bytes& value, CK_OBJECT_HANDLE* key)
    {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        char label[] = "imported";
        // Seven attributes, matching the literal count passed to C_CreateObject. The two must
        // change together.
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_KEY_TYPE, &keyType, sizeof keyType},
            {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
            {CKA_LABEL, label, sizeof label - 1},
            {CKA_PRIVATE, &no, sizeof no},
            {CKA_ENCRYPT, &yes, sizeof yes},
            {CKA_DECRYPT, &yes, sizeof yes},
        };
        return C_CreateObject(session, attributes, 7, key);
    }

    // Initialises a mechanism without parameters and does one single-part encrypt with 16 spare
    // bytes of room, then trims to the reported length. Failures are recorded with EXPECT, so the
    // test goes on.
    Bytes encrypt(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& plain)
    {
        CK_MECHANISM mechanism{type, nullptr, 0};
        EXPECT_EQ(C_EncryptInit(session, &mechanism, key), CKR_OK);
        Bytes out(plain.size() + 16);
        CK_ULONG length = out.size();
        EXPECT_EQ(C_Encrypt(session, const_cast<uint8_t*>(plain.data()), plain.size(), out.data(), &length), CKR_OK);
        out.resize(length);
        return out;
    }

    // Expects a one-byte CK_BBOOL. An empty value records a failure and yields false, and the
    // attribute type is printed in hex.
    bool boolAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        Bytes value = attribute(object, type);
        EXPECT_EQ(value.size(), 1u) << std::hex << type;
        return !value.empty() && value[0];
    }
};

struct SecretCase {
    const char* name;
    CK_KEY_TYPE keyType;
    size_t keyLength;
    CK_MECHANISM_TYPE mechanism;
    // A function pointer that the test calls to get the EVP_CIPHER for the OpenSSL reference.
    const EVP_CIPHER* (*cipher)();
};

void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }

class CreatedSecretKeys : public KeyImport, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(CreatedSecretKeys, EncryptAsOpenSslAndReportTheirOrigin)
{
    const SecretCase& c = GetParam();
    // Deterministic key bytes 0x10, 0x17, 0x1e and so on. Even 24 bytes stay below 0x100, so no
    // byte wraps.
    Bytes value(c.keyLength);
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<uint8_t>(0x10 + i * 7);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(create(c.keyType, value, &key), CKR_OK);

    // 32 bytes is a whole number of both 8-byte DES3 and 16-byte AES blocks, as unpadded ECB
    // needs.
    Bytes plain(32, 0x61);
    EXPECT_EQ(encrypt(c.mechanism, key, plain), Ecb(c.cipher(), value, plain));
    // The value existed outside the device: never "always sensitive" or "never extractable".
    EXPECT_FALSE(boolAttribute(key, CKA_ALWAYS_SENSITIVE));
    EXPECT_FALSE(boolAttribute(key, CKA_NEVER_EXTRACTABLE));
    EXPECT_FALSE(boolAttribute(key, CKA_PRIVATE));
    // CKA_LOCAL is false because the value came from outside rather than being generated on the
    // device.
    EXPECT_FALSE(boolAttribute(key, CKA_LOCAL));
    Bytes label = attribute(key, CKA_LABEL);
    EXPECT_EQ(std::string(label.begin(), label.end()), "imported");
}

INSTANTIATE_TEST_SUITE_P(Types, CreatedSecretKeys,
                         ::testing::Values(SecretCase{"Des3", CKK_DES3, 24, CKM_DES3_ECB, EVP_des_ede3_ecb},
                                           SecretCase{"Aes128", CKK_AES, 16, CKM_AES_ECB, EVP_aes_128_ecb},
                                           SecretCase{"Aes256", CKK_AES, 32, CKM_AES_ECB, EVP_aes_256_ecb}),
                         [](const ::testing::TestParamInfo<SecretCase>& info) { return std::string(info.param.name); });

// Wraps a known 16-byte key with AES key wrap. The unwrap template's non-sensitive, extractable
// settings let CKA_VALUE be read back and compared.
TEST_F(KeyImport, UnwrappedAsExtractableKeyShowsTheOriginalValue)
{
    const Bytes wrappingValue(16, 0x2b);
    const Bytes original = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    CK_OBJECT_HANDLE wrapping = importSecret(CKK_AES, wrappingValue);
    CK_OBJECT_HANDLE target = importSecret(CKK_AES, original);
    ASSERT_NE(wrapping, 0u);
    ASSERT_NE(target, 0u);

    CK_MECHANISM mechanism{CKM_AES_KEY_WRAP, nullptr, 0};
    Bytes wrapped(64);
    CK_ULONG length = wrapped.size();
    ASSERT_EQ(C_WrapKey(session, &mechanism, wrapping, target, wrapped.data(), &length), CKR_OK);
    wrapped.resize(length);
    // AES key wrap adds 8 bytes, so 16 bytes of key become 24.
    EXPECT_EQ(wrapped.size(), original.size() + 8);

    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE unwrapTemplate[] = {{CKA_CLASS, &cls, sizeof cls},
                                     {CKA_KEY_TYPE, &type, sizeof type},
                                     {CKA_SENSITIVE, &no, sizeof no},
                                     {CKA_EXTRACTABLE, &yes, sizeof yes},
                                     {CKA_ENCRYPT, &yes, sizeof yes}};
    CK_OBJECT_HANDLE unwrapped = 0;
    // The count 5 must match the five entries of unwrapTemplate.
    ASSERT_EQ(C_UnwrapKey(session, &mechanism, wrapping, wrapped.data(), wrapped.size(), unwrapTemplate, 5, &unwrapped),
              CKR_OK);
    EXPECT_EQ(attribute(unwrapped, CKA_VALUE), original);
    EXPECT_FALSE(boolAttribute(unwrapped, CKA_ALWAYS_SENSITIVE));
    EXPECT_FALSE(boolAttribute(unwrapped, CKA_NEVER_EXTRACTABLE));
    // And it encrypts as the original does.
    Bytes plain(16, 0x33);
    EXPECT_EQ(encrypt(CKM_AES_ECB, unwrapped, plain), Ecb(EVP_aes_128_ecb(), original, plain));
}

// A null template with a count of 0 is accepted as empty. The copy gets a new handle, the same
// label and the same key value, which the matching ECB output proves.
TEST_F(KeyImport, CopyWithANullEmptyTemplateCopiesTheObject)
{
    const Bytes value(16, 0x4d);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(create(CKK_AES, value, &key), CKR_OK);
    CK_OBJECT_HANDLE copy = 0;
    ASSERT_EQ(C_CopyObject(session, key, nullptr, 0, &copy), CKR_OK);
    EXPECT_NE(copy, key);
    EXPECT_EQ(attribute(copy, CKA_LABEL), attribute(key, CKA_LABEL));
    Bytes plain(16, 0x12);
    EXPECT_EQ(encrypt(CKM_AES_ECB, copy, plain), Ecb(EVP_aes_128_ecb(), value, plain));
    // A null template with a count is still refused.
    EXPECT_EQ(C_CopyObject(session, key, nullptr, 1, &copy), CKR_ARGUMENTS_BAD);
}

}  // namespace
