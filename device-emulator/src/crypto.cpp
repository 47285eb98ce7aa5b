/*
 * Maps PKCS#11-style mechanisms and key objects onto OpenSSL. BuildKey turns a key Object's
 * attributes into an EVP_PKEY, and the Make*Op factories wrap it, or a secret key value, in
 * SignOp, CryptOp or DigestOp objects that take input through Update and give their result at
 * Sign, Verify or Final. Each op type implements Clone, so a caller can duplicate an operation
 * part-way through its input. Key generation and PKCS#8 import fill public and private Object
 * attribute sets from an OpenSSL key. Wrapping reuses the encrypt and decrypt ops or the AES
 * key-wrap ciphers, and the last helpers give AES-256-GCM, HKDF-SHA256 and X25519 on raw byte
 * buffers.
 */
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace emu {

namespace {

using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// Copies of a PkeyPtr share one EVP_PKEY and the last copy frees it; PkeySign and RsaCrypt hold
// their key this way, so cloning them does not duplicate the key.
PkeyPtr Own(EVP_PKEY* k) { return PkeyPtr(k, EVP_PKEY_free); }

struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Reads big-endian unsigned bytes into a new BIGNUM that the caller must free or hand over through
// a set0 call; empty input gives zero.
BIGNUM* Bn(const Bytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

// Minimal big-endian form with no leading zeros; a zero value has zero bytes, which is why the
// write is skipped for an empty result.
Bytes BnBytes(const BIGNUM* bn)
{
    Bytes b(BN_num_bytes(bn));
    if (!b.empty())
        BN_bn2bin(bn, b.data());
    return b;
}

// Left-pads to exactly len bytes, e.g. an EC scalar to the order length or r and s to the
// signature half width.
Bytes BnPad(const BIGNUM* bn, size_t len)
{
    Bytes b(len);
    BN_bn2binpad(bn, b.data(), static_cast<int>(len));
    return b;
}

// A missing attribute reads as 0xFFFFFFFF, so any check against a specific class or key type fails
// for it.
uint32_t ClassOf(const Object& o) { return o.Ulong(CKA_CLASS, 0xFFFFFFFF); }
uint32_t KeyTypeOf(const Object& o) { return o.Ulong(CKA_KEY_TYPE, 0xFFFFFFFF); }

// Maps plain digest mechanisms to OpenSSL digests; also used for the hashAlg fields of OAEP and
// PSS parameters, where any other value gives null and ends in a parameter error.
const EVP_MD* HashFor(uint32_t mech)
{
    switch (mech) {
    case CKM_MD5: return EVP_md5();
    case CKM_SHA_1: return EVP_sha1();
    case CKM_SHA224: return EVP_sha224();
    case CKM_SHA256: return EVP_sha256();
    case CKM_SHA384: return EVP_sha384();
    case CKM_SHA512: return EVP_sha512();
    default: return nullptr;
    }
}

// Maps MGF1 generator ids to their digest; there is no MD5 entry.
const EVP_MD* MgfHash(uint32_t mgf)
{
    switch (mgf) {
    case CKG_MGF1_SHA1: return EVP_sha1();
    case CKG_MGF1_SHA224: return EVP_sha224();
    case CKG_MGF1_SHA256: return EVP_sha256();
    case CKG_MGF1_SHA384: return EVP_sha384();
    case CKG_MGF1_SHA512: return EVP_sha512();
    default: return nullptr;
    }
}

// --- EC points and curves ----------------------------------------------------

const int kCurves[] = {NID_X9_62_prime192v1, NID_secp224r1, NID_X9_62_prime256v1, NID_secp384r1,
                       NID_secp521r1, NID_secp192k1, NID_secp224k1, NID_secp256k1, NID_brainpoolP160r1, NID_brainpoolP192r1,
                       NID_brainpoolP224r1, NID_brainpoolP256r1, NID_brainpoolP320r1,
                       NID_brainpoolP384r1, NID_brainpoolP512r1};

// Builds a DER OCTET STRING using the short length form or the one- or two-byte long form, enough
// for up to 65535 bytes. Example: a 65-byte uncompressed P-256 point gives 04 41 then the point; a
// 133-byte P-521 point needs the long form, 04 81 85 then the point.
Bytes DerOctetString(const Bytes& inner)
{
    Bytes out{0x04};
    size_t n = inner.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

// A DER OCTET STRING around the point, or the raw point.
bool UnwrapOctetString(const Bytes& der, Bytes& inner)
{
    // Accepts only the three length forms DerOctetString writes, and the stated length must reach
    // exactly to the end of the input, so trailing bytes make it fail.
    if (der.size() < 2 || der[0] != 0x04)
        return false;
    size_t len = der[1], hdr = 2;
    if (len == 0x81) {
        if (der.size() < 3) return false;
        len = der[2];
        hdr = 3;
    } else if (len == 0x82) {
        if (der.size() < 4) return false;
        len = size_t(der[2]) << 8 | der[3];
        hdr = 4;
    } else if (len > 0x82) {
        return false;
    }
    if (hdr + len != der.size())
        return false;
    inner.assign(der.begin() + hdr, der.end());
    return true;
}

// Tries the DER-wrapped form first, then the raw encoding. A raw uncompressed point also begins
// with 04, so it reaches the second try when the unwrap or the decode of the supposed inner bytes
// fails. The caller frees the returned point.
EC_POINT* DecodePoint(const EC_GROUP* group, const Bytes& data)
{
    EC_POINT* point = EC_POINT_new(group);
    Bytes inner;
    if (UnwrapOctetString(data, inner) &&
        EC_POINT_oct2point(group, point, inner.data(), inner.size(), nullptr) == 1)
        return point;
    if (EC_POINT_oct2point(group, point, data.data(), data.size(), nullptr) == 1)
        return point;
    EC_POINT_free(point);
    return nullptr;
}

// The first point2oct call with a null buffer only returns the length: 65 bytes for an
// uncompressed P-256 point, 33 compressed.
Bytes EncodePoint(const EC_GROUP* group, const EC_POINT* point, bool compressed = false)
{
    point_conversion_form_t form = compressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED;
    size_t n = EC_POINT_point2oct(group, point, form, nullptr, 0, nullptr);
    Bytes out(n);
    EC_POINT_point2oct(group, point, form, out.data(), n, nullptr);
    return out;
}

// The params must be a DER OBJECT IDENTIFIER naming the curve; explicit curve parameters or
// unparsable bytes give NID_undef.
int CurveNid(const Bytes& params)
{
    const unsigned char* p = params.data();
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params.size()));
    if (!obj)
        return NID_undef;
    int nid = OBJ_obj2nid(obj);
    ASN1_OBJECT_free(obj);
    return nid;
}

// Bytes needed to hold a value below the group order: (256+7)/8 = 32 for P-256, (521+7)/8 = 66 for
// P-521.
size_t OrderBytes(const EC_GROUP* g) { return (EC_GROUP_order_bits(g) + 7) / 8; }

// DER SubjectPublicKeyInfo of the key, or an empty vector when it cannot be encoded.
Bytes SpkiOf(EVP_PKEY* key)
{
    int n = i2d_PUBKEY(key, nullptr);
    if (n <= 0)
        return {};
    Bytes out(n);
    unsigned char* p = out.data();
    i2d_PUBKEY(key, &p);
    return out;
}

// --- keys from objects ---------------------------------------------------------

uint32_t BuildKey(const Object& o, bool wantPrivate, PkeyPtr& out)
{
    // With wantPrivate false a private key object is still accepted and yields a full key pair,
    // since its public attributes are read as well; only the public and private key classes pass.
    uint32_t cls = ClassOf(o);
    bool priv = cls == CKO_PRIVATE_KEY;
    if (wantPrivate && !priv)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (cls != CKO_PRIVATE_KEY && cls != CKO_PUBLIC_KEY)
        return CKR_KEY_TYPE_INCONSISTENT;
    // Every break below reaches the EVP_PKEY_free at the end; each success hands its RSA, EC_KEY
    // or DSA to key with an assign call instead.
    EVP_PKEY* key = EVP_PKEY_new();
    switch (KeyTypeOf(o)) {
    case CKK_RSA: {
        const Bytes* n = o.Get(CKA_MODULUS);
        const Bytes* e = o.Get(CKA_PUBLIC_EXPONENT);
        const Bytes* d = o.Get(CKA_PRIVATE_EXPONENT);
        if (!n || !e || (priv && !d))
            break;
        RSA* rsa = RSA_new();
        // set0_key takes ownership of the new BIGNUMs; d stays null for a public key.
        RSA_set0_key(rsa, Bn(*n), Bn(*e), priv ? Bn(*d) : nullptr);
        if (priv) {
            const Bytes *p = o.Get(CKA_PRIME_1), *q = o.Get(CKA_PRIME_2);
            const Bytes *dp = o.Get(CKA_EXPONENT_1), *dq = o.Get(CKA_EXPONENT_2), *qi = o.Get(CKA_COEFFICIENT);
            // The factors and CRT values are optional and set only when present and non-empty, so
            // a key with just n, e and d still works.
            if (p && q && !p->empty() && !q->empty())
                RSA_set0_factors(rsa, Bn(*p), Bn(*q));
            if (dp && dq && qi && !dp->empty() && !dq->empty() && !qi->empty())
                RSA_set0_crt_params(rsa, Bn(*dp), Bn(*dq), Bn(*qi));
        }
        EVP_PKEY_assign_RSA(key, rsa);
        out = Own(key);
        return CKR_OK;
    }
    case CKK_EC: {
        const Bytes* params = o.Get(CKA_EC_PARAMS);
        if (!params)
            break;
        int nid = CurveNid(*params);
        EC_KEY* ec = nid == NID_undef ? nullptr : EC_KEY_new_by_curve_name(nid);
        if (!ec) {
            EVP_PKEY_free(key);
            return CKR_CURVE_NOT_SUPPORTED;
        }
        const EC_GROUP* group = EC_KEY_get0_group(ec);
        bool ok = false;
        // For a private EC key the public point is recomputed as d·G rather than read from
        // CKA_EC_POINT, so a stored point is not consulted here.
        if (priv) {
            const Bytes* v = o.Get(CKA_VALUE);
            if (v) {
                BnPtr d(Bn(*v));
                EC_POINT* pub = EC_POINT_new(group);
                ok = EC_KEY_set_private_key(ec, d.get()) == 1 &&
                     EC_POINT_mul(group, pub, d.get(), nullptr, nullptr, nullptr) == 1 &&
                     EC_KEY_set_public_key(ec, pub) == 1;
                EC_POINT_free(pub);
            }
        } else {
            const Bytes* pt = o.Get(CKA_EC_POINT);
            EC_POINT* pub = pt ? DecodePoint(group, *pt) : nullptr;
            ok = pub && EC_KEY_set_public_key(ec, pub) == 1;
            EC_POINT_free(pub);
        }
        // ec is freed here because it was never assigned to key; the break then frees key.
        if (!ok) {
            EC_KEY_free(ec);
            break;
        }
        EVP_PKEY_assign_EC_KEY(key, ec);
        out = Own(key);
        return CKR_OK;
    }
    case CKK_DSA: {
        const Bytes *p = o.Get(CKA_PRIME), *q = o.Get(CKA_SUBPRIME), *g = o.Get(CKA_BASE), *v = o.Get(CKA_VALUE);
        if (!p || !q || !g || !v)
            break;
        DSA* dsa = DSA_new();
        DSA_set0_pqg(dsa, Bn(*p), Bn(*q), Bn(*g));
        // For a private DSA key y = g^x mod p is recomputed and set0_key takes both y and x; a
        // public key uses CKA_VALUE as y.
        if (priv) {
            BIGNUM* x = Bn(*v);
            BIGNUM* y = BN_new();
            BN_CTX* bctx = BN_CTX_new();
            BN_mod_exp(y, DSA_get0_g(dsa), x, DSA_get0_p(dsa), bctx);
            BN_CTX_free(bctx);
            DSA_set0_key(dsa, y, x);
        } else {
            DSA_set0_key(dsa, Bn(*v), nullptr);
        }
        EVP_PKEY_assign_DSA(key, dsa);
        out = Own(key);
        return CKR_OK;
    }
    default:
        break;
    }
    EVP_PKEY_free(key);
    return CKR_KEY_TYPE_INCONSISTENT;
}

// Modulus length in bytes, e.g. 256 for a 2048-bit RSA key.
size_t RsaBytes(EVP_PKEY* key) { return static_cast<size_t>(EVP_PKEY_get_size(key)); }

// --- signatures ---------------------------------------------------------------------

enum class SigKind { RsaPkcs, RsaX509, RsaPss, Ecdsa, Dsa };

// One sign or verify operation over an EVP_PKEY. With a hash, input streams into m_hash and the
// finished digest is what gets signed; without one, input is buffered in m_data and signed as
// given, so it must already be the digest or block the mechanism expects.
class PkeySign : public SignOp {
public:
    PkeySign(PkeyPtr key, SigKind kind, const EVP_MD* hash, const EVP_MD* pssMd, const EVP_MD* mgfMd,
             int saltLen)
        : m_key(std::move(key)), m_kind(kind), m_pssMd(pssMd), m_mgfMd(mgfMd), m_saltLen(saltLen)
    {
        if (hash) {
            m_hash = EVP_MD_CTX_new();
            EVP_DigestInit_ex(m_hash, hash, nullptr);
            m_hashMd = hash;
        }
    }
    ~PkeySign() override { EVP_MD_CTX_free(m_hash); }

    // The clone is built with a null hash so its constructor starts no digest, then the running
    // digest state and buffered data are copied, so it continues from the same point.
    std::unique_ptr<SignOp> Clone() const override
    {
        auto c = std::make_unique<PkeySign>(m_key, m_kind, nullptr, m_pssMd, m_mgfMd, m_saltLen);
        if (m_hash) {
            c->m_hash = EVP_MD_CTX_new();
            EVP_MD_CTX_copy_ex(c->m_hash, m_hash);
            c->m_hashMd = m_hashMd;
        }
        c->m_data = m_data;
        return c;
    }

    // True only for mechanisms that carry their own hash.
    bool MultiPart() const override { return m_hash != nullptr; }

    uint32_t Update(const Bytes& in) override
    {
        if (m_hash) {
            if (EVP_DigestUpdate(m_hash, in.data(), in.size()) != 1)
                return CKR_FUNCTION_FAILED;
        } else {
            m_data.insert(m_data.end(), in.begin(), in.end());
            // Buffered raw input above 8192 bytes is refused with a length error.
            if (m_data.size() > 8192)
                return CKR_DATA_LEN_RANGE;
        }
        return CKR_OK;
    }

    uint32_t Sign(Bytes& sig) override
    {
        Bytes tbs;
        // Input finalises a copy of the digest, so m_hash is left untouched by Sign.
        uint32_t rv = Input(tbs);
        if (rv != CKR_OK)
            return rv;
        PctxPtr ctx(EVP_PKEY_CTX_new(m_key.get(), nullptr));
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1)
            return CKR_FUNCTION_FAILED;
        if ((rv = Configure(ctx.get())) != CKR_OK)
            return rv;
        size_t len = 0;
        // The first call with a null buffer only reports the output size.
        if (EVP_PKEY_sign(ctx.get(), nullptr, &len, tbs.data(), tbs.size()) != 1)
            return CKR_FUNCTION_FAILED;
        Bytes out(len);
        if (EVP_PKEY_sign(ctx.get(), out.data(), &len, tbs.data(), tbs.size()) != 1) {
            ERR_clear_error();
            // For raw X.509 a failure at this step is reported as bad input data; other kinds
            // report a general failure.
            return m_kind == SigKind::RsaX509 ? CKR_DATA_INVALID : CKR_FUNCTION_FAILED;
        }
        out.resize(len);
        // OpenSSL gives ECDSA and DSA signatures as DER; the result handed back is r || s, each
        // padded to PartLen bytes.
        if (m_kind == SigKind::Ecdsa || m_kind == SigKind::Dsa)
            return DerToRaw(out, sig);
        sig = out;
        return CKR_OK;
    }

    uint32_t Verify(const Bytes& sig) override
    {
        Bytes tbs;
        uint32_t rv = Input(tbs);
        if (rv != CKR_OK)
            return rv;
        PctxPtr ctx(EVP_PKEY_CTX_new(m_key.get(), nullptr));
        // Raw X.509 verification recovers the block with the public key and compares it with the
        // left-padded input built by Input, so the signature must be exactly the modulus length.
        if (m_kind == SigKind::RsaX509) {
            if (sig.size() != RsaBytes(m_key.get()))
                return CKR_SIGNATURE_LEN_RANGE;
            if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
                return CKR_FUNCTION_FAILED;
            Bytes out(sig.size());
            size_t len = out.size();
            if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, sig.data(), sig.size()) != 1) {
                ERR_clear_error();
                return CKR_SIGNATURE_INVALID;
            }
            out.resize(len);
            return out == tbs ? CKR_OK : CKR_SIGNATURE_INVALID;
        }
        if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
            return CKR_FUNCTION_FAILED;
        if ((rv = Configure(ctx.get())) != CKR_OK)
            return rv;
        // ECDSA and DSA signatures arrive as r || s and are re-encoded as DER for OpenSSL; RSA
        // signatures must be exactly the modulus length.
        Bytes der = sig;
        if (m_kind == SigKind::Ecdsa || m_kind == SigKind::Dsa) {
            if ((rv = RawToDer(sig, der)) != CKR_OK)
                return rv;
        } else if (sig.size() != RsaBytes(m_key.get())) {
            return CKR_SIGNATURE_LEN_RANGE;
        }
        int ok = EVP_PKEY_verify(ctx.get(), der.data(), der.size(), tbs.data(), tbs.size());
        // The error queue is cleared whatever the outcome, since a failed check also leaves
        // entries there.
        ERR_clear_error();
        return ok == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
    }

