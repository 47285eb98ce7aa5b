// Object and key functions against the device emulator: objects through their
// whole life, key generation of each kind, wrapping, derivation and random.

#include "tls_user_session_test.h"
#include "openssl_check.h"

#include <algorithm>
#include <set>

using namespace zerv_test;

namespace {

using Objects = TlsUserSessionTest;

// Copies the string's bytes into a vector so they compare directly with what attribute() returns.
std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Walks one data object through create, read, search, relabel, copy and destroy, checking at each
// step that handles and attribute values stay consistent.
TEST_F(Objects, DataObjectLifecycle)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string label = "first", value = "some application data";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_LABEL, label.data(), label.size()},
                           {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE object = 0;
    // On success the returned handle must be set; 0 is CK_INVALID_HANDLE in PKCS#11, so a nonzero
    // handle shows the call filled it.
    ASSERT_EQ(C_CreateObject(session, tmpl, 4, &object), CKR_OK);
    ASSERT_NE(object, 0u);

    // Read back: typed values, byte values and the length query.
    EXPECT_EQ(ulongAttribute(object, CKA_CLASS), CKO_DATA);
    EXPECT_EQ(attribute(object, CKA_LABEL), Text(label));
    EXPECT_EQ(attribute(object, CKA_VALUE), Text(value));
    // token starts false so the check below shows it was written, and the 4-byte buffer is too
    // short for the 21-byte value.
    CK_BBOOL token = CK_FALSE;
    char small[4];
    CK_ATTRIBUTE two[] = {{CKA_TOKEN, &token, 1}, {CKA_VALUE, small, sizeof small}};
    // One attribute that does not fit makes the whole call CKR_BUFFER_TOO_SMALL, yet the attribute
    // that fits is still filled and the short one gets its length set to
    // CK_UNAVAILABLE_INFORMATION.
    EXPECT_EQ(C_GetAttributeValue(session, object, two, 2), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(token, CK_TRUE);
    EXPECT_EQ(two[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    CK_ULONG size = 0;
    // Only success is checked here; the size itself is not compared with anything.
    EXPECT_EQ(C_GetObjectSize(session, object, &size), CKR_OK);

    // Find by label; change the label; copy with yet another.
    CK_ATTRIBUTE byFirst{CKA_LABEL, label.data(), label.size()};
    // Exactly one handle is expected, so the search must not also return other objects with the
    // same label.
    EXPECT_EQ(find({byFirst}), std::vector<CK_OBJECT_HANDLE>{object});
    std::string renamed = "renamed";
    CK_ATTRIBUTE rename{CKA_LABEL, renamed.data(), renamed.size()};
    ASSERT_EQ(C_SetAttributeValue(session, object, &rename, 1), CKR_OK);
    EXPECT_EQ(attribute(object, CKA_LABEL), Text(renamed));
    // After the rename the old label must match nothing, which shows the search sees the changed
    // attribute rather than the value at creation.
    EXPECT_TRUE(find({byFirst}).empty());

    std::string copyLabel = "copy";
    CK_ATTRIBUTE copyTemplate{CKA_LABEL, copyLabel.data(), copyLabel.size()};
    CK_OBJECT_HANDLE copy = 0;
    // The copy takes its label from the template but keeps every other attribute, so the value
    // below is the original's.
    ASSERT_EQ(C_CopyObject(session, object, &copyTemplate, 1, &copy), CKR_OK);
    EXPECT_NE(copy, object);
    EXPECT_EQ(attribute(copy, CKA_VALUE), Text(value));
    EXPECT_EQ(attribute(copy, CKA_LABEL), Text(copyLabel));
    CK_ATTRIBUTE dataClass{CKA_CLASS, &cls, sizeof cls};
    std::vector<CK_OBJECT_HANDLE> all = find({dataClass});
    // Compared as sets because the search gives no order; both the original and the copy must be
    // found and nothing else.
    EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(all.begin(), all.end()), (std::set<CK_OBJECT_HANDLE>{object, copy}));

    ASSERT_EQ(C_DestroyObject(session, object), CKR_OK);
    ASSERT_EQ(C_DestroyObject(session, copy), CKR_OK);
    EXPECT_TRUE(find({dataClass}).empty());
    CK_ATTRIBUTE gone{CKA_LABEL, nullptr, 0};
    // After destruction the old handle is rejected both for reading and for a second destroy.
    EXPECT_EQ(C_GetAttributeValue(session, object, &gone, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_DestroyObject(session, object), CKR_OBJECT_HANDLE_INVALID);
}

// Creates seven data objects and checks that an empty search template returns each of them.
TEST_F(Objects, FindObjectsPagesThroughManyObjects)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    std::set<CK_OBJECT_HANDLE> created;
    for (int i = 0; i < 7; ++i) {
        std::string label = "item" + std::to_string(i);
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label.data(), label.size()}};
        CK_OBJECT_HANDLE object = 0;
        ASSERT_EQ(C_CreateObject(session, tmpl, 2, &object), CKR_OK);
        created.insert(object);
    }
    std::vector<CK_OBJECT_HANDLE> found = find({});  // no template: everything
    EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()), created);
    // Equal sizes on top of equal sets mean no handle was returned twice.
    EXPECT_EQ(found.size(), created.size());
}

