// Cryptographic operations against the device emulator, each mechanism family
// as a table; signatures are checked with OpenSSL against the public key read
// back through C_GetAttributeValue.

#include "tls_user_session_test.h"
#include "openssl_check.h"

using namespace zerv_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic test bytes: out[i] = seed + 31·i modulo 256, so seed 1 gives 1, 32, 63, 94. Since
// 31 is odd, any 256 consecutive bytes all differ.
Bytes Pattern(size_t length, uint8_t seed = 1)
{
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 31);
    return out;
}

class Crypto : public TlsUserSessionTest {
protected:
    // Uses the standard two calls: a length query with a null buffer, then the real call, then a
    // resize to the length written back. EXPECT rather than ASSERT, because ASSERT works only in
    // functions returning void.
    Bytes sign(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes& data)
    {
        EXPECT_EQ(C_SignInit(session, &mechanism, key), CKR_OK);
        CK_ULONG length = 0;
        EXPECT_EQ(C_Sign(session, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &length), CKR_OK);
        Bytes signature(length);
        EXPECT_EQ(C_Sign(session, const_cast<uint8_t*>(data.data()), data.size(), signature.data(), &length), CKR_OK);
        signature.resize(length);
        return signature;
    }
    // Returns the rv instead of checking it, so callers can expect either CKR_OK or
    // CKR_SIGNATURE_INVALID.
    CK_RV verify(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& signature)
    {
        EXPECT_EQ(C_VerifyInit(session, &mechanism, key), CKR_OK);
        return C_Verify(session, const_cast<uint8_t*>(data.data()), data.size(), const_cast<uint8_t*>(signature.data()),
                        signature.size());
    }
    // The same two-call pattern as sign, in either direction. The length query does not end the
    // operation, so the second call still runs under the same Init.
    Bytes crypt(bool encrypt, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes& in)
    {
        EXPECT_EQ(encrypt ? C_EncryptInit(session, &mechanism, key) : C_DecryptInit(session, &mechanism, key), CKR_OK);
        CK_ULONG length = 0;
        auto* input = const_cast<uint8_t*>(in.data());
        EXPECT_EQ(encrypt ? C_Encrypt(session, input, in.size(), nullptr, &length)
                          : C_Decrypt(session, input, in.size(), nullptr, &length),
                  CKR_OK);
        Bytes out(length);
        EXPECT_EQ(encrypt ? C_Encrypt(session, input, in.size(), out.data(), &length)
                          : C_Decrypt(session, input, in.size(), out.data(), &length),
                  CKR_OK);
        out.resize(length);
        return out;
    }
    // OpenSSL public key built from the modulus and exponent the device reports for pub.
    PKey rsaPublic(CK_OBJECT_HANDLE pub)
    {
        return RsaPublicKey(attribute(pub, CKA_MODULUS), attribute(pub, CKA_PUBLIC_EXPONENT));
    }
};

// ---- RSA signatures ----------------------------------------------------------

struct RsaSignCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* (*md)();  // null: the data is signed as given
    RsaPadding padding;
    // Hash for the PSS parameters; 0 in the PKCS#1 cases, where no parameter is passed.
    CK_MECHANISM_TYPE pssHash;
};

void PrintTo(const RsaSignCase& c, std::ostream* os) { *os << c.name; }

class RsaSignatures : public Crypto, public ::testing::WithParamInterface<RsaSignCase> {};

