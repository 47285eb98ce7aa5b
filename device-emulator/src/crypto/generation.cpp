// Generation: random bytes, key pairs (RSA, EC, DSA, DH) and DSA and DH
// domain parameters, all through EVP_PKEY_keygen and EVP_PKEY_paramgen.
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "internal.h"

namespace emu {

using namespace detail;

namespace {

// A key pair on the domain parameters of `params`; for DH the private value
// has `valueBits` bits when that is not 0.
PkeyPtr KeyOnParameters(const PkeyPtr& params, uint32_t valueBits = 0)
{
    // Null parameters, e.g. a domain that FfcKey refused, give a null key.
    if (!params)
        return nullptr;
    // The context is made from the parameter key itself, so key generation uses its domain.
    PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
    EVP_PKEY* key = nullptr;
    bool ok = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1;
    // Only DH generation passes a nonzero valueBits, which sets the private value's length.
    if (ok && valueBits) {
        int bits = static_cast<int>(valueBits);
        OSSL_PARAM length[] = {OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &bits),
                               OSSL_PARAM_construct_end()};
        ok = EVP_PKEY_CTX_set_params(ctx.get(), length) == 1;
    }
    ok = ok && EVP_PKEY_keygen(ctx.get(), &key) == 1;
    if (!ok) {
        ERR_clear_error();
        return nullptr;
    }
    return Own(key);
}

// Domain parameters of the type, made by the context the caller configures.
template <typename Configure>
PkeyPtr Parameters(const char* type, Configure configure)
{
    PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* params = nullptr;
    // configure runs between paramgen_init and paramgen; returning false aborts with null.
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 || !configure(ctx.get()) ||
        EVP_PKEY_paramgen(ctx.get(), &params) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return Own(params);
}

Bytes ParamBytes(const EVP_PKEY* key, const char* name)
{
    BnPtr v = BnParam(key, name);
    // Empty when the key lacks the parameter.
    return v ? BnBytes(v.get()) : Bytes{};
}

}  // namespace

void CryptoInit()
{
    // The legacy provider supplies algorithms such as single DES that the default provider lacks.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
}

uint32_t RandomBytes(size_t n, Bytes& out)
{
    out.resize(n);
    // A zero count returns CKR_OK with empty output without calling RAND_bytes.
    return n == 0 || RAND_bytes(out.data(), static_cast<int>(n)) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

uint32_t GenerateRsa(uint32_t bits, const Bytes& exponent, Object& pub, Object& priv)
{
    PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1)
        return CKR_FUNCTION_FAILED;
    // A given exponent must be odd, not 1, and at most 64 bits. Example: 65537 passes and 4 is
    // rejected. An empty exponent leaves OpenSSL's default.
    if (!exponent.empty()) {
        BnPtr e(Bn(exponent));
        if (BN_is_one(e.get()) || !BN_is_odd(e.get()) || BN_num_bits(e.get()) > 64 ||
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1)
            return CKR_TEMPLATE_INCONSISTENT;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return CKR_FUNCTION_FAILED;
    // The owner frees the key when the function returns, after FillRsa has read its attributes.
    PkeyPtr owned = Own(key);
    FillRsa(key, pub, priv);
    return CKR_OK;
}

uint32_t GenerateEc(const Bytes& ecParams, Object& pub, Object& priv)
{
    int nid;
    if (!SupportedCurve(ecParams, &nid))
        return CKR_CURVE_NOT_SUPPORTED;
    PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), nid) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        ERR_clear_error();
        return CKR_FUNCTION_FAILED;
    }
    PkeyPtr owned = Own(key);
    FillEc(key, pub, priv);
    return CKR_OK;
}

uint32_t GenerateDsa(const Bytes& p, const Bytes& q, const Bytes& g, Object& pub, Object& priv)
{
    if (p.empty() || q.empty() || g.empty())
        return CKR_TEMPLATE_INCOMPLETE;
    BnPtr pb(Bn(p)), qb(Bn(q)), gb(Bn(g));
    // A domain OpenSSL refuses gives CKR_TEMPLATE_INCONSISTENT.
    PkeyPtr key = KeyOnParameters(FfcKey("DSA", pb.get(), qb.get(), gb.get(), nullptr, nullptr));
    if (!key)
        return CKR_TEMPLATE_INCONSISTENT;
    // Both objects get the domain parameters and the SPKI. CKA_VALUE differs: y for the public
    // object, x for the private one.
    for (Object* o : {&pub, &priv}) {
        o->Set(CKA_PRIME, p);
        o->Set(CKA_SUBPRIME, q);
        o->Set(CKA_BASE, g);
    }
    pub.Set(CKA_VALUE, ParamBytes(key.get(), OSSL_PKEY_PARAM_PUB_KEY));
    priv.Set(CKA_VALUE, ParamBytes(key.get(), OSSL_PKEY_PARAM_PRIV_KEY));
    Bytes spki = SpkiOf(key.get());
    pub.Set(CKA_PUBLIC_KEY_INFO, spki);
    priv.Set(CKA_PUBLIC_KEY_INFO, spki);
    return CKR_OK;
}