private:
    // Produces the bytes handed to OpenSSL and checks raw input length per kind. Example with a
    // 256-byte modulus: RsaPkcs allows up to 245 bytes, leaving 11 for padding; RsaX509 allows up
    // to 256 and left-pads with zeros to exactly 256; raw PSS input must equal the PSS hash
    // length, e.g. 32 for SHA-256; ECDSA and DSA take 1 to 1024 bytes.
    uint32_t Input(Bytes& tbs)
    {
        if (m_hash) {
            EVP_MD_CTX* copy = EVP_MD_CTX_new();
            EVP_MD_CTX_copy_ex(copy, m_hash);
            unsigned int n = 0;
            tbs.resize(EVP_MAX_MD_SIZE);
            EVP_DigestFinal_ex(copy, tbs.data(), &n);
            EVP_MD_CTX_free(copy);
            tbs.resize(n);
            return CKR_OK;
        }
        tbs = m_data;
        size_t k = (m_kind == SigKind::RsaPkcs || m_kind == SigKind::RsaX509 || m_kind == SigKind::RsaPss)
                       ? RsaBytes(m_key.get()) : 0;
        switch (m_kind) {
        case SigKind::RsaPkcs:
            if (tbs.size() > k - 11)
                return CKR_DATA_LEN_RANGE;
            break;
        case SigKind::RsaX509:
            if (tbs.size() > k)
                return CKR_DATA_LEN_RANGE;
            tbs.insert(tbs.begin(), k - tbs.size(), 0);
            break;
        case SigKind::RsaPss:
            if (tbs.size() != static_cast<size_t>(EVP_MD_get_size(m_pssMd)))
                return CKR_DATA_LEN_RANGE;
            break;
        case SigKind::Ecdsa:
        case SigKind::Dsa:
            if (tbs.empty() || tbs.size() > 1024)
                return CKR_DATA_LEN_RANGE;
            break;
        }
        return CKR_OK;
    }

    // Sets padding and digest on a fresh sign or verify context. Hashed PKCS#1 sets the digest so
    // OpenSSL encodes the digest info around the hash, while raw PKCS#1 signs the input as given;
    // a PSS setting OpenSSL refuses becomes a mechanism parameter error.
    uint32_t Configure(EVP_PKEY_CTX* ctx)
    {
        switch (m_kind) {
        case SigKind::RsaPkcs:
            if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1)
                return CKR_FUNCTION_FAILED;
            if (m_hashMd && EVP_PKEY_CTX_set_signature_md(ctx, m_hashMd) != 1)
                return CKR_FUNCTION_FAILED;
            break;
        case SigKind::RsaX509:
            if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1)
                return CKR_FUNCTION_FAILED;
            break;
        case SigKind::RsaPss:
            if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                EVP_PKEY_CTX_set_signature_md(ctx, m_pssMd) != 1 ||
                EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, m_mgfMd) != 1 ||
                EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, m_saltLen) != 1)
                return CKR_MECHANISM_PARAM_INVALID;
            break;
        default:
            break;
        }
        return CKR_OK;
    }

    // Width of each of r and s: the order length for EC (32 on P-256, 66 on P-521), or the byte
    // length of q for DSA.
    size_t PartLen() const
    {
        if (m_kind == SigKind::Ecdsa) {
            const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(m_key.get());
            return OrderBytes(EC_KEY_get0_group(ec));
        }
        const DSA* dsa = EVP_PKEY_get0_DSA(m_key.get());
        return BN_num_bytes(DSA_get0_q(dsa));
    }

    // Example: on P-256 an r with 31 significant bytes is left-padded to 32, so the raw signature
    // is always 64 bytes.
    uint32_t DerToRaw(const Bytes& der, Bytes& raw)
    {
        const unsigned char* p = der.data();
        ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        if (!s)
            return CKR_FUNCTION_FAILED;
        size_t n = PartLen();
        raw = BnPad(ECDSA_SIG_get0_r(s), n);
        Bytes sp = BnPad(ECDSA_SIG_get0_s(s), n);
        raw.insert(raw.end(), sp.begin(), sp.end());
        ECDSA_SIG_free(s);
        return CKR_OK;
    }

    uint32_t RawToDer(const Bytes& raw, Bytes& der)
    {
        size_t n = PartLen();
        // Any other length is refused before decoding; on P-256 exactly 64 bytes are required.
        if (raw.size() != 2 * n)
            return CKR_SIGNATURE_LEN_RANGE;
        ECDSA_SIG* s = ECDSA_SIG_new();
        // set0 hands both new BIGNUMs to s, and they are freed with it.
        ECDSA_SIG_set0(s, BN_bin2bn(raw.data(), static_cast<int>(n), nullptr),
                       BN_bin2bn(raw.data() + n, static_cast<int>(n), nullptr));
        int len = i2d_ECDSA_SIG(s, nullptr);
        der.resize(len);
        unsigned char* p = der.data();
        i2d_ECDSA_SIG(s, &p);
        ECDSA_SIG_free(s);
        return CKR_OK;
    }

    PkeyPtr m_key;
    SigKind m_kind;
    // Running digest for hashed mechanisms; null for raw ones, which buffer in m_data instead.
    EVP_MD_CTX* m_hash = nullptr;
    // Digest of m_hash, set on the context for hashed PKCS#1.
    const EVP_MD* m_hashMd = nullptr;
    // PSS hash; it also fixes the required raw PSS input length.
    const EVP_MD* m_pssMd;
    const EVP_MD* m_mgfMd;
    int m_saltLen;
    // Raw input buffered until Sign or Verify.
    Bytes m_data;
};