TEST_P(RsaSignatures, VerifyOnTheDeviceAndWithOpenSsl)
{
    const RsaSignCase& c = GetParam();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_NO_FATAL_FAILURE(generateRsa(2048, &pub, &priv));
    PKey key = rsaPublic(pub);
    ASSERT_NE(key, nullptr);

    // 300 bytes for the hashing mechanisms, which hash them on the device.
    Bytes data = Pattern(300);
    if (!c.md) {
        // Raw PKCS#1 v1.5: the caller supplies the DigestInfo of a SHA-256 hash.
        static const uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        Bytes hash = Digest(EVP_sha256(), data);
        // The data becomes the 19-byte prefix followed by the 32-byte hash, 51 bytes in all.
        data.assign(prefix, prefix + sizeof prefix);
        data.insert(data.end(), hash.begin(), hash.end());
    }
    // The hash comes from the case; mgf and sLen are filled in below only for PSS.
    CK_RSA_PKCS_PSS_PARAMS pss{c.pssHash, 0, 0};
    if (c.padding == RsaPadding::Pss) {
        const EVP_MD* md = c.md();
        // MGF1 uses the message's hash. A hash other than the first four falls to SHA-512.
        pss.mgf = c.pssHash == CKM_SHA_1    ? CKG_MGF1_SHA1
                  : c.pssHash == CKM_SHA224 ? CKG_MGF1_SHA224
                  : c.pssHash == CKM_SHA256 ? CKG_MGF1_SHA256
                  : c.pssHash == CKM_SHA384 ? CKG_MGF1_SHA384
                                            : CKG_MGF1_SHA512;
        // Salt as long as the hash output: 20 bytes for SHA-1, 32 for SHA-256.
        pss.sLen = static_cast<CK_ULONG>(EVP_MD_get_size(md));
    }
    // The PSS parameters go with the mechanism only for PSS; the PKCS#1 mechanisms take none.
    CK_MECHANISM mechanism{c.mechanism, c.padding == RsaPadding::Pss ? &pss : nullptr,
                           c.padding == RsaPadding::Pss ? sizeof pss : 0};
    Bytes signature = sign(mechanism, priv, data);
    // A 2048-bit modulus gives 256-byte signatures.
    ASSERT_EQ(signature.size(), 256u);
    // Checked by OpenSSL on its own, then by the device, then again after a one-bit flip to show
    // the device rejects it.
    EXPECT_TRUE(VerifyRsa(key.get(), c.md ? c.md() : nullptr, c.padding, data, signature));
    EXPECT_EQ(verify(mechanism, pub, data, signature), CKR_OK);
    signature[10] ^= 1;
    EXPECT_EQ(verify(mechanism, pub, data, signature), CKR_SIGNATURE_INVALID);
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, RsaSignatures,
    ::testing::Values(RsaSignCase{"RsaPkcs", CKM_RSA_PKCS, nullptr, RsaPadding::Pkcs1, 0},
                      RsaSignCase{"Sha1RsaPkcs", CKM_SHA1_RSA_PKCS, EVP_sha1, RsaPadding::Pkcs1, 0},
                      RsaSignCase{"Sha224RsaPkcs", CKM_SHA224_RSA_PKCS, EVP_sha224, RsaPadding::Pkcs1, 0},
                      RsaSignCase{"Sha256RsaPkcs", CKM_SHA256_RSA_PKCS, EVP_sha256, RsaPadding::Pkcs1, 0},
                      RsaSignCase{"Sha384RsaPkcs", CKM_SHA384_RSA_PKCS, EVP_sha384, RsaPadding::Pkcs1, 0},
                      RsaSignCase{"Sha512RsaPkcs", CKM_SHA512_RSA_PKCS, EVP_sha512, RsaPadding::Pkcs1, 0},
                      RsaSignCase{"Sha1Pss", CKM_SHA1_RSA_PKCS_PSS, EVP_sha1, RsaPadding::Pss, CKM_SHA_1},
                      RsaSignCase{"Sha256Pss", CKM_SHA256_RSA_PKCS_PSS, EVP_sha256, RsaPadding::Pss, CKM_SHA256},
                      RsaSignCase{"Sha384Pss", CKM_SHA384_RSA_PKCS_PSS, EVP_sha384, RsaPadding::Pss, CKM_SHA384},
                      RsaSignCase{"Sha512Pss", CKM_SHA512_RSA_PKCS_PSS, EVP_sha512, RsaPadding::Pss, CKM_SHA512}),
    [](const ::testing::TestParamInfo<RsaSignCase>& info) { return std::string(info.param.name); });

TEST_F(Crypto, RsaX509IsTheRawPrivateOperation)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_NO_FATAL_FAILURE(generateRsa(2048, &pub, &priv));
    PKey key = rsaPublic(pub);
    // A full 256-byte block, the modulus length, since raw RSA takes no padding.
    Bytes block = Pattern(256, 0);
    block[0] = 0;  // below the modulus
    CK_MECHANISM mechanism{CKM_RSA_X_509, nullptr, 0};
    Bytes signature = sign(mechanism, priv, block);
    ASSERT_EQ(signature.size(), 256u);
    // With no padding, the public operation on the signature must give back exactly the signed
    // block.
    EXPECT_EQ(RsaPublicRaw(key.get(), signature), block);
}