uint32_t GenerateDh(const Bytes& p, const Bytes& g, uint32_t valueBits, Object& pub, Object& priv)
{
    if (p.empty() || g.empty())
        return CKR_TEMPLATE_INCOMPLETE;
    BnPtr pb(Bn(p)), gb(Bn(g));
    PkeyPtr key = KeyOnParameters(FfcKey("DH", pb.get(), nullptr, gb.get(), nullptr, nullptr), valueBits);
    // The private value must be readable, or the whole generation fails.
    BnPtr x = key ? BnParam(key.get(), OSSL_PKEY_PARAM_PRIV_KEY) : nullptr;
    if (!x)
        return CKR_TEMPLATE_INCONSISTENT;
    for (Object* o : {&pub, &priv}) {
        o->Set(CKA_PRIME, p);
        o->Set(CKA_BASE, g);
    }
    pub.Set(CKA_VALUE, ParamBytes(key.get(), OSSL_PKEY_PARAM_PUB_KEY));
    priv.Set(CKA_VALUE, BnBytes(x.get()));
    // CKA_VALUE_BITS is 8 little-endian bytes with only the low four filled. Example: a 256-bit x
    // gives 00 01 00 00 00 00 00 00.
    Bytes bitsLe(8, 0);
    uint32_t xb = static_cast<uint32_t>(BN_num_bits(x.get()));
    for (int i = 0; i < 4; ++i)
        bitsLe[i] = static_cast<uint8_t>(xb >> (8 * i));
    priv.Set(CKA_VALUE_BITS, bitsLe);
    return CKR_OK;
}

uint32_t GenerateDsaParameters(uint32_t bits, Object& params)
{
    // Below 2048 bits FIPS 186-2 with a 160-bit subprime, from 2048 bits on
    // FIPS 186-4 with a 256-bit one.
    bool old = bits < 2048;
    // Example: 1024 bits gives fips186_2 with a 160-bit q, and 3072 bits gives fips186_4 with a
    // 256-bit q.
    PkeyPtr dsa = Parameters("DSA", [&](EVP_PKEY_CTX* ctx) {
        return EVP_PKEY_CTX_set_dsa_paramgen_type(ctx, old ? "fips186_2" : "fips186_4") == 1 &&
               EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, static_cast<int>(bits)) == 1 &&
               EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, old ? 160 : 256) == 1;
    });
    if (!dsa)
        return CKR_FUNCTION_FAILED;
    params.Set(CKA_PRIME, ParamBytes(dsa.get(), OSSL_PKEY_PARAM_FFC_P));
    params.Set(CKA_SUBPRIME, ParamBytes(dsa.get(), OSSL_PKEY_PARAM_FFC_Q));
    params.Set(CKA_BASE, ParamBytes(dsa.get(), OSSL_PKEY_PARAM_FFC_G));
    return CKR_OK;
}

uint32_t GenerateDhParameters(uint32_t bits, Object& params)
{
    // A safe prime with the generator 2.
    PkeyPtr dh = Parameters("DH", [&](EVP_PKEY_CTX* ctx) {
        size_t primeBits = bits;
        int generator = DH_GENERATOR_2;
        // The "generator" type asks for a prime built around the given generator rather than a
        // named group.
        OSSL_PARAM request[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, const_cast<char*>("generator"), 0),
            OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_PBITS, &primeBits),
            OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_GENERATOR, &generator), OSSL_PARAM_construct_end()};
        return EVP_PKEY_CTX_set_params(ctx, request) == 1;
    });
    if (!dh)
        return CKR_FUNCTION_FAILED;
    params.Set(CKA_PRIME, ParamBytes(dh.get(), OSSL_PKEY_PARAM_FFC_P));
    params.Set(CKA_BASE, ParamBytes(dh.get(), OSSL_PKEY_PARAM_FFC_G));
    return CKR_OK;
}

}  // namespace emu