// One row of the key-generation table; which fields matter depends on type.
struct KeyCase {
    const char* name;
    CK_KEY_TYPE type;
    // RSA rows give bits, AES and generic-secret rows give bytes, and EC rows leave it 0.
    CK_ULONG size;               // modulus bits or value bytes
    std::vector<uint8_t> curve;  // EC only
};

// Lets googletest print a case by its name instead of by its raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Session fixture parameterised by a KeyCase, so each table row runs as its own test.
class KeyGeneration : public TlsUserSessionTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyGeneration, MakesAKeyOfTheAskedKind)
{
    const KeyCase& c = GetParam();
    // RSA case: the modulus byte count times 8 must equal the asked bits, e.g. 256 bytes for
    // Rsa2048.
    if (c.type == CKK_RSA) {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_NO_FATAL_FAILURE(generateRsa(c.size, &pub, &priv));
        EXPECT_EQ(ulongAttribute(pub, CKA_KEY_TYPE), CKK_RSA);
        EXPECT_EQ(ulongAttribute(priv, CKA_CLASS), CKO_PRIVATE_KEY);
        EXPECT_EQ(attribute(pub, CKA_MODULUS).size() * 8, c.size);
        // The public exponent is checked as the big-endian bytes of 65537.
        EXPECT_EQ(attribute(pub, CKA_PUBLIC_EXPONENT), (std::vector<uint8_t>{1, 0, 1}));
        // A sensitive private key does not give its exponent away.
        CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, nullptr, 0};
        EXPECT_EQ(C_GetAttributeValue(session, priv, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(secret.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    } else if (c.type == CKK_EC) {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        // EC case: the public key must carry the asked curve parameters, and its point must load
        // as a key on that curve through OpenSSL.
        ASSERT_NO_FATAL_FAILURE(generateEc(c.curve, &pub, &priv));
        EXPECT_EQ(ulongAttribute(priv, CKA_KEY_TYPE), CKK_EC);
        EXPECT_EQ(attribute(pub, CKA_EC_PARAMS), c.curve);
        EXPECT_NE(EcPublicKey(c.curve, attribute(pub, CKA_EC_POINT)), nullptr);
    } else {
        // AES rows use CKM_AES_KEY_GEN; every other non-RSA, non-EC row uses the generic secret
        // generator.
        CK_MECHANISM mechanism{c.type == CKK_AES ? CKM_AES_KEY_GEN : CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
        CK_ULONG length = c.size;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        // Non-sensitive and extractable, so CKA_VALUE can be read back and its length checked
        // against the asked byte count.
        CK_ATTRIBUTE tmpl[] = {
            {CKA_VALUE_LEN, &length, sizeof length}, {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}};
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(C_GenerateKey(session, &mechanism, tmpl, 3, &key), CKR_OK);
        EXPECT_EQ(ulongAttribute(key, CKA_KEY_TYPE), c.type);
        EXPECT_EQ(ulongAttribute(key, CKA_VALUE_LEN), c.size);
        EXPECT_EQ(attribute(key, CKA_VALUE).size(), c.size);
    }
}

// Names each instantiated test after its row, e.g.
// Kinds/KeyGeneration.MakesAKeyOfTheAskedKind/EcP256.
INSTANTIATE_TEST_SUITE_P(Kinds, KeyGeneration,
                         ::testing::Values(KeyCase{"Rsa1024", CKK_RSA, 1024, {}}, KeyCase{"Rsa2048", CKK_RSA, 2048, {}},
                                           KeyCase{"EcP256", CKK_EC, 0, kP256}, KeyCase{"EcP384", CKK_EC, 0, kP384},
                                           KeyCase{"EcP521", CKK_EC, 0, kP521},
                                           KeyCase{"EcSecp256k1", CKK_EC, 0, kSecp256k1},
                                           KeyCase{"Aes128", CKK_AES, 16, {}}, KeyCase{"Aes256", CKK_AES, 32, {}},
                                           KeyCase{"GenericSecret", CKK_GENERIC_SECRET, 32, {}}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST_F(Objects, AesKeyWrapRoundTrip)
{
    // A 32-byte key-encryption key makes this AES-256, matching EVP_aes_256_wrap below; the secret
    // bytes run 3, 14, 25, and so on.
    std::vector<uint8_t> kek(32, 0x5A), secret(16);
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<uint8_t>(i * 11 + 3);
    CK_OBJECT_HANDLE wrappingKey = importSecret(CKK_AES, kek);
    CK_OBJECT_HANDLE key = importSecret(CKK_AES, secret);

    CK_MECHANISM mechanism{CKM_AES_KEY_WRAP, nullptr, 0};
    CK_ULONG length = 0;
    // A null output buffer asks only for the length: 16 key bytes plus the 8-byte integrity block
    // of AES key wrap gives 24.
    ASSERT_EQ(C_WrapKey(session, &mechanism, wrappingKey, key, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, secret.size() + 8);
    std::vector<uint8_t> wrapped(length);
    ASSERT_EQ(C_WrapKey(session, &mechanism, wrappingKey, key, wrapped.data(), &length), CKR_OK);
    ASSERT_EQ(length, secret.size() + 8);
    // RFC 3394 with OpenSSL gives the same bytes.
    EXPECT_EQ(wrapped, AesEncrypt(EVP_aes_256_wrap(), kek, {}, secret, false));

    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // Non-sensitive and extractable so the unwrapped key's value can be read and compared with the
    // original secret.
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_SENSITIVE, &no, 1},
                           {CKA_EXTRACTABLE, &yes, 1}};
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(C_UnwrapKey(session, &mechanism, wrappingKey, wrapped.data(), wrapped.size(), tmpl, 4, &unwrapped),
              CKR_OK);
    EXPECT_EQ(attribute(unwrapped, CKA_VALUE), secret);

    // A 4-byte buffer is too short for the 24-byte result; the call must say so and still report
    // the needed length.
    std::vector<uint8_t> tooShort(4);
    length = tooShort.size();
    EXPECT_EQ(C_WrapKey(session, &mechanism, wrappingKey, key, tooShort.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, secret.size() + 8);
}

// Wraps an AES key under an RSA public key and unwraps it with the private key.
TEST_F(Objects, RsaWrapRoundTrip)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_NO_FATAL_FAILURE(generateRsa(2048, &pub, &priv));
    std::vector<uint8_t> secret(32, 0x3C);
    CK_OBJECT_HANDLE key = importSecret(CKK_AES, secret);

    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    std::vector<uint8_t> wrapped(256);
    CK_ULONG length = wrapped.size();
    ASSERT_EQ(C_WrapKey(session, &mechanism, pub, key, wrapped.data(), &length), CKR_OK);
    // PKCS#1 v1.5 output is as long as the modulus: 2048 bits is 256 bytes.
    ASSERT_EQ(length, 256u);

    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_SENSITIVE, &no, 1},
                           {CKA_EXTRACTABLE, &yes, 1}};
    CK_OBJECT_HANDLE unwrapped = 0;
    // The unwrap uses the private half of the pair and the exact length the wrap returned.
    ASSERT_EQ(C_UnwrapKey(session, &mechanism, priv, wrapped.data(), length, tmpl, 4, &unwrapped), CKR_OK);
    EXPECT_EQ(attribute(unwrapped, CKA_VALUE), secret);
}

// Two P-256 pairs each combine their own private key with the other's public point; both sides
// must reach the same 32 bytes.
TEST_F(Objects, EcdhBothSidesDeriveTheSameSecret)
{
    CK_OBJECT_HANDLE pubA = 0, privA = 0, pubB = 0, privB = 0;
    ASSERT_NO_FATAL_FAILURE(generateEc(kP256, &pubA, &privA));
    ASSERT_NO_FATAL_FAILURE(generateEc(kP256, &pubB, &privB));

    // Uses EXPECT rather than ASSERT inside the lambda because googletest's fatal assertions need
    // a function returning void.
    auto derive = [&](CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE otherPub) {
        // The other side's stored CKA_EC_POINT goes through RawPoint before it is passed as the
        // ECDH public data.
        std::vector<uint8_t> point = RawPoint(attribute(otherPub, CKA_EC_POINT));
        // CKD_NULL applies no key-derivation function, so the derived value is the raw shared
        // secret; 32 bytes is the P-256 coordinate size.
        CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, point.size(), point.data()};
        CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_GENERIC_SECRET;
        CK_ULONG length = 32;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_KEY_TYPE, &type, sizeof type},
                               {CKA_VALUE_LEN, &length, sizeof length},
                               {CKA_SENSITIVE, &no, 1},
                               {CKA_EXTRACTABLE, &yes, 1}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(C_DeriveKey(session, &mechanism, priv, tmpl, 5, &key), CKR_OK);
        return attribute(key, CKA_VALUE);
    };
    std::vector<uint8_t> a = derive(privA, pubB), b = derive(privB, pubA);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a, b);
}