// HMAC or CMAC through EVP_MAC. Input streams into m_ctx and each result is taken from a
// duplicate, so Sign can be called more than once.
class MacSign : public SignOp {
public:
    MacSign() = default;
    ~MacSign() override { EVP_MAC_CTX_free(m_ctx); }
    // paramName selects the digest for HMAC or the cipher for CMAC; outLen 0 keeps the full MAC
    // length, any other value cuts the result to that many bytes.
    bool Init(const char* mac, const char* paramName, const char* paramValue, const Bytes& key, size_t outLen)
    {
        EVP_MAC* m = EVP_MAC_fetch(nullptr, mac, nullptr);
        if (!m)
            return false;
        m_ctx = EVP_MAC_CTX_new(m);
        // The new context keeps its own reference to the MAC, so the fetched one can be released
        // at once.
        EVP_MAC_free(m);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(paramName, const_cast<char*>(paramValue), 0),
            OSSL_PARAM_construct_end()};
        m_outLen = outLen;
        return m_ctx && EVP_MAC_init(m_ctx, key.data(), key.size(), params) == 1;
    }
    std::unique_ptr<SignOp> Clone() const override
    {
        auto c = std::make_unique<MacSign>();
        c->m_ctx = EVP_MAC_CTX_dup(m_ctx);
        c->m_outLen = m_outLen;
        return c;
    }
    uint32_t Update(const Bytes& in) override
    {
        return EVP_MAC_update(m_ctx, in.data(), in.size()) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    uint32_t Sign(Bytes& sig) override
    {
        EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(m_ctx);
        // EVP_MAX_MD_SIZE plus 16 covers every HMAC here (64 bytes for SHA-512) and CMAC's 16.
        Bytes out(EVP_MAX_MD_SIZE + 16);
        size_t len = 0;
        int ok = EVP_MAC_final(copy, out.data(), &len, out.size());
        EVP_MAC_CTX_free(copy);
        if (ok != 1)
            return CKR_FUNCTION_FAILED;
        // Example: a SHA-256 _GENERAL MAC with length 10 is cut from 32 to 10 bytes; a requested
        // length above the MAC size leaves it whole.
        out.resize(std::min(len, m_outLen ? m_outLen : len));
        sig = out;
        return CKR_OK;
    }
    // Recomputes the MAC and compares in constant time; a length mismatch is reported separately
    // as CKR_SIGNATURE_LEN_RANGE.
    uint32_t Verify(const Bytes& sig) override
    {
        Bytes mine;
        uint32_t rv = Sign(mine);
        if (rv != CKR_OK)
            return rv;
        if (sig.size() != mine.size())
            return CKR_SIGNATURE_LEN_RANGE;
        return CRYPTO_memcmp(sig.data(), mine.data(), mine.size()) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
    }

private:
    EVP_MAC_CTX* m_ctx = nullptr;
    size_t m_outLen = 0;
};

// --- digests -----------------------------------------------------------------------

