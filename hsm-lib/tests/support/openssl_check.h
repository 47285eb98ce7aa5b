/*
 * Helpers that check device output against OpenSSL 3's own results, for tests that read attributes
 * and outputs through PKCS#11. The key builders return a PKey that owns the EVP_PKEY, or holds
 * null when OpenSSL rejects the input, so callers must test it before use. The verify, raw,
 * encrypt and AES helpers take such a key or raw key bytes and free the OpenSSL objects they
 * create before returning. Byte results come back as Bytes_t cut to the length OpenSSL reported,
 * and an empty one marks a failed call in RsaPublicRaw and RsaEncrypt.
 */
#pragma once
// Independent checks of what the device produced, with OpenSSL 3: public keys
// rebuilt from the attributes read through C_GetAttributeValue, signature
// verification, digests, HMACs and AES for comparison.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zerv_test {

using Bytes_t = std::vector<uint8_t>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Modulus and exponent are big-endian unsigned bytes, as PKCS#11 returns them, and BN_bin2bn reads
// them that way: exponent bytes 01 00 01 give 65537.
inline PKey RsaPublicKey(const Bytes_t& modulus, const Bytes_t& exponent)
{
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    // When either fromdata step fails, key is left null and the caller gets an empty PKey rather
    // than an error code.
    if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // These are released only after fromdata has run, because params, which is built from bld and
    // the two BIGNUMs, is read up to that call.
    BN_free(n);
    BN_free(e);
    return PKey(key, EVP_PKEY_free);
}

// From CKA_EC_PARAMS (a DER named-curve OID) and CKA_EC_POINT (a DER OCTET
// STRING holding the uncompressed point, or the bare point).
inline PKey EcPublicKey(const Bytes_t& ecParams, const Bytes_t& ecPoint)
{
    const unsigned char* p = ecParams.data();
    // d2i advances p past the OID; a parse failure returns an empty PKey before any context is
    // made.
    ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(ecParams.size()));
    if (!oid)
        return PKey(nullptr, EVP_PKEY_free);
    // The OID is mapped to OpenSSL's short name, such as prime256v1 for P-256, which is the group
    // name EC fromdata takes.
    const char* group = OBJ_nid2sn(OBJ_obj2nid(oid));
    ASN1_OBJECT_free(oid);
    // The point starts as the attribute bytes as given and is replaced by the OCTET STRING content
    // only when they parse as one.
    Bytes_t point = ecPoint;
    p = ecPoint.data();
    if (ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(ecPoint.size()))) {
        point.assign(octets->data, octets->data + octets->length);
        ASN1_OCTET_STRING_free(octets);
    }
    // A size of 0 for the UTF-8 string lets OpenSSL take its length from the terminating null.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return PKey(key, EVP_PKEY_free);
}

// The raw point of CKA_EC_POINT (unwrapped from its OCTET STRING when it is one).
inline Bytes_t RawPoint(const Bytes_t& ecPoint)
{
    const unsigned char* p = ecPoint.data();
    ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(ecPoint.size()));
    // Bytes that do not parse as an OCTET STRING are returned unchanged.
    if (!octets)
        return ecPoint;
    Bytes_t raw(octets->data, octets->data + octets->length);
    ASN1_OCTET_STRING_free(octets);
    return raw;
}

enum class RsaPadding { Pkcs1, Pss };

// A hashed RSA signature (md non-null) or a raw PKCS#1 v1.5 one over a DigestInfo (md null).
inline bool VerifyRsa(EVP_PKEY* key, const EVP_MD* md, RsaPadding padding, const Bytes_t& data,
                      const Bytes_t& signature)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok =
        EVP_PKEY_verify_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, padding == RsaPadding::Pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) > 0;
    // With md null the data goes to the verify call as is, so it must already be the DigestInfo
    // the signature covers.
    Bytes_t digest = data;
    if (ok && md) {
        ok = EVP_PKEY_CTX_set_signature_md(ctx, md) > 0;
        if (ok && padding == RsaPadding::Pss)
            ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_AUTO) > 0;
        // EVP_MAX_MD_SIZE bounds any digest; the buffer is then cut to the length written, 32 for
        // SHA-256.
        digest.resize(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr);
        digest.resize(length);
    }
    // Verification runs only if every setup step succeeded; EVP_PKEY_verify returns 1 for a match,
    // so 0 and negative errors both give false.
    ok = ok && EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Raw RSA (X.509 mechanism): the public operation on the signature gives back the input.
inline Bytes_t RsaPublicRaw(EVP_PKEY* key, const Bytes_t& input)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // The buffer is the modulus size in bytes, 256 for a 2048-bit key.
    Bytes_t out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t length = out.size();
    // With no padding, verify_recover is the bare public operation, signature to the power e
    // modulo n; any failure leaves an empty result.
    if (EVP_PKEY_verify_recover_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(ctx, out.data(), &length, input.data(), input.size()) <= 0)
        length = 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(length);
    return out;
}

// padding is an OpenSSL RSA padding constant; a non-null oaepMd is set as both the OAEP hash and
// the MGF1 hash.
inline Bytes_t RsaEncrypt(EVP_PKEY* key, int padding, const EVP_MD* oaepMd, const Bytes_t& plain)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // RSA ciphertext is the modulus size, so this buffer fits it; any failure gives an empty
    // result.
    Bytes_t out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t length = out.size();
    bool ok = EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0;
    if (ok && oaepMd)
        ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx, oaepMd) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, oaepMd) > 0;
    if (!ok || EVP_PKEY_encrypt(ctx, out.data(), &length, plain.data(), plain.size()) <= 0)
        length = 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(length);
    return out;
}

// ECDSA signatures from PKCS#11 are r || s; OpenSSL verifies the DER form.
inline bool VerifyEcdsa(EVP_PKEY* key, const Bytes_t& hash, const Bytes_t& signature)
{
    // The signature is split into equal halves read big-endian: 64 bytes give a 32-byte r and a
    // 32-byte s for P-256.
    size_t half = signature.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // set0 hands both BIGNUMs to sig, so freeing sig below frees them as well.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
    unsigned char* der = nullptr;
    // With der null, i2d allocates the DER buffer itself, which OPENSSL_free releases at the end.
    int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // hash is taken as an already computed digest; nothing is hashed here.
    bool ok = derLength > 0 && EVP_PKEY_verify_init(ctx) > 0 &&
              EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLength), hash.data(), hash.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

inline Bytes_t Digest(const EVP_MD* md, const Bytes_t& data)
{
    Bytes_t out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
    out.resize(length);
    return out;
}

inline Bytes_t Hmac(const EVP_MD* md, const Bytes_t& key, const Bytes_t& data)
{
    Bytes_t out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // The one-shot HMAC writes the MAC length into length, then the buffer is trimmed, 32 bytes
    // for SHA-256.
    HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
    out.resize(length);
    return out;
}

inline Bytes_t AesEncrypt(const EVP_CIPHER* cipher, const Bytes_t& key, const Bytes_t& iv, const Bytes_t& plain,
                          bool pad)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The plaintext size plus 32 covers the extra block AES padding may add when pad is true.
    Bytes_t out(plain.size() + 32);
    int n1 = 0, n2 = 0;
    // An empty iv passes null, for modes that take none.
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    // Final writes after the n1 bytes from Update; out is cut to n1 + n2, so 20 padded bytes give
    // 32.
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

}  // namespace zerv_test
