// BIP32 derivation and signing on secp256k1 for the device's "btc" key.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include "crypto/internal.h"

namespace emu {

using namespace detail;

namespace {

// Owns a secp256k1 group and a BN_CTX for the length of one call; each function here builds its
// own Curve.
struct Curve {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    BN_CTX* ctx = BN_CTX_new();
    ~Curve()
    {
        EC_GROUP_free(group);
        BN_CTX_free(ctx);
    }
};

// SHA-512 output is always 64 bytes, so the buffer is sized exactly.
Bytes Hmac512(const Bytes& key, const Bytes& data)
{
    Bytes out(64);
    unsigned int n = 64;
    HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
    return out;
}

// Public key k·G in 33-byte compressed form, the HMAC input for non-hardened steps.
Bytes PubCompressed(Curve& c, const BIGNUM* k)
{
    EC_POINT* p = EC_POINT_new(c.group);
    EC_POINT_mul(c.group, p, k, nullptr, nullptr, c.ctx);
    Bytes out(33);
    EC_POINT_point2oct(c.group, p, POINT_CONVERSION_COMPRESSED, out.data(), out.size(), c.ctx);
    EC_POINT_free(p);
    return out;
}

}  // namespace

// The master chain code is the right half of HMAC-SHA512("Bitcoin seed", key):
// the device keeps only the 32-byte private key that ImportBitcoinKey received.
uint32_t Bip32Derive(const Bytes& masterKey, const Bytes& path, Bytes& childKey)
{
    // path is a run of 4-byte big-endian child indexes, so an empty path returns the master key
    // unchanged.
    if (masterKey.size() != 32 || path.size() % 4 != 0)
        return CKR_ARGUMENTS_BAD;
    Curve c;
    const BIGNUM* n = EC_GROUP_get0_order(c.group);
    BIGNUM* k = BN_bin2bn(masterKey.data(), 32, nullptr);
    static const std::string seed = "Bitcoin seed";
    Bytes chain = Hmac512(Bytes(seed.begin(), seed.end()), masterKey);
    // Keeps the right 32 bytes as the chain code; the left half is not used, since the private key
    // is given.
    chain.erase(chain.begin(), chain.begin() + 32);
    uint32_t rv = CKR_OK;
    // Example: path bytes 80 00 00 2C give index 0x8000002C, a hardened step, so the HMAC data is
    // 0x00, the 32-byte key, then those 4 bytes, 37 in all; index 0 would use the 33-byte
    // compressed public key instead.
    for (size_t off = 0; off < path.size(); off += 4) {
        uint32_t index =
            uint32_t(path[off]) << 24 | uint32_t(path[off + 1]) << 16 | uint32_t(path[off + 2]) << 8 | path[off + 3];
        Bytes data;
        if (index & 0x80000000u) {
            data.push_back(0);
            Bytes kb(32);
            BN_bn2binpad(k, kb.data(), 32);
            data.insert(data.end(), kb.begin(), kb.end());
        } else {
            data = PubCompressed(c, k);
        }
        data.insert(data.end(), path.begin() + off, path.begin() + off + 4);
        Bytes i = Hmac512(chain, data);
        BIGNUM* il = BN_bin2bn(i.data(), 32, nullptr);
        // An IL at or above the curve order, or a zero child key, is an invalid child; the whole
        // derivation then fails rather than moving to another index.
        if (BN_cmp(il, n) >= 0) {
            BN_free(il);
            rv = CKR_FUNCTION_FAILED;
            break;
        }
        BN_mod_add(k, k, il, n, c.ctx);
        BN_free(il);
        if (BN_is_zero(k)) {
            rv = CKR_FUNCTION_FAILED;
            break;
        }
        chain.assign(i.begin() + 32, i.end());
    }
    if (rv == CKR_OK) {
        childKey.resize(32);
        BN_bn2binpad(k, childKey.data(), 32);
    }
    BN_free(k);
    return rv;
}

uint32_t Secp256k1Public(const Bytes& priv, bool compressed, Bytes& pub)
{
    Curve c;
    BIGNUM* k = BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr);
    EC_POINT* p = EC_POINT_new(c.group);
    EC_POINT_mul(c.group, p, k, nullptr, nullptr, c.ctx);
    point_conversion_form_t form = compressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED;
    // The first point2oct call only reports the size: 33 bytes compressed, 65 uncompressed.
    pub.resize(EC_POINT_point2oct(c.group, p, form, nullptr, 0, c.ctx));
    EC_POINT_point2oct(c.group, p, form, pub.data(), pub.size(), c.ctx);
    EC_POINT_free(p);
    BN_free(k);
    return CKR_OK;
}

// DER ECDSA signature with a low S value, as Bitcoin requires.
uint32_t Secp256k1SignDer(const Bytes& priv, const Bytes& hash, Bytes& der)
{
    // The hash is signed with the key built from priv; every failure before parsing leaves sig
    // null and ends in CKR_FUNCTION_FAILED.
    BnPtr k(BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr));
    PkeyPtr key = k ? EcKey(NID_secp256k1, k.get(), nullptr) : nullptr;
    PctxPtr ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    size_t len = 0;
    Bytes signature;
    // Without a digest set, the context signs the hash as it is.
    bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
              EVP_PKEY_sign(ctx.get(), nullptr, &len, hash.data(), hash.size()) == 1;
    signature.resize(len);
    ok = ok && EVP_PKEY_sign(ctx.get(), signature.data(), &len, hash.data(), hash.size()) == 1;
    const unsigned char* sp = signature.data();
    ECDSA_SIG* sig = ok ? d2i_ECDSA_SIG(nullptr, &sp, static_cast<long>(len)) : nullptr;
    if (!sig) {
        // Clears the OpenSSL error queue so the failure does not show up in later calls.
        ERR_clear_error();
        return CKR_FUNCTION_FAILED;
    }
    Curve c;
    const BIGNUM* n = EC_GROUP_get0_order(c.group);
    // half is n >> 1; an s above it is replaced by n - s, which is equally valid, and set0 takes
    // the new r copy and ns while freeing the old pair.
    BIGNUM* half = BN_dup(n);
    BN_rshift1(half, half);
    const BIGNUM *r, *s;
    ECDSA_SIG_get0(sig, &r, &s);
    if (BN_cmp(s, half) > 0) {
        BIGNUM* ns = BN_new();
        BN_sub(ns, n, s);
        ECDSA_SIG_set0(sig, BN_dup(r), ns);
    }
    BN_free(half);
    // Re-encodes r and s, possibly adjusted, as DER.
    der = EcdsaSigDer(sig);
    ECDSA_SIG_free(sig);
    return CKR_OK;
}

}  // namespace emu