class MdDigest : public DigestOp {
public:
    // A null md leaves the context uninitialised so Clone can copy state into it.
    explicit MdDigest(const EVP_MD* md)
    {
        m_ctx = EVP_MD_CTX_new();
        if (md)
            EVP_DigestInit_ex(m_ctx, md, nullptr);
    }
    ~MdDigest() override { EVP_MD_CTX_free(m_ctx); }
    std::unique_ptr<DigestOp> Clone() const override
    {
        auto c = std::make_unique<MdDigest>(nullptr);
        EVP_MD_CTX_copy_ex(c->m_ctx, m_ctx);
        return c;
    }
    uint32_t Update(const Bytes& in) override
    {
        return EVP_DigestUpdate(m_ctx, in.data(), in.size()) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    // Finalises the context itself rather than a copy, so a digest op gives its result once.
    uint32_t Final(Bytes& out) override
    {
        out.resize(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(m_ctx, out.data(), &n) != 1)
            return CKR_FUNCTION_FAILED;
        out.resize(n);
        return CKR_OK;
    }

private:
    EVP_MD_CTX* m_ctx;
};

// --- encryption ------------------------------------------------------------------------

class CipherCrypt : public CryptOp {
public:
    // Streams data through an EVP cipher. m_pad enables block padding for the _PAD mechanisms; ECB
    // and CBC without it need block-aligned total input.
    CipherCrypt(bool encrypt, bool pad) : m_encrypt(encrypt), m_pad(pad) { m_ctx = EVP_CIPHER_CTX_new(); }
    ~CipherCrypt() override { EVP_CIPHER_CTX_free(m_ctx); }
    // Two-step init: the cipher is set first so its key length can be checked against the supplied
    // key, then key and IV are loaded. An empty IV is passed as null, as for ECB.
    bool Init(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv)
    {
        if (!cipher || EVP_CipherInit_ex(m_ctx, cipher, nullptr, nullptr, nullptr, m_encrypt ? 1 : 0) != 1)
            return false;
        if (static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(m_ctx)) != key.size())
            return false;
        EVP_CIPHER_CTX_set_padding(m_ctx, m_pad ? 1 : 0);
        return EVP_CipherInit_ex(m_ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                 m_encrypt ? 1 : 0) == 1;
    }
    std::unique_ptr<CryptOp> Clone() const override
    {
        auto c = std::make_unique<CipherCrypt>(m_encrypt, m_pad);
        EVP_CIPHER_CTX_copy(c->m_ctx, m_ctx);
        c->m_pending = m_pending;
        return c;
    }
    uint32_t Update(const Bytes& in, Bytes& out) override
    {
        // The extra 32 bytes leave room for a block the context held back from an earlier call.
        out.resize(in.size() + 32);
        int n = 0;
        if (EVP_CipherUpdate(m_ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
            return CKR_FUNCTION_FAILED;
        out.resize(n);
        // m_pending accumulates input bytes not yet returned; e.g. 20 bytes into AES-CBC return 16
        // and add 4.
        m_pending = (m_pending + in.size() - static_cast<size_t>(n)) ;
        return CKR_OK;
    }
    uint32_t Final(Bytes& out) override
    {
        out.resize(64);
        int n = 0;
        // When encrypting, a failure here means unpadded input was not block-aligned; when
        // decrypting, a bad pad with padding on, or a total length that is not whole blocks
        // without it.
        if (EVP_CipherFinal_ex(m_ctx, out.data(), &n) != 1) {
            ERR_clear_error();
            if (m_encrypt)
                return CKR_DATA_LEN_RANGE;
            int block = EVP_CIPHER_CTX_get_block_size(m_ctx);
            (void)block;
            return m_pad ? CKR_ENCRYPTED_DATA_INVALID : CKR_ENCRYPTED_DATA_LEN_RANGE;
        }
        out.resize(n);
        return CKR_OK;
    }

private:
    EVP_CIPHER_CTX* m_ctx;
    bool m_encrypt, m_pad;
    size_t m_pending = 0;
};

enum class RsaPad { Pkcs, X509, Oaep };

class RsaCrypt : public CryptOp {
public:
    RsaCrypt(PkeyPtr key, bool encrypt, RsaPad pad, const EVP_MD* md, const EVP_MD* mgf, Bytes label)
        : m_key(std::move(key)), m_encrypt(encrypt), m_pad(pad), m_md(md), m_mgf(mgf), m_label(std::move(label)) {}
    // A member-wise copy: the key is shared and the buffered input copied.
    std::unique_ptr<CryptOp> Clone() const override { return std::make_unique<RsaCrypt>(*this); }
    // RSA works on one block, so Update only buffers and returns no output; all work is done in
    // Final.
    uint32_t Update(const Bytes& in, Bytes& out) override
    {
        m_data.insert(m_data.end(), in.begin(), in.end());
        out.clear();
        return m_data.size() > 8192 ? CKR_DATA_LEN_RANGE : CKR_OK;
    }
    uint32_t Final(Bytes& out) override
    {
        size_t k = RsaBytes(m_key.get());
        Bytes in = m_data;
        if (m_encrypt) {
            // Largest plaintext per padding. Example with a 256-byte modulus: PKCS#1 245, raw
            // X.509 256, OAEP with SHA-1 256 - 2 - 40 = 214.
            size_t max = m_pad == RsaPad::Pkcs ? k - 11
                         : m_pad == RsaPad::X509 ? k
                                                 : k - 2 - 2 * static_cast<size_t>(EVP_MD_get_size(m_md));
            if (in.size() > max)
                return CKR_DATA_LEN_RANGE;
            // Raw X.509 input is left-padded with zeros to the modulus length.
            if (m_pad == RsaPad::X509)
                in.insert(in.begin(), k - in.size(), 0);
        } else if (in.size() != k) {
            // Ciphertext must be exactly the modulus length.
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        }
        PctxPtr ctx(EVP_PKEY_CTX_new(m_key.get(), nullptr));
        if (!ctx)
            return CKR_FUNCTION_FAILED;
        if ((m_encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
            return CKR_FUNCTION_FAILED;
        int pad = m_pad == RsaPad::Pkcs ? RSA_PKCS1_PADDING : m_pad == RsaPad::X509 ? RSA_NO_PADDING
                                                                                    : RSA_PKCS1_OAEP_PADDING;
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pad) != 1)
            return CKR_FUNCTION_FAILED;
        if (m_pad == RsaPad::Oaep) {
            if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), m_md) != 1 ||
                EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), m_mgf) != 1)
                return CKR_MECHANISM_PARAM_INVALID;
            if (!m_label.empty()) {
                // set0 takes ownership of the label copy when it succeeds, so it is freed here
                // only on failure.
                unsigned char* l = static_cast<unsigned char*>(OPENSSL_memdup(m_label.data(), m_label.size()));
                if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), l, static_cast<int>(m_label.size())) != 1) {
                    OPENSSL_free(l);
                    return CKR_MECHANISM_PARAM_INVALID;
                }
            }
        }
        if (!m_encrypt && m_pad == RsaPad::Pkcs) {
            // No implicit rejection: a bad padding is an error, as on the device.
            EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
        }
        // k + 16 bytes is more than any single RSA result for this key.
        size_t len = k + 16;
        out.resize(len);
        int ok = m_encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                           : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size());
        if (ok != 1) {
            ERR_clear_error();
            return m_encrypt ? CKR_DATA_INVALID : CKR_ENCRYPTED_DATA_INVALID;
        }
        out.resize(len);
        return CKR_OK;
    }

private:
    PkeyPtr m_key;
    bool m_encrypt;
    RsaPad m_pad;
    const EVP_MD* m_md;
    const EVP_MD* m_mgf;
    Bytes m_label;
    Bytes m_data;
};

// Picks the cipher from mode and key length: e.g. a 24-byte key with CKM_AES_CBC_PAD gives
// AES-192-CBC (padding is enabled later), and a 20-byte key gives null.
const EVP_CIPHER* AesCipher(uint32_t mech, size_t keyLen)
{
    int bits = static_cast<int>(keyLen * 8);
    switch (mech) {
    case CKM_AES_ECB:
        return bits == 128 ? EVP_aes_128_ecb() : bits == 192 ? EVP_aes_192_ecb() : bits == 256 ? EVP_aes_256_ecb() : nullptr;
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
        return bits == 128 ? EVP_aes_128_cbc() : bits == 192 ? EVP_aes_192_cbc() : bits == 256 ? EVP_aes_256_cbc() : nullptr;
    case CKM_AES_CTR:
        return bits == 128 ? EVP_aes_128_ctr() : bits == 192 ? EVP_aes_192_ctr() : bits == 256 ? EVP_aes_256_ctr() : nullptr;
    default:
        return nullptr;
    }
}

// 8 bytes give single DES, 16 two-key and 24 three-key triple DES; the mechanism only decides CBC
// or ECB, while the key type check is in MakeCryptOp.
const EVP_CIPHER* DesCipher(uint32_t mech, size_t keyLen)
{
    bool cbc = mech == CKM_DES_CBC || mech == CKM_DES_CBC_PAD || mech == CKM_DES3_CBC || mech == CKM_DES3_CBC_PAD;
    if (keyLen == 8)
        return cbc ? EVP_des_cbc() : EVP_des_ecb();
    if (keyLen == 16)
        return cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
    if (keyLen == 24)
        return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    return nullptr;
}

bool IsDesKeyType(uint32_t kt) { return kt == CKK_DES || kt == CKK_DES2 || kt == CKK_DES3; }

// OAEP parameters from the structured form or from raw CK_RSA_PKCS_OAEP_PARAMS bytes.
uint32_t OaepParams(const MechInput& m, const EVP_MD*& md, const EVP_MD*& mgf, Bytes& label)
{
    // Defaults are SHA-1 for both hash and MGF1 with no label, used when no parameter is given.
    // The raw form is read as hashAlg then mgf, each a CK_ULONG of 8 or 4 bytes (40 / 5 = 8), and
    // no label is taken from it.
    uint32_t hashAlg = CKM_SHA_1, mgfId = CKG_MGF1_SHA1;
    label.clear();
    if (m.hasOaep) {
        hashAlg = m.hashAlg;
        mgfId = m.mgf;
        // Only a CKZ_DATA_SPECIFIED source supplies a label.
        if (m.source == CKZ_DATA_SPECIFIED)
            label = m.sourceData;
    } else if (m.param.size() == 40 || m.param.size() == 20) {
        size_t w = m.param.size() / 5;
        hashAlg = static_cast<uint32_t>(ReadLEWord(m.param.data(), w));
        mgfId = static_cast<uint32_t>(ReadLEWord(m.param.data() + w, w));
    } else if (!m.param.empty()) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    md = HashFor(hashAlg);
    mgf = MgfHash(mgfId);
    // MD5 is refused as the OAEP hash.
    if (!md || !mgf || md == EVP_md5())
        return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

// CK_RSA_PKCS_PSS_PARAMS: hashAlg, mgf, sLen (CK_ULONG each, 8 or 4 bytes).
bool PssParams(const Bytes& p, uint32_t& hashAlg, uint32_t& mgf, uint32_t& sLen)
{
    if (p.size() != 24 && p.size() != 12)
        return false;
    size_t w = p.size() / 3;
    hashAlg = static_cast<uint32_t>(ReadLEWord(p.data(), w));
    mgf = static_cast<uint32_t>(ReadLEWord(p.data() + w, w));
    sLen = static_cast<uint32_t>(ReadLEWord(p.data() + 2 * w, w));
    return true;
}

// DER PrivateKeyInfo of the key, or an empty vector when it cannot be built.
Bytes Pkcs8Of(EVP_PKEY* key)
{
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    if (!p8)
        return {};
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
    Bytes out(n > 0 ? n : 0);
    unsigned char* p = out.data();
    if (n > 0)
        i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

// Public values go into both objects and private values into priv only where the key has them;
// only pub gets CKA_MODULUS_BITS, e.g. 2048.
void FillRsa(const RSA* rsa, Object& pub, Object& priv, EVP_PKEY* key)
{
    const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qi;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dp, &dq, &qi);
    Bytes spki = SpkiOf(key);
    pub.Set(CKA_MODULUS, BnBytes(n));
    pub.Set(CKA_PUBLIC_EXPONENT, BnBytes(e));
    pub.SetUlong(CKA_MODULUS_BITS, static_cast<uint32_t>(BN_num_bits(n)));
    pub.Set(CKA_PUBLIC_KEY_INFO, spki);
    priv.Set(CKA_MODULUS, BnBytes(n));
    priv.Set(CKA_PUBLIC_EXPONENT, BnBytes(e));
    priv.Set(CKA_PUBLIC_KEY_INFO, spki);
    if (d) priv.Set(CKA_PRIVATE_EXPONENT, BnBytes(d));
    if (p) priv.Set(CKA_PRIME_1, BnBytes(p));
    if (q) priv.Set(CKA_PRIME_2, BnBytes(q));
    if (dp) priv.Set(CKA_EXPONENT_1, BnBytes(dp));
    if (dq) priv.Set(CKA_EXPONENT_2, BnBytes(dq));
    if (qi) priv.Set(CKA_COEFFICIENT, BnBytes(qi));
}

// CKA_EC_POINT is stored uncompressed inside a DER OCTET STRING; CKA_VALUE is padded to the order
// length, so a P-521 scalar is always 66 bytes.
void FillEc(const EC_KEY* ec, Object& pub, Object& priv, EVP_PKEY* key)
{
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    Bytes params = CurveParams(EC_GROUP_get_curve_name(group));
    Bytes point = DerOctetString(EncodePoint(group, EC_KEY_get0_public_key(ec)));
    Bytes spki = SpkiOf(key);
    pub.Set(CKA_EC_PARAMS, params);
    pub.Set(CKA_EC_POINT, point);
    pub.Set(CKA_PUBLIC_KEY_INFO, spki);
    priv.Set(CKA_EC_PARAMS, params);
    priv.Set(CKA_EC_POINT, point);
    priv.Set(CKA_PUBLIC_KEY_INFO, spki);
    if (EC_KEY_get0_private_key(ec))
        priv.Set(CKA_VALUE, BnPad(EC_KEY_get0_private_key(ec), OrderBytes(group)));
}

// Each block hashes Z, a 32-bit big-endian counter starting at 1, then the shared data; blocks are
// joined and cut to len. Example: 40 bytes with SHA-256 take two 32-byte blocks and keep the first
// 40.
Bytes X963Kdf(const EVP_MD* md, const Bytes& z, const Bytes& shared, size_t len)
{
    Bytes out;
    for (uint32_t counter = 1; out.size() < len; ++counter) {
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        uint8_t cb[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8), uint8_t(counter)};
        unsigned char h[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestInit_ex(c, md, nullptr);
        EVP_DigestUpdate(c, z.data(), z.size());
        EVP_DigestUpdate(c, cb, 4);
        if (!shared.empty())
            EVP_DigestUpdate(c, shared.data(), shared.size());
        EVP_DigestFinal_ex(c, h, &n);
        EVP_MD_CTX_free(c);
        out.insert(out.end(), h, h + n);
    }
    out.resize(len);
    return out;
}

} // namespace

