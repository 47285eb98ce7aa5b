// Derivation: ECDH with the X9.63 KDFs, DH, HKDF-SHA256 and X25519, each
// through EVP_PKEY_derive.
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/kdf.h>

#include "internal.h"

namespace emu {

using namespace detail;

namespace {

// Implements the ANSI X9.63 KDF: each round hashes Z, a 32-bit big-endian counter starting at 1,
// then the shared info, and appends the digest until there are at least len bytes. For example,
// SHA-256 with len 40 runs counters 1 and 2, gives 64 bytes and keeps the first 40. With len 0 the
// loop never runs and the result is empty.
Bytes X963Kdf(const EVP_MD* md, const Bytes& z, const Bytes& shared, size_t len)
{
    Bytes out;
    for (uint32_t counter = 1; out.size() < len; ++counter) {
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        // Big-endian counter bytes, so counter 1 is 00 00 00 01, as X9.63 requires.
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
    // Drops the surplus of the last digest block.
    out.resize(len);
    return out;
}

// The shared value of a key and a peer's public key. OpenSSL checks the
// peer's key first (on the curve, in range). DH pads the value to the
// length of the prime, as PKCS#11 wants.
bool Agree(const EVP_PKEY* mine, const PkeyPtr& peer, Bytes& shared, bool dhPad = false)
{
    PctxPtr ctx(EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(mine), nullptr));
    size_t len = 0;
    // The first EVP_PKEY_derive, with a null buffer, only asks for the maximum length. The second
    // call writes the value and may report a shorter one, which is why the buffer is resized
    // afterwards.
    bool ok = ctx && peer && EVP_PKEY_derive_init(ctx.get()) == 1 &&
              (!dhPad || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) == 1) &&
              EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 && EVP_PKEY_derive(ctx.get(), nullptr, &len) == 1;
    Bytes out(len);
    ok = ok && EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1;
    if (!ok) {
        // Empties OpenSSL's error queue so a later check of the queue does not pick up this
        // failure.
        ERR_clear_error();
        return false;
    }
    out.resize(len);
    shared = std::move(out);
    return true;
}

}  // namespace

// Checks for an EC private key and picks the KDF digest. It rebuilds the OpenSSL key, decodes the
// peer point on that key's own curve, then agrees and either runs the KDF or truncates Z.
uint32_t EcdhDerive(const Object& priv, const MechInput& m, size_t keyLen, Bytes& secret)
{
    if (KeyTypeOf(priv) != CKK_EC || ClassOf(priv) != CKO_PRIVATE_KEY)
        return CKR_KEY_TYPE_INCONSISTENT;
    Bytes other = m.hasEcdh ? m.publicData : Bytes{};
    uint32_t kdf = m.hasEcdh ? m.kdf : CKD_NULL;
    // Only the structured ECDH form carries the peer's public value and the KDF, so a raw
    // parameter is refused here.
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
    GroupPtr group = EcGroupOf(mine.get());
    // The peer point may come raw or wrapped in a DER OCTET STRING. A point that is not on the
    // curve fails to decode and is reported as a parameter error.
    PointPtr point = group ? DecodePoint(group.get(), other) : nullptr;
    if (!point)
        return CKR_MECHANISM_PARAM_INVALID;
    Bytes z;
    // The peer is built as a public-only key on the curve named by this key's group.
    if (!Agree(mine.get(), EcKey(EC_GROUP_get_curve_name(group.get()), nullptr, point.get()), z))
        return CKR_MECHANISM_PARAM_INVALID;
    if (md) {
        // With a KDF and keyLen 0, the output is one digest length, for example 32 bytes for
        // CKD_SHA256_KDF.
        secret = X963Kdf(md, z, m.sharedData, keyLen ? keyLen : static_cast<size_t>(EVP_MD_get_size(md)));
    } else {
        // With CKD_NULL on P-256, Z is 32 bytes: keyLen 16 keeps bytes 16 to 31, and keyLen 48 is
        // refused.
        if (keyLen > z.size())
            return CKR_TEMPLATE_INCONSISTENT;
        // PKCS#11: with CKD_NULL the key takes the last bytes of the secret when it is shorter.
        secret = keyLen ? Bytes(z.end() - keyLen, z.end()) : z;
    }
    return CKR_OK;
}

// Recomputes the public value y = g^x mod p from the object's prime, base and private value, so
// the object needs no stored public value. The peer's value is then combined over the same p and
// g.
uint32_t DhDerive(const Object& priv, const Bytes& otherPublic, Bytes& secret)
{
    if (KeyTypeOf(priv) != CKK_DH || ClassOf(priv) != CKO_PRIVATE_KEY)
        return CKR_KEY_TYPE_INCONSISTENT;
    const Bytes *p = priv.Get(CKA_PRIME), *g = priv.Get(CKA_BASE), *x = priv.Get(CKA_VALUE);
    if (!p || !g || !x || otherPublic.empty())
        return CKR_MECHANISM_PARAM_INVALID;
    BnPtr pb(Bn(*p)), gb(Bn(*g)), xb(Bn(*x)), yb(BN_new()), other(Bn(otherPublic));
    BN_CTX* bctx = BN_CTX_new();
    bool ok = yb && bctx && BN_mod_exp(yb.get(), gb.get(), xb.get(), pb.get(), bctx) == 1;
    BN_CTX_free(bctx);
    PkeyPtr mine = ok ? FfcKey("DH", pb.get(), nullptr, gb.get(), yb.get(), xb.get()) : nullptr;
    // The padded agreement makes the secret exactly as long as p, for example 256 bytes for a
    // 2048-bit prime, even when its leading bytes are zero.
    if (!mine || !Agree(mine.get(), FfcKey("DH", pb.get(), nullptr, gb.get(), other.get(), nullptr), secret, true))
        return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

// Runs HKDF extract-and-expand with SHA-256 through an OpenSSL HKDF context. Any setup or derive
// failure, or a length other than n, gives CKR_FUNCTION_FAILED and leaves out untouched.
// HKDF-SHA256 cannot produce more than 255 × 32 = 8160 bytes.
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

// Generates a fresh X25519 key and exports its raw 32-byte private and public values. The outputs
// are written only when both exports succeed with exactly 32 bytes.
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
    // X25519 raw keys are always 32 bytes, so any other size is refused before OpenSSL sees it.
    if (priv.size() != 32 || peerPub.size() != 32)
        return CKR_ARGUMENTS_BAD;
    PkeyPtr own = Own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    PkeyPtr peer = Own(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size()));
    if (!own || !peer)
        return CKR_ARGUMENTS_BAD;
    Bytes out;
    // A peer value of low order gives an all-zero result, which OpenSSL refuses here.
    if (!Agree(own.get(), peer, out) || out.size() != 32)
        return CKR_DATA_INVALID;
    shared = std::move(out);
    return CKR_OK;
}

}  // namespace emu