TEST_F(Crypto, MultiPartSignatureMatchesTheSinglePartOne)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_NO_FATAL_FAILURE(generateRsa(2048, &pub, &priv));
    PKey key = rsaPublic(pub);
    // 4500 bytes, sent in updates of 1000 and 3500.
    Bytes data = Pattern(4500);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};

    ASSERT_EQ(C_SignInit(session, &mechanism, priv), CKR_OK);
    ASSERT_EQ(C_SignUpdate(session, data.data(), 1000), CKR_OK);
    ASSERT_EQ(C_SignUpdate(session, data.data() + 1000, data.size() - 1000), CKR_OK);
    // The length query leaves the operation running on the device.
    CK_ULONG length = 0;
    ASSERT_EQ(C_SignFinal(session, nullptr, &length), CKR_OK);
    // The query reports 512, more than the signature needs. The second call writes back the 256
    // actually produced, hence the resize.
    EXPECT_EQ(length, 512u);
    Bytes signature(length);
    ASSERT_EQ(C_SignFinal(session, signature.data(), &length), CKR_OK);
    signature.resize(length);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_TRUE(VerifyRsa(key.get(), EVP_sha256(), RsaPadding::Pkcs1, data, signature));

    // Verification in one 4500-byte update (sent in chunks), and of other data.
    Bytes single = Pattern(1);
    ASSERT_EQ(C_VerifyInit(session, &mechanism, pub), CKR_OK);
    ASSERT_EQ(C_VerifyUpdate(session, data.data(), data.size()), CKR_OK);
    EXPECT_EQ(C_VerifyFinal(session, signature.data(), signature.size()), CKR_OK);
    ASSERT_EQ(C_VerifyInit(session, &mechanism, pub), CKR_OK);
    // A one-byte message must not verify under the same signature.
    ASSERT_EQ(C_VerifyUpdate(session, single.data(), single.size()), CKR_OK);
    EXPECT_EQ(C_VerifyFinal(session, signature.data(), signature.size()), CKR_SIGNATURE_INVALID);
}

// ---- ECDSA -------------------------------------------------------------------

struct CurveCase {
    const char* name;
    std::vector<uint8_t> curve;
    // Bytes of r and s together: twice the group order's length. That is 2 × 32 = 64 for P-256,
    // and 2 × 66 = 132 for P-521, whose 521-bit order needs 66 bytes.
    size_t signatureSize;
};

void PrintTo(const CurveCase& c, std::ostream* os) { *os << c.name; }

// The other curves the device offers. r and s each take the length of the
// group order: 29 bytes on secp224k1, whose order has 225 bits.
const Bytes kP192 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x01};
const Bytes kP224 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x21};
const Bytes kSecp192k1 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x1f};
const Bytes kSecp224k1 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x20};
// The encodings differ only in their last byte, one per curve size in the table.
Bytes Brainpool(uint8_t last) { return {0x06, 0x09, 0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, last}; }

class EcdsaSignatures : public Crypto, public ::testing::WithParamInterface<CurveCase> {};

TEST_P(EcdsaSignatures, VerifyOnTheDeviceAndWithOpenSsl)
{
    const CurveCase& c = GetParam();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_NO_FATAL_FAILURE(generateEc(c.curve, &pub, &priv));
    // OpenSSL key built from the curve parameters and the point the device reports.
    PKey key = EcPublicKey(attribute(pub, CKA_EC_PARAMS), attribute(pub, CKA_EC_POINT));
    ASSERT_NE(key, nullptr);
    // CKM_ECDSA signs a given hash. The same 32-byte SHA-256 hash serves every curve, and where
    // the order is shorter ECDSA keeps only the hash's leftmost bits.
    Bytes hash = Digest(EVP_sha256(), Pattern(100));
    CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
    Bytes signature = sign(mechanism, priv, hash);
    ASSERT_EQ(signature.size(), c.signatureSize);
    EXPECT_TRUE(VerifyEcdsa(key.get(), hash, signature));
    EXPECT_EQ(verify(mechanism, pub, hash, signature), CKR_OK);
    // Flipping the top bit of the first byte changes a bit every curve keeps, so the check must
    // fail even on the 160-bit curve.
    hash[0] ^= 0x80;
    EXPECT_EQ(verify(mechanism, pub, hash, signature), CKR_SIGNATURE_INVALID);
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaSignatures,
                         ::testing::Values(CurveCase{"P256", kP256, 64}, CurveCase{"P384", kP384, 96},
                                           CurveCase{"P521", kP521, 132}, CurveCase{"Secp256k1", kSecp256k1, 64},
                                           CurveCase{"P192", kP192, 48}, CurveCase{"P224", kP224, 56},
                                           CurveCase{"Secp192k1", kSecp192k1, 48},
                                           CurveCase{"Secp224k1", kSecp224k1, 58},
                                           CurveCase{"BrainpoolP160r1", Brainpool(0x01), 40},
                                           CurveCase{"BrainpoolP192r1", Brainpool(0x03), 48},
                                           CurveCase{"BrainpoolP224r1", Brainpool(0x05), 56},
                                           CurveCase{"BrainpoolP256r1", Brainpool(0x07), 64},
                                           CurveCase{"BrainpoolP320r1", Brainpool(0x09), 80},
                                           CurveCase{"BrainpoolP384r1", Brainpool(0x0b), 96},
                                           CurveCase{"BrainpoolP512r1", Brainpool(0x0d), 128}),
                         [](const ::testing::TestParamInfo<CurveCase>& info) { return std::string(info.param.name); });