// Seeds the generator, draws twice and checks the draws differ, that each chunk was written, and
// how many device requests were made.
TEST_F(Objects, RandomAndSeed)
{
    // Only the first three seed bytes are set; the rest are zero.
    uint8_t seed[16] = {1, 2, 3};
    EXPECT_EQ(C_SeedRandom(session, seed, sizeof seed), CKR_OK);
    // 2500 bytes per draw is more than two 1024-byte chunks, so each draw needs three device
    // requests.
    std::vector<uint8_t> first(2500), second(2500);
    ASSERT_EQ(C_GenerateRandom(session, first.data(), first.size()), CKR_OK);
    ASSERT_EQ(C_GenerateRandom(session, second.data(), second.size()), CKR_OK);
    EXPECT_NE(first, second);
    // Every chunk was filled: no 1024-byte stretch stayed zero.
    for (size_t offset : {0u, 1024u, 2048u})
        EXPECT_NE(std::count(first.begin() + offset, first.begin() + std::min<size_t>(offset + 64, 2500), 0), 64)
            << offset;

    // The device saw requests for 1024, 1024 and 452 bytes, twice.
    size_t randomRequests = 0;
    // In the protobuf encoding, byte 0x08 is the tag of field 1 as a varint, and 42 is the
    // function code for random requests in the scripted tests; the seed request does not match.
    for (const std::string& request : device().tracedRequests())
        if (request.size() >= 2 && request[0] == 0x08 && request[1] == 42)  // field 1 = 42
            ++randomRequests;
    // Two draws of three chunks each give six requests.
    EXPECT_EQ(randomRequests, 6u);
}

}  // namespace