// ================================================================================

void CryptoInit()
{
    // Once any provider is loaded explicitly the default one is no longer loaded automatically, so
    // it is loaded here as well; the legacy provider holds single DES.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
}

uint32_t RandomBytes(size_t n, Bytes& out)
{
    out.resize(n);
    // A request for 0 bytes skips RAND_bytes and succeeds with an empty buffer.
    return n == 0 || RAND_bytes(out.data(), static_cast<int>(n)) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// True only for named curves listed in kCurves; nidOut is optional.
bool SupportedCurve(const Bytes& ecParams, int* nidOut)
{
    int nid = CurveNid(ecParams);
    for (int c : kCurves)
        if (c == nid) {
            if (nidOut)
                *nidOut = nid;
            return true;
        }
    return false;
}

// DER OBJECT IDENTIFIER for the curve, the inverse of CurveNid; empty when the nid has no object.
Bytes CurveParams(int nid)
{
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    int n = i2d_ASN1_OBJECT(obj, nullptr);
    Bytes out(n > 0 ? n : 0);
    unsigned char* p = out.data();
    if (n > 0)
        i2d_ASN1_OBJECT(obj, &p);
    return out;
}

// Only plain hash mechanisms; the op streams its input and gives one result.
uint32_t MakeDigestOp(uint32_t mechanism, std::unique_ptr<DigestOp>& op)
{
    const EVP_MD* md = HashFor(mechanism);
    if (!md)
        return CKR_MECHANISM_INVALID;
    op = std::make_unique<MdDigest>(md);
    return CKR_OK;
}

uint32_t MakeCryptOp(const MechInput& m, const Object& key, bool encrypt, std::unique_ptr<CryptOp>& op)
{
    // Each branch checks the key class and type for the mechanism family before building anything,
    // so a mismatch ends in CKR_KEY_TYPE_INCONSISTENT.
    uint32_t kt = KeyTypeOf(key);
    switch (m.type) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
    case CKM_RSA_PKCS_OAEP: {
        if (kt != CKK_RSA)
            return CKR_KEY_TYPE_INCONSISTENT;
        // Encryption with the public key, decryption with the private key; a
        // private key object also carries the public parts.
        PkeyPtr pkey;
        // Decryption needs a private key object; encryption accepts either class.
        uint32_t rv = BuildKey(key, !encrypt, pkey);
        if (rv != CKR_OK)
            return rv;
        // md and mgf are only used by OAEP; the SHA-1 values are overwritten by OaepParams for
        // that mechanism.
        const EVP_MD *md = EVP_sha1(), *mgf = EVP_sha1();
        Bytes label;
        if (m.type == CKM_RSA_PKCS_OAEP && (rv = OaepParams(m, md, mgf, label)) != CKR_OK)
            return rv;
        RsaPad pad = m.type == CKM_RSA_PKCS ? RsaPad::Pkcs : m.type == CKM_RSA_X_509 ? RsaPad::X509 : RsaPad::Oaep;
        op = std::make_unique<RsaCrypt>(pkey, encrypt, pad, md, mgf, label);
        return CKR_OK;
    }
    case CKM_AES_ECB:
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
    case CKM_AES_CTR: {
        if (ClassOf(key) != CKO_SECRET_KEY || kt != CKK_AES)
            return CKR_KEY_TYPE_INCONSISTENT;
        Bytes value = key.GetOr(CKA_VALUE);
        const EVP_CIPHER* cipher = AesCipher(m.type, value.size());
        if (!cipher)
            return CKR_KEY_SIZE_RANGE;
        Bytes iv;
        if (m.type == CKM_AES_CBC || m.type == CKM_AES_CBC_PAD) {
            if (m.param.size() != 16)
                return CKR_MECHANISM_PARAM_INVALID;
            iv = m.param;
        } else if (m.type == CKM_AES_CTR) {
            // CK_AES_CTR_PARAMS: ulCounterBits (CK_ULONG), cb[16].
            if (m.param.size() != 24 && m.param.size() != 20 && m.param.size() != 16)
                return CKR_MECHANISM_PARAM_INVALID;
            // The counter block is the last 16 bytes of the parameter, skipping the 8- or 4-byte
            // ulCounterBits in front; a bare 16-byte block is also accepted.
            iv.assign(m.param.end() - 16, m.param.end());
        }
        auto c = std::make_unique<CipherCrypt>(encrypt, m.type == CKM_AES_CBC_PAD);
        if (!c->Init(cipher, value, iv))
            return CKR_FUNCTION_FAILED;
        op = std::move(c);
        return CKR_OK;
    }
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD: {
        if (ClassOf(key) != CKO_SECRET_KEY || !IsDesKeyType(kt))
            return CKR_KEY_TYPE_INCONSISTENT;
        // Single-DES mechanisms need a CKK_DES key and the DES3 ones a DES2 or DES3 key; DesCipher
        // then picks the cipher from the key length.
        bool single = m.type == CKM_DES_ECB || m.type == CKM_DES_CBC || m.type == CKM_DES_CBC_PAD;
        if (single != (kt == CKK_DES))
            return CKR_KEY_TYPE_INCONSISTENT;
        Bytes value = key.GetOr(CKA_VALUE);
        const EVP_CIPHER* cipher = DesCipher(m.type, value.size());
        if (!cipher)
            return CKR_KEY_SIZE_RANGE;
        Bytes iv;
        bool cbc = m.type == CKM_DES_CBC || m.type == CKM_DES_CBC_PAD || m.type == CKM_DES3_CBC ||
                   m.type == CKM_DES3_CBC_PAD;
        if (cbc) {
            if (m.param.size() != 8)
                return CKR_MECHANISM_PARAM_INVALID;
            iv = m.param;
        }
        auto c = std::make_unique<CipherCrypt>(encrypt, m.type == CKM_DES_CBC_PAD || m.type == CKM_DES3_CBC_PAD);
        if (!c->Init(cipher, value, iv))
            return CKR_FUNCTION_FAILED;
        op = std::move(c);
        return CKR_OK;
    }
    default:
        return CKR_MECHANISM_INVALID;
    }
}