// ---- HMAC and digests ----------------------------------------------------------

struct HashCase {
    const char* name;
    CK_MECHANISM_TYPE hmac;
    CK_MECHANISM_TYPE digest;
    const EVP_MD* (*md)();
};

void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

class Hashes : public Crypto, public ::testing::WithParamInterface<HashCase> {};

TEST_P(Hashes, HmacMatchesOpenSsl)
{
    const HashCase& c = GetParam();
    // A 32-byte secret, imported as a generic secret key for HMAC.
    Bytes secret = Pattern(32, 9);
    CK_OBJECT_HANDLE key = importSecret(CKK_GENERIC_SECRET, secret);
    Bytes data = Pattern(1500);
    CK_MECHANISM mechanism{c.hmac, nullptr, 0};
    // The HMAC is produced through C_Sign and checked through C_Verify.
    Bytes mac = sign(mechanism, key, data);
    EXPECT_EQ(mac, Hmac(c.md(), secret, data));
    EXPECT_EQ(verify(mechanism, key, data, mac), CKR_OK);

    // Multi-part, across the 2000-byte chunk boundary.
    Bytes longData = Pattern(4500);
    ASSERT_EQ(C_SignInit(session, &mechanism, key), CKR_OK);
    ASSERT_EQ(C_SignUpdate(session, longData.data(), longData.size()), CKR_OK);
    // 64 bytes fit the longest HMAC here, SHA-512's, so no length query is needed. The length
    // written back then trims the buffer, to 20 for SHA-1.
    Bytes parts(64);
    CK_ULONG length = parts.size();
    ASSERT_EQ(C_SignFinal(session, parts.data(), &length), CKR_OK);
    parts.resize(length);
    EXPECT_EQ(parts, Hmac(c.md(), secret, longData));
}

TEST_P(Hashes, DigestMatchesOpenSsl)
{
    const HashCase& c = GetParam();
    Bytes data = Pattern(4500);
    Bytes expected = Digest(c.md(), data);
    CK_MECHANISM mechanism{c.digest, nullptr, 0};

    // Single part with a length query first.
    ASSERT_EQ(C_DigestInit(session, &mechanism), CKR_OK);
    CK_ULONG length = 0;
    // The single-part case digests only the first 1500 bytes.
    ASSERT_EQ(C_Digest(session, data.data(), 1500, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, expected.size());
    Bytes single(length);
    ASSERT_EQ(C_Digest(session, data.data(), 1500, single.data(), &length), CKR_OK);
    EXPECT_EQ(single, Digest(c.md(), Bytes(data.begin(), data.begin() + 1500)));

    // Multi-part: 4500 bytes in one update (chunked on the way) and a final.
    ASSERT_EQ(C_DigestInit(session, &mechanism), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(session, data.data(), data.size()), CKR_OK);
    length = 0;
    // Query then final, as in the single-part case, so the final's length query must also leave
    // the operation open.
    ASSERT_EQ(C_DigestFinal(session, nullptr, &length), CKR_OK);
    Bytes parts(length);
    ASSERT_EQ(C_DigestFinal(session, parts.data(), &length), CKR_OK);
    EXPECT_EQ(parts, expected);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, Hashes,
                         ::testing::Values(HashCase{"Sha1", CKM_SHA_1_HMAC, CKM_SHA_1, EVP_sha1},
                                           HashCase{"Sha224", CKM_SHA224_HMAC, CKM_SHA224, EVP_sha224},
                                           HashCase{"Sha256", CKM_SHA256_HMAC, CKM_SHA256, EVP_sha256},
                                           HashCase{"Sha384", CKM_SHA384_HMAC, CKM_SHA384, EVP_sha384},
                                           HashCase{"Sha512", CKM_SHA512_HMAC, CKM_SHA512, EVP_sha512}),
                         [](const ::testing::TestParamInfo<HashCase>& info) { return std::string(info.param.name); });

// ---- AES -----------------------------------------------------------------------

struct AesCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const EVP_CIPHER* (*cipher)();
    // Whether the mode takes an IV; OpenSSL gets the IV only when this is set.
    bool iv;
    // Whether OpenSSL pads, matching CKM_AES_CBC_PAD.
    bool pad;
    // 160 is ten blocks, which the unpadded block modes need. 150 exercises padding up to 160, and
    // CTR's freedom from block alignment.
    size_t plainLength;
};

