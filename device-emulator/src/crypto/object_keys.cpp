// Keys from objects: the OpenSSL key of a key object's attributes, the
// attributes read back from an OpenSSL key, imported keys completed, and
// private keys in and out of PKCS#8.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal.h"

namespace emu {

namespace detail {

// Reads unsigned big-endian bytes, so empty input gives zero. The caller owns the result.
BIGNUM* Bn(const Bytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

Bytes BnBytes(const BIGNUM* bn)
{
    // Zero has no bytes, so it comes back empty.
    Bytes b(BN_num_bytes(bn));
    if (!b.empty())
        BN_bn2bin(bn, b.data());
    return b;
}

Bytes BnPad(const BIGNUM* bn, size_t len)
{
    Bytes b(len);
    // Fixed width, e.g. a 31-byte P-256 scalar padded to 32.
    BN_bn2binpad(bn, b.data(), static_cast<int>(len));
    return b;
}

// A missing attribute reads as 0xFFFFFFFF, which matches no class or key type, so the caller's
// checks fail.
uint32_t ClassOf(const Object& o) { return o.Ulong(CKA_CLASS, 0xFFFFFFFF); }
uint32_t KeyTypeOf(const Object& o) { return o.Ulong(CKA_KEY_TYPE, 0xFFFFFFFF); }

// Takes the builder and frees it on every path, including a null one, and frees the parameters
// after fromdata.
PkeyPtr KeyFromParams(const char* type, int selection, OSSL_PARAM_BLD* bld)
{
    OSSL_PARAM* params = bld ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    OSSL_PARAM_BLD_free(bld);
    if (!params)
        return nullptr;
    EVP_PKEY* key = nullptr;
    PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    bool ok =
        ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 && EVP_PKEY_fromdata(ctx.get(), &key, selection, params) == 1;
    OSSL_PARAM_free(params);
    if (!ok) {
        ERR_clear_error();
        return nullptr;
    }
    return Own(key);
}

BnPtr BnParam(const EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    // Null when the key has no such parameter; otherwise the caller owns the number.
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return BnPtr(bn);
}

PkeyPtr FfcKey(const char* type, const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y, const BIGNUM* x)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // q, y and x are optional. The selection follows the most complete set: x gives a key pair, y
    // a public key, and neither only parameters.
    bool ok = bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
              (!q || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q) == 1) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
              (!y || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y) == 1) &&
              (!x || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, x) == 1);
    if (!ok) {
        OSSL_PARAM_BLD_free(bld);
        return nullptr;
    }
    int selection = x ? EVP_PKEY_KEYPAIR : y ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS;
    return KeyFromParams(type, selection, bld);
}

// For RSA, EVP_PKEY_get_size is the modulus length in bytes, e.g. 256 for 2048 bits.
size_t RsaBytes(const EVP_PKEY* key) { return static_cast<size_t>(EVP_PKEY_get_size(key)); }

// DER SubjectPublicKeyInfo, empty on failure.
Bytes SpkiOf(const EVP_PKEY* key) { return ToDer(key, i2d_PUBKEY); }

}  // namespace detail

using namespace detail;

