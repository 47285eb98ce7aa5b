// What the parts of the emulator's cryptography share: owning pointers for
// OpenSSL objects, big numbers as bytes, hashes by mechanism, EC points and
// curves, and OpenSSL keys made from and read back into key objects.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "crypto.h"

namespace emu::detail {

using PkeyPtr = std::shared_ptr<EVP_PKEY>;
inline PkeyPtr Own(EVP_PKEY* k) { return PkeyPtr(k, EVP_PKEY_free); }

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// The DER of an OpenSSL value by its i2d function; empty when that fails.
template <typename T>
Bytes ToDer(const T* value, int (*i2d)(const T*, unsigned char**))
{
    int n = i2d(value, nullptr);
    Bytes out(n > 0 ? n : 0);
    unsigned char* p = out.data();
    if (n > 0)
        i2d(value, &p);
    return out;
}

// --- big numbers and objects ---
BIGNUM* Bn(const Bytes& b);
Bytes BnBytes(const BIGNUM* bn);            // shortest big-endian form
Bytes BnPad(const BIGNUM* bn, size_t len);  // left-padded with zeros to len
uint32_t ClassOf(const Object& o);
uint32_t KeyTypeOf(const Object& o);

// --- digests ---
const EVP_MD* HashFor(uint32_t mech);  // CKM_SHA256 and the like
const EVP_MD* MgfHash(uint32_t mgf);   // CKG_MGF1_*

// --- EC points and curves ---
Bytes DerOctetString(const Bytes& inner);
// The point in a DER OCTET STRING or raw; null when it is not on the curve.
PointPtr DecodePoint(const EC_GROUP* group, const Bytes& data);
Bytes EncodePoint(const EC_GROUP* group, const EC_POINT* point, bool compressed = false);
int CurveNid(const Bytes& params);  // NID_undef when not a known curve OID
size_t OrderBytes(const EC_GROUP* g);
Bytes EcdsaSigDer(const ECDSA_SIG* sig);  // the DER SEQUENCE of r and s

// --- OpenSSL keys and key objects ---
// The key of the type ("RSA", "EC", "DSA", "DH") from the built parameters;
// takes the builder. Null when OpenSSL refuses them.
PkeyPtr KeyFromParams(const char* type, int selection, OSSL_PARAM_BLD* bld);
// An EC key on the curve; with a private value its point is computed from it.
// Null when the curve is unknown or the values do not make a key.
PkeyPtr EcKey(int nid, const BIGNUM* priv, const EC_POINT* pub);
// The key's curve, its public point, and a big-number parameter (null when absent).
GroupPtr EcGroupOf(const EVP_PKEY* key);
PointPtr EcPublicPoint(const EVP_PKEY* key, const EC_GROUP* group);
BnPtr BnParam(const EVP_PKEY* key, const char* name);
// A finite-field key (type "DSA" or "DH") from its domain and key values;
// x may be null for a public key, q for DH.
PkeyPtr FfcKey(const char* type, const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y, const BIGNUM* x);

// The OpenSSL key of a private or public key object; wantPrivate refuses a public one.
uint32_t BuildKey(const Object& o, bool wantPrivate, PkeyPtr& out);
size_t RsaBytes(const EVP_PKEY* key);
Bytes SpkiOf(const EVP_PKEY* key);
// The generated attributes of an RSA or EC key pair into its two objects.
void FillRsa(const EVP_PKEY* key, Object& pub, Object& priv);
void FillEc(const EVP_PKEY* key, Object& pub, Object& priv);

}  // namespace emu::detail