void PrintTo(const AesCase& c, std::ostream* os) { *os << c.name; }

class AesCiphers : public Crypto, public ::testing::WithParamInterface<AesCase> {};

TEST_P(AesCiphers, MatchOpenSslAndRoundTrip)
{
    const AesCase& c = GetParam();
    // A 32-byte key, so that the EVP_aes_256 ciphers match.
    Bytes secret = Pattern(32, 0x40), iv = Pattern(16, 0x70), plain = Pattern(c.plainLength, 2);
    CK_OBJECT_HANDLE key = importSecret(CKK_AES, secret);
    // CTR takes a counter-block structure, not the bare IV. Here the counter is 128 bits and
    // starts from the same 16 bytes as iv, so the whole block counts up as it does in OpenSSL.
    CK_AES_CTR_PARAMS ctr{128, {}};
    std::copy(iv.begin(), iv.end(), ctr.cb);
    CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
    if (c.mechanism == CKM_AES_CTR) {
        mechanism.pParameter = &ctr;
        mechanism.ulParameterLen = sizeof ctr;
    } else if (c.iv) {
        mechanism.pParameter = iv.data();
        mechanism.ulParameterLen = iv.size();
    }
    // The expected ciphertext comes from OpenSSL, with an empty IV for ECB.
    Bytes expected = AesEncrypt(c.cipher(), secret, c.iv ? iv : Bytes(), plain, c.pad);
    Bytes encrypted = crypt(true, mechanism, key, plain);
    EXPECT_EQ(encrypted, expected);
    // Decrypting the device's ciphertext must give back the plaintext.
    EXPECT_EQ(crypt(false, mechanism, key, encrypted), plain);

    // Multi-part encryption gives the same bytes.
    ASSERT_EQ(C_EncryptInit(session, &mechanism, key), CKR_OK);
    Bytes parts;
    // Pieces of 48 bytes, three blocks each, so 150 bytes go as 48, 48, 48 and 6.
    for (size_t offset = 0; offset < plain.size(); offset += 48) {
        size_t n = std::min<size_t>(48, plain.size() - offset);
        // The 16 extra bytes let an update emit up to one block more than its input.
        Bytes out(n + 16);
        CK_ULONG length = out.size();
        ASSERT_EQ(C_EncryptUpdate(session, plain.data() + offset, n, out.data(), &length), CKR_OK);
        parts.insert(parts.end(), out.begin(), out.begin() + static_cast<long>(length));
    }
    // Room for whatever the final emits, such as the padded last block of CBC-PAD.
    Bytes last(32);
    CK_ULONG length = last.size();
    ASSERT_EQ(C_EncryptFinal(session, last.data(), &length), CKR_OK);
    parts.insert(parts.end(), last.begin(), last.begin() + static_cast<long>(length));
    // The pieces joined must equal the one-shot ciphertext.
    EXPECT_EQ(parts, expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, AesCiphers,
                         ::testing::Values(AesCase{"Ecb", CKM_AES_ECB, EVP_aes_256_ecb, false, false, 160},
                                           AesCase{"Cbc", CKM_AES_CBC, EVP_aes_256_cbc, true, false, 160},
                                           AesCase{"CbcPad", CKM_AES_CBC_PAD, EVP_aes_256_cbc, true, true, 150},
                                           AesCase{"Ctr", CKM_AES_CTR, EVP_aes_256_ctr, true, false, 150}),
                         [](const ::testing::TestParamInfo<AesCase>& info) { return std::string(info.param.name); });

TEST_F(Crypto, AesOutputThatDoesNotFitIsTooSmallWithTheNeededLength)
{
    CK_OBJECT_HANDLE key = importSecret(CKK_AES, Pattern(16));
    CK_MECHANISM mechanism{CKM_AES_ECB, nullptr, 0};
    // 64 bytes of ECB input give 64 bytes of output, four times the 16-byte buffer.
    Bytes plain = Pattern(64), out(16);
    ASSERT_EQ(C_EncryptInit(session, &mechanism, key), CKR_OK);
    CK_ULONG length = out.size();
    EXPECT_EQ(C_Encrypt(session, plain.data(), plain.size(), out.data(), &length), CKR_BUFFER_TOO_SMALL);
    // The needed length comes back together with CKR_BUFFER_TOO_SMALL.
    EXPECT_EQ(length, 64u);
}

// ---- RSA encryption ---------------------------------------------------------------

struct RsaCryptCase {
    const char* name;
    bool oaep;
    // Hash for the OAEP parameters; 0 for PKCS#1.
    CK_MECHANISM_TYPE hash;
    const EVP_MD* (*md)();
};

void PrintTo(const RsaCryptCase& c, std::ostream* os) { *os << c.name; }

class RsaEncryption : public Crypto, public ::testing::WithParamInterface<RsaCryptCase> {};

TEST_P(RsaEncryption, OpenSslEncryptsAndTheDeviceDecrypts)
{
    const RsaCryptCase& c = GetParam();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_NO_FATAL_FAILURE(generateRsa(2048, &pub, &priv));
    PKey key = rsaPublic(pub);
    Bytes plain = Pattern(40, 5);
    // An empty label, with the data source specified and no data, which is also the label
    // OpenSSL's OAEP uses by default.
    CK_RSA_PKCS_OAEP_PARAMS oaep{c.hash, 0, CKZ_DATA_SPECIFIED, nullptr, 0};
    // MGF1 follows the OAEP hash. For the PKCS#1 case it is set but never sent, since that
    // mechanism has no parameter.
    oaep.mgf = c.hash == CKM_SHA_1 ? CKG_MGF1_SHA1 : c.hash == CKM_SHA256 ? CKG_MGF1_SHA256 : CKG_MGF1_SHA512;
    CK_MECHANISM mechanism{c.oaep ? CKM_RSA_PKCS_OAEP : CKM_RSA_PKCS, c.oaep ? &oaep : nullptr,
                           c.oaep ? sizeof oaep : 0};

    // OpenSSL encrypts with the public key read back from the device; 40 bytes fit both paddings
    // under a 256-byte modulus.
    Bytes fromOpenSsl =
        RsaEncrypt(key.get(), c.oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING, c.oaep ? c.md() : nullptr, plain);
    ASSERT_EQ(fromOpenSsl.size(), 256u);
    // The device decrypts what OpenSSL encrypted.
    EXPECT_EQ(crypt(false, mechanism, priv, fromOpenSsl), plain);
    // Encryption is randomized under both paddings, so the device's ciphertext is checked by
    // decrypting it rather than by comparing bytes.
    Bytes fromDevice = crypt(true, mechanism, pub, plain);
    ASSERT_EQ(fromDevice.size(), 256u);
    EXPECT_EQ(crypt(false, mechanism, priv, fromDevice), plain);
}

INSTANTIATE_TEST_SUITE_P(Paddings, RsaEncryption,
                         ::testing::Values(RsaCryptCase{"Pkcs1", false, 0, nullptr},
                                           RsaCryptCase{"OaepSha1", true, CKM_SHA_1, EVP_sha1},
                                           RsaCryptCase{"OaepSha256", true, CKM_SHA256, EVP_sha256},
                                           RsaCryptCase{"OaepSha512", true, CKM_SHA512, EVP_sha512}),
                         [](const ::testing::TestParamInfo<RsaCryptCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