namespace {

bool NonEmpty(const Bytes* b) { return b && !b->empty(); }

PkeyPtr RsaKey(const Object& o, bool priv)
{
    // Dereferences the attributes unchecked, so callers must first confirm CKA_MODULUS,
    // CKA_PUBLIC_EXPONENT and, for a private key, CKA_PRIVATE_EXPONENT; BuildKey does.
    BnPtr n(Bn(*o.Get(CKA_MODULUS))), e(Bn(*o.Get(CKA_PUBLIC_EXPONENT)));
    BnPtr d(priv ? Bn(*o.Get(CKA_PRIVATE_EXPONENT)) : nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    bool ok = bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1 &&
              (!d || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) == 1);
    // The primes go in only with all their CRT parts: OpenSSL takes all or
    // none, and a key without them works from d alone. The builder keeps the
    // numbers until the parameters are made.
    const Bytes *p = o.Get(CKA_PRIME_1), *q = o.Get(CKA_PRIME_2);
    const Bytes *dp = o.Get(CKA_EXPONENT_1), *dq = o.Get(CKA_EXPONENT_2), *qi = o.Get(CKA_COEFFICIENT);
    // Kept at function scope so the pushed numbers live until KeyFromParams has built the
    // parameters.
    BnPtr crt[5];
    if (ok && d && NonEmpty(p) && NonEmpty(q) && NonEmpty(dp) && NonEmpty(dq) && NonEmpty(qi)) {
        const std::pair<const Bytes*, const char*> parts[] = {{p, OSSL_PKEY_PARAM_RSA_FACTOR1},
                                                              {q, OSSL_PKEY_PARAM_RSA_FACTOR2},
                                                              {dp, OSSL_PKEY_PARAM_RSA_EXPONENT1},
                                                              {dq, OSSL_PKEY_PARAM_RSA_EXPONENT2},
                                                              {qi, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
        for (size_t i = 0; i < 5 && ok; ++i) {
            crt[i].reset(Bn(*parts[i].first));
            ok = OSSL_PARAM_BLD_push_BN(bld, parts[i].second, crt[i].get()) == 1;
        }
    }
    if (!ok) {
        OSSL_PARAM_BLD_free(bld);
        return nullptr;
    }
    return KeyFromParams("RSA", priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld);
}

// A private key comes from the CKA_VALUE scalar, and EcKey computes its point. A public key
// decodes CKA_EC_POINT. A missing attribute or an off-curve point gives null.
PkeyPtr EcObjectKey(const Object& o, bool priv, int nid)
{
    if (priv) {
        const Bytes* v = o.Get(CKA_VALUE);
        BnPtr d(v ? Bn(*v) : nullptr);
        return d ? EcKey(nid, d.get(), nullptr) : nullptr;
    }
    const Bytes* pt = o.Get(CKA_EC_POINT);
    GroupPtr group(EC_GROUP_new_by_curve_name(nid));
    PointPtr pub = pt && group ? DecodePoint(group.get(), *pt) : nullptr;
    return pub ? EcKey(nid, nullptr, pub.get()) : nullptr;
}

// CKA_VALUE is y for a public key and x for a private one. The key-pair selection also needs y, so
// it is computed as g^x mod p. Example: p=23, g=5, x=6 gives y=8.
PkeyPtr DsaObjectKey(const Object& o, bool priv)
{
    BnPtr p(Bn(*o.Get(CKA_PRIME))), q(Bn(*o.Get(CKA_SUBPRIME))), g(Bn(*o.Get(CKA_BASE)));
    BnPtr v(Bn(*o.Get(CKA_VALUE)));
    if (!priv)
        return FfcKey("DSA", p.get(), q.get(), g.get(), v.get(), nullptr);
    BnPtr y(BN_new());
    BN_CTX* bctx = BN_CTX_new();
    bool ok = y && bctx && BN_mod_exp(y.get(), g.get(), v.get(), p.get(), bctx) == 1;
    BN_CTX_free(bctx);
    return ok ? FfcKey("DSA", p.get(), q.get(), g.get(), y.get(), v.get()) : nullptr;
}

Bytes Pkcs8Of(const EVP_PKEY* key)
{
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    if (!p8)
        return {};
    // Empty when the key cannot be expressed as PKCS#8.
    Bytes out = ToDer(p8, i2d_PKCS8_PRIV_KEY_INFO);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

Bytes EcPointAttribute(const EVP_PKEY* key)
{
    GroupPtr group = EcGroupOf(key);
    PointPtr point = group ? EcPublicPoint(key, group.get()) : nullptr;
    // The uncompressed point wrapped in a DER OCTET STRING; empty when the key has no point.
    return point ? DerOctetString(EncodePoint(group.get(), point.get())) : Bytes{};
}

}  // namespace

// Refuses non-key classes, and public keys when wantPrivate is set. Missing attributes or values
// OpenSSL rejects give CKR_KEY_TYPE_INCONSISTENT. Only an unknown EC curve gives
// CKR_CURVE_NOT_SUPPORTED.
uint32_t detail::BuildKey(const Object& o, bool wantPrivate, PkeyPtr& out)
{
    uint32_t cls = ClassOf(o);
    bool priv = cls == CKO_PRIVATE_KEY;
    if (wantPrivate && !priv)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (cls != CKO_PRIVATE_KEY && cls != CKO_PUBLIC_KEY)
        return CKR_KEY_TYPE_INCONSISTENT;
    PkeyPtr key;
    switch (KeyTypeOf(o)) {
    case CKK_RSA:
        if (o.Has(CKA_MODULUS) && o.Has(CKA_PUBLIC_EXPONENT) && (!priv || o.Has(CKA_PRIVATE_EXPONENT)))
            key = RsaKey(o, priv);
        break;
    case CKK_EC: {
        const Bytes* params = o.Get(CKA_EC_PARAMS);
        if (!params)
            break;
        int nid = CurveNid(*params);
        // NID_undef skips group creation, so unknown OIDs and curves OpenSSL cannot build both end
        // as unsupported.
        GroupPtr group(nid == NID_undef ? nullptr : EC_GROUP_new_by_curve_name(nid));
        if (!group) {
            ERR_clear_error();
            return CKR_CURVE_NOT_SUPPORTED;
        }
        key = EcObjectKey(o, priv, nid);
        break;
    }
    case CKK_DSA:
        if (o.Has(CKA_PRIME) && o.Has(CKA_SUBPRIME) && o.Has(CKA_BASE) && o.Has(CKA_VALUE))
            key = DsaObjectKey(o, priv);
        break;
    default: break;
    }
    // Unsupported key types and missing attributes also end here.
    if (!key) {
        ERR_clear_error();
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    out = key;
    return CKR_OK;
}

// Public attributes go to both objects and CKA_MODULUS_BITS only to the public one. Each CRT part
// is set on the private object only when the key holds it.
void detail::FillRsa(const EVP_PKEY* key, Object& pub, Object& priv)
{
    BnPtr n = BnParam(key, OSSL_PKEY_PARAM_RSA_N), e = BnParam(key, OSSL_PKEY_PARAM_RSA_E);
    Bytes spki = SpkiOf(key);
    pub.Set(CKA_MODULUS, BnBytes(n.get()));
    pub.Set(CKA_PUBLIC_EXPONENT, BnBytes(e.get()));
    pub.SetUlong(CKA_MODULUS_BITS, static_cast<uint32_t>(BN_num_bits(n.get())));
    pub.Set(CKA_PUBLIC_KEY_INFO, spki);
    priv.Set(CKA_MODULUS, BnBytes(n.get()));
    priv.Set(CKA_PUBLIC_EXPONENT, BnBytes(e.get()));
    priv.Set(CKA_PUBLIC_KEY_INFO, spki);
    const std::pair<uint32_t, const char*> parts[] = {
        {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},   {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},      {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2}, {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
    for (const auto& [attribute, name] : parts)
        if (BnPtr v = BnParam(key, name))
            priv.Set(attribute, BnBytes(v.get()));
}

void detail::FillEc(const EVP_PKEY* key, Object& pub, Object& priv)
{
    GroupPtr group = EcGroupOf(key);
    Bytes params = CurveParams(EC_GROUP_get_curve_name(group.get()));
    Bytes point = EcPointAttribute(key);
    Bytes spki = SpkiOf(key);
    pub.Set(CKA_EC_PARAMS, params);
    pub.Set(CKA_EC_POINT, point);
    pub.Set(CKA_PUBLIC_KEY_INFO, spki);
    priv.Set(CKA_EC_PARAMS, params);
    priv.Set(CKA_EC_POINT, point);
    priv.Set(CKA_PUBLIC_KEY_INFO, spki);
    // The scalar is padded to the group order's byte length, so values with leading zero bytes
    // keep a fixed width.
    if (BnPtr d = BnParam(key, OSSL_PKEY_PARAM_PRIV_KEY))
        priv.Set(CKA_VALUE, BnPad(d.get(), OrderBytes(group.get())));
}

// Non-key objects and other key types pass untouched. DH is only checked for its attributes. RSA,
// EC and DSA keys are built once to prove their values form a key, then gain derived attributes.
uint32_t CompleteImportedKey(Object& key)
{
    uint32_t cls = ClassOf(key), kt = KeyTypeOf(key);
    if (cls != CKO_PRIVATE_KEY && cls != CKO_PUBLIC_KEY)
        return CKR_OK;
    if (kt == CKK_EC) {
        const Bytes* params = key.Get(CKA_EC_PARAMS);
        if (!params || (cls == CKO_PUBLIC_KEY ? !key.Has(CKA_EC_POINT) : !key.Has(CKA_VALUE)))
            return CKR_TEMPLATE_INCOMPLETE;
        if (!SupportedCurve(*params))
            return CKR_CURVE_NOT_SUPPORTED;
    } else if (kt == CKK_RSA) {
        if (!key.Has(CKA_MODULUS) || !key.Has(CKA_PUBLIC_EXPONENT) ||
            (cls == CKO_PRIVATE_KEY && !key.Has(CKA_PRIVATE_EXPONENT)))
            return CKR_TEMPLATE_INCOMPLETE;
        // Bits come from the byte length, so a 256-byte modulus counts as 2048. The bounds allow
        // 64 to 1024 bytes.
        size_t bits = key.Get(CKA_MODULUS)->size() * 8;
        if (bits < 512 || bits > 8192)
            return CKR_KEY_SIZE_RANGE;
    } else if (kt == CKK_DSA) {
        if (!key.Has(CKA_PRIME) || !key.Has(CKA_SUBPRIME) || !key.Has(CKA_BASE) || !key.Has(CKA_VALUE))
            return CKR_TEMPLATE_INCOMPLETE;
    } else if (kt == CKK_DH) {
        if (!key.Has(CKA_PRIME) || !key.Has(CKA_BASE) || !key.Has(CKA_VALUE))
            return CKR_TEMPLATE_INCOMPLETE;
        return CKR_OK;
    } else {
        return CKR_OK;
    }
    PkeyPtr pkey;
    uint32_t rv = BuildKey(key, cls == CKO_PRIVATE_KEY, pkey);
    if (rv != CKR_OK)
        return rv == CKR_KEY_TYPE_INCONSISTENT ? CKR_ATTRIBUTE_VALUE_INVALID : rv;
    if (kt == CKK_RSA && cls == CKO_PUBLIC_KEY)
        key.SetUlong(CKA_MODULUS_BITS, static_cast<uint32_t>(EVP_PKEY_get_bits(pkey.get())));
    if (kt == CKK_EC && cls == CKO_PRIVATE_KEY)
        key.Default(CKA_EC_POINT, EcPointAttribute(pkey.get()));
    key.Default(CKA_PUBLIC_KEY_INFO, SpkiOf(pkey.get()));
    return CKR_OK;
}

uint32_t PrivateKeyToPkcs8(const Object& key, Bytes& der)
{
    PkeyPtr pkey;
    uint32_t rv = BuildKey(key, true, pkey);
    if (rv != CKR_OK)
        return rv;
    der = Pkcs8Of(pkey.get());
    // Empty DER means the encoding failed.
    return der.empty() ? CKR_FUNCTION_FAILED : CKR_OK;
}

uint32_t PrivateKeyFromPkcs8(const Bytes& der, Object& key)
{
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    // Both unparseable DER and a key OpenSSL cannot read report an invalid wrapped key.
    if (!p8)
        return CKR_WRAPPED_KEY_INVALID;
    PkeyPtr pkey = Own(EVP_PKCS82PKEY(p8));
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (!pkey.get()) {
        ERR_clear_error();
        return CKR_WRAPPED_KEY_INVALID;
    }
    // Scratch object for the Fill functions' public attributes, discarded on return.
    Object pub;
    key.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    switch (EVP_PKEY_get_base_id(pkey.get())) {
    case EVP_PKEY_RSA:
        key.SetUlong(CKA_KEY_TYPE, CKK_RSA);
        FillRsa(pkey.get(), pub, key);
        return CKR_OK;
    case EVP_PKEY_EC: {
        GroupPtr group = EcGroupOf(pkey.get());
        // The curve must be one SupportedCurve accepts, judged by its parameter encoding.
        if (!group || !SupportedCurve(CurveParams(EC_GROUP_get_curve_name(group.get()))))
            return CKR_CURVE_NOT_SUPPORTED;
        key.SetUlong(CKA_KEY_TYPE, CKK_EC);
        FillEc(pkey.get(), pub, key);
        return CKR_OK;
    }
    case EVP_PKEY_DSA: {
        key.SetUlong(CKA_KEY_TYPE, CKK_DSA);
        const std::pair<uint32_t, const char*> parts[] = {{CKA_PRIME, OSSL_PKEY_PARAM_FFC_P},
                                                          {CKA_SUBPRIME, OSSL_PKEY_PARAM_FFC_Q},
                                                          {CKA_BASE, OSSL_PKEY_PARAM_FFC_G},
                                                          {CKA_VALUE, OSSL_PKEY_PARAM_PRIV_KEY}};
        // A parameter the key lacks is stored as empty bytes rather than failing.
        for (const auto& [attribute, name] : parts) {
            BnPtr v = BnParam(pkey.get(), name);
            key.Set(attribute, v ? BnBytes(v.get()) : Bytes{});
        }
        return CKR_OK;
    }
    // Algorithms other than RSA, EC and DSA are refused as an invalid wrapped key.
    default: return CKR_WRAPPED_KEY_INVALID;
    }
}

}  // namespace emu