uint32_t MakeSignOp(const MechInput& m, const Object& key, bool sign, std::unique_ptr<SignOp>& op)
{
    uint32_t kt = KeyTypeOf(key);
    uint32_t cls = ClassOf(key);
    // HMAC and CMAC on secret keys.
    const char* hmacDigest = nullptr;
    size_t macLen = 0;
    switch (m.type) {
    case CKM_MD5_HMAC: hmacDigest = "MD5"; break;
    case CKM_SHA_1_HMAC: hmacDigest = "SHA1"; break;
    case CKM_SHA224_HMAC: hmacDigest = "SHA224"; break;
    case CKM_SHA256_HMAC: hmacDigest = "SHA256"; break;
    case CKM_SHA384_HMAC: hmacDigest = "SHA384"; break;
    case CKM_SHA512_HMAC: hmacDigest = "SHA512"; break;
    // _GENERAL mechanisms only mark macLen nonzero here; the real length is read from the
    // parameter below.
    case CKM_MD5_HMAC_GENERAL: hmacDigest = "MD5"; macLen = 1; break;
    case CKM_SHA_1_HMAC_GENERAL: hmacDigest = "SHA1"; macLen = 1; break;
    case CKM_SHA224_HMAC_GENERAL: hmacDigest = "SHA224"; macLen = 1; break;
    case CKM_SHA256_HMAC_GENERAL: hmacDigest = "SHA256"; macLen = 1; break;
    case CKM_SHA384_HMAC_GENERAL: hmacDigest = "SHA384"; macLen = 1; break;
    case CKM_SHA512_HMAC_GENERAL: hmacDigest = "SHA512"; macLen = 1; break;
    default: break;
    }
    // HMAC accepts any secret key type with a non-empty value; CMAC also needs CKK_AES.
    if (hmacDigest || m.type == CKM_AES_CMAC) {
        if (cls != CKO_SECRET_KEY)
            return CKR_KEY_TYPE_INCONSISTENT;
        Bytes value = key.GetOr(CKA_VALUE);
        if (macLen) {
            if (m.param.size() != 8 && m.param.size() != 4)
                return CKR_MECHANISM_PARAM_INVALID;
            // The parameter is one CK_ULONG of 8 or 4 bytes holding the MAC length, which must be
            // 1 to 64.
            macLen = static_cast<size_t>(ReadLEWord(m.param.data(), m.param.size()));
            if (macLen == 0 || macLen > 64)
                return CKR_MECHANISM_PARAM_INVALID;
        }
        auto mac = std::make_unique<MacSign>();
        bool ok;
        if (hmacDigest) {
            if (value.empty())
                return CKR_KEY_SIZE_RANGE;
            ok = mac->Init("HMAC", OSSL_MAC_PARAM_DIGEST, hmacDigest, value, macLen);
        } else {
            if (kt != CKK_AES)
                return CKR_KEY_TYPE_INCONSISTENT;
            // CMAC uses the CBC cipher whose key size matches, e.g. a 32-byte key uses
            // AES-256-CBC.
            const char* cipher = value.size() == 16 ? "AES-128-CBC" : value.size() == 24 ? "AES-192-CBC"
                                 : value.size() == 32 ? "AES-256-CBC" : nullptr;
            if (!cipher)
                return CKR_KEY_SIZE_RANGE;
            ok = mac->Init("CMAC", OSSL_MAC_PARAM_CIPHER, cipher, value, 0);
        }
        if (!ok)
            return CKR_FUNCTION_FAILED;
        op = std::move(mac);
        return CKR_OK;
    }

    SigKind kind;
    const EVP_MD* hash = nullptr;
    const EVP_MD *pssMd = nullptr, *mgfMd = nullptr;
    int saltLen = 0;
    uint32_t wantKt;
    switch (m.type) {
    case CKM_RSA_PKCS: kind = SigKind::RsaPkcs; wantKt = CKK_RSA; break;
    case CKM_RSA_X_509: kind = SigKind::RsaX509; wantKt = CKK_RSA; break;
    case CKM_MD5_RSA_PKCS: kind = SigKind::RsaPkcs; hash = EVP_md5(); wantKt = CKK_RSA; break;
    case CKM_SHA1_RSA_PKCS: kind = SigKind::RsaPkcs; hash = EVP_sha1(); wantKt = CKK_RSA; break;
    case CKM_SHA224_RSA_PKCS: kind = SigKind::RsaPkcs; hash = EVP_sha224(); wantKt = CKK_RSA; break;
    case CKM_SHA256_RSA_PKCS: kind = SigKind::RsaPkcs; hash = EVP_sha256(); wantKt = CKK_RSA; break;
    case CKM_SHA384_RSA_PKCS: kind = SigKind::RsaPkcs; hash = EVP_sha384(); wantKt = CKK_RSA; break;
    case CKM_SHA512_RSA_PKCS: kind = SigKind::RsaPkcs; hash = EVP_sha512(); wantKt = CKK_RSA; break;
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS: {
        kind = SigKind::RsaPss;
        wantKt = CKK_RSA;
        uint32_t hashAlg, mgf, sLen;
        if (!PssParams(m.param, hashAlg, mgf, sLen))
            return CKR_MECHANISM_PARAM_INVALID;
        pssMd = HashFor(hashAlg);
        mgfMd = MgfHash(mgf);
        // Salt lengths above 1024 are refused before any key is built.
        if (!pssMd || !mgfMd || sLen > 1024)
            return CKR_MECHANISM_PARAM_INVALID;
        saltLen = static_cast<int>(sLen);
        // For hashed PSS the mechanism's own hash must equal hashAlg from the parameters and
        // becomes the streaming hash; plain CKM_RSA_PKCS_PSS leaves hash null, so the caller
        // supplies the digest.
        const EVP_MD* mechHash = m.type == CKM_SHA1_RSA_PKCS_PSS ? EVP_sha1()
                                 : m.type == CKM_SHA224_RSA_PKCS_PSS ? EVP_sha224()
                                 : m.type == CKM_SHA256_RSA_PKCS_PSS ? EVP_sha256()
                                 : m.type == CKM_SHA384_RSA_PKCS_PSS ? EVP_sha384()
                                 : m.type == CKM_SHA512_RSA_PKCS_PSS ? EVP_sha512() : nullptr;
        if (mechHash && mechHash != pssMd)
            return CKR_MECHANISM_PARAM_INVALID;
        hash = mechHash;
        break;
    }
    case CKM_ECDSA: kind = SigKind::Ecdsa; wantKt = CKK_EC; break;
    case CKM_ECDSA_SHA1: kind = SigKind::Ecdsa; hash = EVP_sha1(); wantKt = CKK_EC; break;
    case CKM_ECDSA_SHA224: kind = SigKind::Ecdsa; hash = EVP_sha224(); wantKt = CKK_EC; break;
    case CKM_ECDSA_SHA256: kind = SigKind::Ecdsa; hash = EVP_sha256(); wantKt = CKK_EC; break;
    case CKM_ECDSA_SHA384: kind = SigKind::Ecdsa; hash = EVP_sha384(); wantKt = CKK_EC; break;
    case CKM_ECDSA_SHA512: kind = SigKind::Ecdsa; hash = EVP_sha512(); wantKt = CKK_EC; break;
    case CKM_DSA: kind = SigKind::Dsa; wantKt = CKK_DSA; break;
    case CKM_DSA_SHA1: kind = SigKind::Dsa; hash = EVP_sha1(); wantKt = CKK_DSA; break;
    case CKM_DSA_SHA224: kind = SigKind::Dsa; hash = EVP_sha224(); wantKt = CKK_DSA; break;
    case CKM_DSA_SHA256: kind = SigKind::Dsa; hash = EVP_sha256(); wantKt = CKK_DSA; break;
    case CKM_DSA_SHA384: kind = SigKind::Dsa; hash = EVP_sha384(); wantKt = CKK_DSA; break;
    case CKM_DSA_SHA512: kind = SigKind::Dsa; hash = EVP_sha512(); wantKt = CKK_DSA; break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    // The key type is checked before building, so a mismatch is reported without parsing any key
    // values.
    if (kt != wantKt)
        return CKR_KEY_TYPE_INCONSISTENT;
    PkeyPtr pkey;
    // Signing needs a private key object; verifying accepts either class.
    uint32_t rv = BuildKey(key, sign, pkey);
    if (rv != CKR_OK)
        return rv;
    op = std::make_unique<PkeySign>(pkey, kind, hash, pssMd, mgfMd, saltLen);
    return CKR_OK;
}

// --- generation ---------------------------------------------------------------------

uint32_t GenerateRsa(uint32_t bits, const Bytes& exponent, Object& pub, Object& priv)
{
    PctxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1)
        return CKR_FUNCTION_FAILED;
    if (!exponent.empty()) {
        BIGNUM* e = Bn(exponent);
        // The exponent must be odd, above 1 and at most 64 bits, e.g. 65537 as 01 00 01; an empty
        // value keeps the OpenSSL default.
        if (BN_is_one(e) || !BN_is_odd(e) || BN_num_bits(e) > 64) {
            BN_free(e);
            return CKR_TEMPLATE_INCONSISTENT;
        }
        if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) != 1) {
            BN_free(e);
            return CKR_TEMPLATE_INCONSISTENT;
        }
        BN_free(e);
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return CKR_FUNCTION_FAILED;
    // FillRsa copies all values into the objects before the key is freed.
    FillRsa(EVP_PKEY_get0_RSA(key), pub, priv, key);
    EVP_PKEY_free(key);
    return CKR_OK;
}

uint32_t GenerateEc(const Bytes& ecParams, Object& pub, Object& priv)
{
    int nid;
    if (!SupportedCurve(ecParams, &nid))
        return CKR_CURVE_NOT_SUPPORTED;
    EC_KEY* ec = EC_KEY_new_by_curve_name(nid);
    if (!ec || EC_KEY_generate_key(ec) != 1) {
        EC_KEY_free(ec);
        return CKR_FUNCTION_FAILED;
    }
    EVP_PKEY* key = EVP_PKEY_new();
    // assign hands ec to key, so freeing key frees ec as well.
    EVP_PKEY_assign_EC_KEY(key, ec);
    FillEc(ec, pub, priv, key);
    EVP_PKEY_free(key);
    return CKR_OK;
}

// Uses the caller's domain parameters as given and stores them in both objects, with y on the
// public side and x on the private side.
uint32_t GenerateDsa(const Bytes& p, const Bytes& q, const Bytes& g, Object& pub, Object& priv)
{
    if (p.empty() || q.empty() || g.empty())
        return CKR_TEMPLATE_INCOMPLETE;
    DSA* dsa = DSA_new();
    DSA_set0_pqg(dsa, Bn(p), Bn(q), Bn(g));
    if (DSA_generate_key(dsa) != 1) {
        DSA_free(dsa);
        return CKR_TEMPLATE_INCONSISTENT;
    }
    const BIGNUM *y, *x;
    DSA_get0_key(dsa, &y, &x);
    for (Object* o : {&pub, &priv}) {
        o->Set(CKA_PRIME, p);
        o->Set(CKA_SUBPRIME, q);
        o->Set(CKA_BASE, g);
    }
    pub.Set(CKA_VALUE, BnBytes(y));
    priv.Set(CKA_VALUE, BnBytes(x));
    EVP_PKEY* key = EVP_PKEY_new();
    EVP_PKEY_assign_DSA(key, dsa);
    Bytes spki = SpkiOf(key);
    pub.Set(CKA_PUBLIC_KEY_INFO, spki);
    priv.Set(CKA_PUBLIC_KEY_INFO, spki);
    EVP_PKEY_free(key);
    return CKR_OK;
}

// valueBits, when nonzero, limits the private value length. CKA_VALUE_BITS holds the actual bit
// count of x as 8 little-endian bytes with the top 4 zero, e.g. 256 becomes 00 01 00 00 00 00 00
// 00.
uint32_t GenerateDh(const Bytes& p, const Bytes& g, uint32_t valueBits, Object& pub, Object& priv)
{
    if (p.empty() || g.empty())
        return CKR_TEMPLATE_INCOMPLETE;
    DH* dh = DH_new();
    DH_set0_pqg(dh, Bn(p), nullptr, Bn(g));
    if (valueBits)
        DH_set_length(dh, valueBits);
    if (DH_generate_key(dh) != 1) {
        DH_free(dh);
        return CKR_TEMPLATE_INCONSISTENT;
    }
    const BIGNUM *y, *x;
    DH_get0_key(dh, &y, &x);
    for (Object* o : {&pub, &priv}) {
        o->Set(CKA_PRIME, p);
        o->Set(CKA_BASE, g);
    }
    pub.Set(CKA_VALUE, BnBytes(y));
    priv.Set(CKA_VALUE, BnBytes(x));
    Bytes bitsLe(8, 0);
    uint32_t xb = static_cast<uint32_t>(BN_num_bits(x));
    for (int i = 0; i < 4; ++i)
        bitsLe[i] = static_cast<uint8_t>(xb >> (8 * i));
    priv.Set(CKA_VALUE_BITS, bitsLe);
    DH_free(dh);
    return CKR_OK;
}

// Fresh DSA domain parameters of the given size with no seed; p, q and g are stored.
uint32_t GenerateDsaParameters(uint32_t bits, Object& params)
{
    DSA* dsa = DSA_new();
    if (DSA_generate_parameters_ex(dsa, static_cast<int>(bits), nullptr, 0, nullptr, nullptr, nullptr) != 1) {
        DSA_free(dsa);
        return CKR_FUNCTION_FAILED;
    }
    const BIGNUM *p, *q, *g;
    DSA_get0_pqg(dsa, &p, &q, &g);
    params.Set(CKA_PRIME, BnBytes(p));
    params.Set(CKA_SUBPRIME, BnBytes(q));
    params.Set(CKA_BASE, BnBytes(g));
    DSA_free(dsa);
    return CKR_OK;
}

// DH parameters with generator 2; only p and g are stored.
uint32_t GenerateDhParameters(uint32_t bits, Object& params)
{
    DH* dh = DH_new();
    if (DH_generate_parameters_ex(dh, static_cast<int>(bits), DH_GENERATOR_2, nullptr) != 1) {
        DH_free(dh);
        return CKR_FUNCTION_FAILED;
    }
    const BIGNUM *p, *q, *g;
    DH_get0_pqg(dh, &p, &q, &g);
    params.Set(CKA_PRIME, BnBytes(p));
    params.Set(CKA_BASE, BnBytes(g));
    DH_free(dh);
    return CKR_OK;
}

uint32_t CompleteImportedKey(Object& key)
{
    // Checks that an imported asymmetric key has the attributes needed to use it, builds it once
    // so values that do not parse are refused, then adds derived attributes. Other classes and
    // unknown key types pass untouched, and DH keys only get the presence check.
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
        size_t bits = key.Get(CKA_MODULUS)->size() * 8;
        // The size comes from the byte length of CKA_MODULUS, e.g. a 256-byte modulus counts as
        // 2048 bits and passes.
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
    if (kt == CKK_EC && cls == CKO_PRIVATE_KEY) {
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pkey.get());
        // The point passed to Default is d·G as computed in BuildKey, DER-wrapped as in FillEc.
        key.Default(CKA_EC_POINT, DerOctetString(EncodePoint(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec))));
    }
    key.Default(CKA_PUBLIC_KEY_INFO, SpkiOf(pkey.get()));
    return CKR_OK;
}

uint32_t PrivateKeyToPkcs8(const Object& key, Bytes& der)
{
    PkeyPtr pkey;
    uint32_t rv = BuildKey(key, true, pkey);
    if (rv != CKR_OK)
        return rv;
    // An empty encoding counts as failure.
    der = Pkcs8Of(pkey.get());
    return der.empty() ? CKR_FUNCTION_FAILED : CKR_OK;
}

// Parses DER PKCS#8 into private key attributes. RSA and EC go through the same fill helpers as
// generation, with the public half written into pub, which is then dropped; DSA is filled by hand
// without CKA_PUBLIC_KEY_INFO, and any other algorithm is refused.
uint32_t PrivateKeyFromPkcs8(const Bytes& der, Object& key)
{
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (!p8)
        return CKR_WRAPPED_KEY_INVALID;
    EVP_PKEY* pkey = EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (!pkey)
        return CKR_WRAPPED_KEY_INVALID;
    Object pub;
    uint32_t rv = CKR_OK;
    // CKA_CLASS is set before the algorithm is known, so it is on key even when the import is then
    // refused.
    key.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
        key.SetUlong(CKA_KEY_TYPE, CKK_RSA);
        FillRsa(EVP_PKEY_get0_RSA(pkey), pub, key, pkey);
        break;
    case EVP_PKEY_EC: {
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pkey);
        int nid = EC_GROUP_get_curve_name(EC_KEY_get0_group(ec));
        // Curves outside kCurves are refused even though OpenSSL parsed the key.
        if (!SupportedCurve(CurveParams(nid))) {
            rv = CKR_CURVE_NOT_SUPPORTED;
            break;
        }
        key.SetUlong(CKA_KEY_TYPE, CKK_EC);
        FillEc(ec, pub, key, pkey);
        break;
    }
    case EVP_PKEY_DSA: {
        const DSA* dsa = EVP_PKEY_get0_DSA(pkey);
        const BIGNUM *pp, *q, *g, *y, *x;
        DSA_get0_pqg(dsa, &pp, &q, &g);
        DSA_get0_key(dsa, &y, &x);
        key.SetUlong(CKA_KEY_TYPE, CKK_DSA);
        key.Set(CKA_PRIME, BnBytes(pp));
        key.Set(CKA_SUBPRIME, BnBytes(q));
        key.Set(CKA_BASE, BnBytes(g));
        key.Set(CKA_VALUE, BnBytes(x));
        break;
    }
    default:
        rv = CKR_WRAPPED_KEY_INVALID;
    }
    EVP_PKEY_free(pkey);
    return rv;
}

uint32_t EcdhDerive(const Object& priv, const MechInput& m, size_t keyLen, Bytes& secret)
{
    if (KeyTypeOf(priv) != CKK_EC || ClassOf(priv) != CKO_PRIVATE_KEY)
        return CKR_KEY_TYPE_INCONSISTENT;
    // Only the structured ECDH parameter form is accepted; without it the call fails with a
    // parameter error.
    Bytes other = m.hasEcdh ? m.publicData : Bytes{};
    uint32_t kdf = m.hasEcdh ? m.kdf : CKD_NULL;
    if (!m.hasEcdh)
        return CKR_MECHANISM_PARAM_INVALID;
    const EVP_MD* md = nullptr;
    switch (kdf) {
    case CKD_NULL: break;
    case CKD_SHA1_KDF: md = EVP_sha1(); break;
    case CKD_SHA224_KDF: md = EVP_sha224(); break;
    case CKD_SHA256_KDF: md = EVP_sha256(); break;
    case CKD_SHA384_KDF: md = EVP_sha384(); break;
    case CKD_SHA512_KDF: md = EVP_sha512(); break;
    default: return CKR_MECHANISM_PARAM_INVALID;
    }
    PkeyPtr mine;
    uint32_t rv = BuildKey(priv, true, mine);
    if (rv != CKR_OK)
        return rv;
    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(mine.get());
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    // The peer value may be a raw point or one wrapped in a DER OCTET STRING.
    EC_POINT* point = DecodePoint(group, other);
    if (!point)
        return CKR_MECHANISM_PARAM_INVALID;
    EC_KEY* peerEc = EC_KEY_new();
    EC_KEY_set_group(peerEc, group);
    EC_KEY_set_public_key(peerEc, point);
    EC_POINT_free(point);
    EVP_PKEY* peer = EVP_PKEY_new();
    EVP_PKEY_assign_EC_KEY(peer, peerEc);
    PctxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    size_t len = 0;
    // Sizes then derives the raw shared secret Z; any failure in the sequence is reported as bad
    // mechanism parameters.
    bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer) == 1 &&
              EVP_PKEY_derive(ctx.get(), nullptr, &len) == 1;
    Bytes z(len);
    ok = ok && EVP_PKEY_derive(ctx.get(), z.data(), &len) == 1;
    EVP_PKEY_free(peer);
    if (!ok) {
        ERR_clear_error();
        return CKR_MECHANISM_PARAM_INVALID;
    }
    z.resize(len);
    if (md) {
        // With a KDF, keyLen 0 takes one hash length, e.g. 32 bytes for SHA-256.
        secret = X963Kdf(md, z, m.sharedData, keyLen ? keyLen : static_cast<size_t>(EVP_MD_get_size(md)));
    } else {
        // Without a KDF no more than Z can be taken; e.g. on P-256 Z is 32 bytes, so keyLen 16
        // keeps its last 16 bytes.
        if (keyLen > z.size())
            return CKR_TEMPLATE_INCONSISTENT;
        // PKCS#11: with CKD_NULL the key takes the last bytes of the secret when it is shorter.
        secret = keyLen ? Bytes(z.end() - keyLen, z.end()) : z;
    }
    return CKR_OK;
}

// The public value y is recomputed from x so the DH object holds a full key pair, and
// DH_compute_key_padded left-pads the secret to the prime length.
uint32_t DhDerive(const Object& priv, const Bytes& otherPublic, Bytes& secret)
{
    if (KeyTypeOf(priv) != CKK_DH || ClassOf(priv) != CKO_PRIVATE_KEY)
        return CKR_KEY_TYPE_INCONSISTENT;
    const Bytes *p = priv.Get(CKA_PRIME), *g = priv.Get(CKA_BASE), *x = priv.Get(CKA_VALUE);
    if (!p || !g || !x || otherPublic.empty())
        return CKR_MECHANISM_PARAM_INVALID;
    DH* dh = DH_new();
    DH_set0_pqg(dh, Bn(*p), nullptr, Bn(*g));
    BIGNUM* xb = Bn(*x);
    BIGNUM* yb = BN_new();
    BN_CTX* bctx = BN_CTX_new();
    BN_mod_exp(yb, DH_get0_g(dh), xb, DH_get0_p(dh), bctx);
    BN_CTX_free(bctx);
    DH_set0_key(dh, yb, xb);
    BnPtr other(Bn(otherPublic));
    secret.resize(DH_size(dh));
    int n = DH_compute_key_padded(secret.data(), other.get(), dh);
    DH_free(dh);
    if (n <= 0) {
        ERR_clear_error();
        return CKR_MECHANISM_PARAM_INVALID;
    }
    secret.resize(n);
    return CKR_OK;
}

// AES key wrap, with or without padding, under a 16-, 24- or 32-byte KEK. Without padding the
// input must be whole 8-byte blocks, at least 16 bytes to wrap and 24 to unwrap, the extra block
// being the integrity value.
static uint32_t KeyWrapCipher(bool wrap, bool pad, const Bytes& kek, const Bytes& in, Bytes& out)
{
    const EVP_CIPHER* c = nullptr;
    if (kek.size() == 16) c = pad ? EVP_aes_128_wrap_pad() : EVP_aes_128_wrap();
    if (kek.size() == 24) c = pad ? EVP_aes_192_wrap_pad() : EVP_aes_192_wrap();
    if (kek.size() == 32) c = pad ? EVP_aes_256_wrap_pad() : EVP_aes_256_wrap();
    if (!c)
        return CKR_WRAPPING_KEY_SIZE_RANGE;
    if (!pad && (in.size() % 8 != 0 || in.size() < (wrap ? 16u : 24u)))
        return wrap ? CKR_KEY_SIZE_RANGE : CKR_WRAPPED_KEY_LEN_RANGE;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Without this flag OpenSSL refuses wrap-mode ciphers through the EVP_Cipher calls.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Wrapping adds one 8-byte block, and the padded form also rounds up to 8 bytes, so 16 spare
    // bytes cover both.
    out.resize(in.size() + 16);
    int n = 0, m = 0;
    bool ok = EVP_CipherInit_ex(ctx, c, nullptr, kek.data(), nullptr, wrap ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        return wrap ? CKR_FUNCTION_FAILED : CKR_WRAPPED_KEY_INVALID;
    }
    out.resize(n + m);
    return CKR_OK;
}

// Other mechanisms reuse the encrypt op; a key type mismatch is renamed for the wrapping key, and
// plaintext too long for the mechanism is reported as a key size error.
uint32_t WrapBytes(const MechInput& m, const Object& wrappingKey, const Bytes& plain, Bytes& wrapped)
{
    if (m.type == CKM_AES_KEY_WRAP || m.type == CKM_AES_KEY_WRAP_PAD) {
        if (ClassOf(wrappingKey) != CKO_SECRET_KEY || KeyTypeOf(wrappingKey) != CKK_AES)
            return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
        return KeyWrapCipher(true, m.type == CKM_AES_KEY_WRAP_PAD, wrappingKey.GetOr(CKA_VALUE), plain, wrapped);
    }
    std::unique_ptr<CryptOp> op;
    uint32_t rv = MakeCryptOp(m, wrappingKey, true, op);
    if (rv == CKR_KEY_TYPE_INCONSISTENT)
        return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
    if (rv != CKR_OK)
        return rv;
    Bytes a, b;
    if ((rv = op->Update(plain, a)) != CKR_OK || (rv = op->Final(b)) != CKR_OK)
        return rv == CKR_DATA_LEN_RANGE ? CKR_KEY_SIZE_RANGE : rv;
    a.insert(a.end(), b.begin(), b.end());
    wrapped = a;
    return CKR_OK;
}

// Other mechanisms reuse the decrypt op, and its data errors are renamed to wrapped-key errors.
uint32_t UnwrapBytes(const MechInput& m, const Object& key, const Bytes& wrapped, Bytes& plain)
{
    if (m.type == CKM_AES_KEY_WRAP || m.type == CKM_AES_KEY_WRAP_PAD) {
        if (ClassOf(key) != CKO_SECRET_KEY || KeyTypeOf(key) != CKK_AES)
            return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
        return KeyWrapCipher(false, m.type == CKM_AES_KEY_WRAP_PAD, key.GetOr(CKA_VALUE), wrapped, plain);
    }
    std::unique_ptr<CryptOp> op;
    uint32_t rv = MakeCryptOp(m, key, false, op);
    if (rv == CKR_KEY_TYPE_INCONSISTENT)
        return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    if (rv != CKR_OK)
        return rv;
    Bytes a, b;
    if ((rv = op->Update(wrapped, a)) != CKR_OK || (rv = op->Final(b)) != CKR_OK) {
        if (rv == CKR_ENCRYPTED_DATA_INVALID) return CKR_WRAPPED_KEY_INVALID;
        if (rv == CKR_ENCRYPTED_DATA_LEN_RANGE) return CKR_WRAPPED_KEY_LEN_RANGE;
        return rv;
    }
    a.insert(a.end(), b.begin(), b.end());
    plain = a;
    return CKR_OK;
}

// Allowed byte lengths per secret key type; generic and HMAC keys take 1 to 512 bytes, and any
// other type is a template error.
uint32_t CheckSecretLength(uint32_t keyType, size_t len)
{
    switch (keyType) {
    case CKK_AES: return len == 16 || len == 24 || len == 32 ? CKR_OK : CKR_KEY_SIZE_RANGE;
    case CKK_DES: return len == 8 ? CKR_OK : CKR_KEY_SIZE_RANGE;
    case CKK_DES2: return len == 16 ? CKR_OK : CKR_KEY_SIZE_RANGE;
    case CKK_DES3: return len == 24 ? CKR_OK : CKR_KEY_SIZE_RANGE;
    case CKK_GENERIC_SECRET:
    case CKK_SHA_1_HMAC:
    case CKK_SHA224_HMAC:
    case CKK_SHA256_HMAC:
    case CKK_SHA384_HMAC:
    case CKK_SHA512_HMAC:
    case CKK_MD5_HMAC:
        return len >= 1 && len <= 512 ? CKR_OK : CKR_KEY_SIZE_RANGE;
    default:
        return CKR_TEMPLATE_INCONSISTENT;
    }
}

// Sets each byte's low bit so the byte has an odd number of one bits: 0x00 becomes 0x01, while
// 0x03 becomes 0x02.
void FixDesParity(Bytes& key)
{
    for (auto& b : key) {
        int ones = __builtin_popcount(b & 0xFE);
        b = static_cast<uint8_t>((b & 0xFE) | ((ones % 2 == 0) ? 1 : 0));
    }
}

struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Output is the ciphertext followed by the kGcmTagSize-byte tag, under a 32-byte key and a nonce
// of exactly kGcmNonceSize. The IV length is set between the two init calls so it holds before the
// nonce is loaded, and the tag is written at plain.size() because GCM's final step adds no
// ciphertext.
uint32_t AesGcmSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain, Bytes& sealed)
{
    if (key.size() != 32 || nonce.size() != kGcmNonceSize)
        return CKR_ARGUMENTS_BAD;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    Bytes out(plain.size() + kGcmTagSize);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                            out.data() + plain.size()) != 1)
        return CKR_FUNCTION_FAILED;
    sealed = std::move(out);
    return CKR_OK;
}

// Splits off the trailing tag, decrypts the rest and sets the tag before the final call, where the
// check happens; on any failure the partial plaintext is wiped and plain is left unchanged.
bool AesGcmOpen(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& sealed, Bytes& plain)
{
    if (key.size() != 32 || nonce.size() != kGcmNonceSize || sealed.size() < kGcmTagSize)
        return false;
    size_t n = sealed.size() - kGcmTagSize;
    Bytes tag(sealed.begin() + static_cast<long>(n), sealed.end());
    Bytes out(n + 16);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0, last = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &last) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    out.resize(static_cast<size_t>(len + last));
    plain = std::move(out);
    return true;
}

// HKDF extract-and-expand with SHA-256 into exactly n bytes; OpenSSL refuses n above 255 × 32 =
// 8160.
uint32_t HkdfSha256(const Bytes& secret, const Bytes& salt, const Bytes& info, size_t n, Bytes& out)
{
    PctxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    Bytes key(n);
    size_t len = n;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), static_cast<int>(secret.size())) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) != 1 ||
        EVP_PKEY_derive(ctx.get(), key.data(), &len) != 1 || len != n)
        return CKR_FUNCTION_FAILED;
    out = std::move(key);
    return CKR_OK;
}

// New X25519 pair returned as raw 32-byte private and public values.
uint32_t X25519KeyPair(Bytes& priv, Bytes& pub)
{
    EVP_PKEY* raw = nullptr;
    PctxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return CKR_FUNCTION_FAILED;
    PkeyPtr key = Own(raw);
    Bytes a(32), b(32);
    size_t alen = a.size(), blen = b.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), a.data(), &alen) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), b.data(), &blen) != 1 || alen != 32 || blen != 32)
        return CKR_FUNCTION_FAILED;
    priv = std::move(a);
    pub = std::move(b);
    return CKR_OK;
}

uint32_t X25519Shared(const Bytes& priv, const Bytes& peerPub, Bytes& shared)
{
    // Both inputs are raw 32-byte values; values that cannot be loaded give CKR_ARGUMENTS_BAD,
    // while a failed derivation gives CKR_DATA_INVALID.
    if (priv.size() != 32 || peerPub.size() != 32)
        return CKR_ARGUMENTS_BAD;
    PkeyPtr own = Own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    PkeyPtr peer = Own(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size()));
    if (!own || !peer)
        return CKR_ARGUMENTS_BAD;
    PctxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    Bytes out(32);
    size_t len = out.size();
    // A peer value of low order gives an all-zero result, which OpenSSL refuses here.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
        return CKR_DATA_INVALID;
    shared = std::move(out);
    return CKR_OK;
}

} // namespace emu
