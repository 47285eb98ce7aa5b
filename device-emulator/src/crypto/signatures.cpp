// Signatures: RSA (PKCS#1 v1.5, raw, PSS), ECDSA and DSA through EVP_PKEY
// contexts, with the raw r||s form of PKCS#11 for ECDSA and DSA; HMAC and
// CMAC on secret keys.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "internal.h"

namespace emu {

using namespace detail;

namespace {

// Chooses how PkeySign builds the bytes to be signed in Input and sets padding in Configure. Ecdsa
// and Dsa also turn the DER signature from OpenSSL into fixed-width r||s, and back again for
// verifying.
enum class SigKind { RsaPkcs, RsaX509, RsaPss, Ecdsa, Dsa };

// PkeySign does one asymmetric sign or verify. With a hash it digests the data over any number of
// Update calls and signs the digest. Without a hash it buffers the raw data and signs it as one
// block.
class PkeySign : public SignOp {
public:
    // A null hash leaves m_hash null, which puts the object in single-part mode. m_hashMd keeps
    // the digest so that Configure can give it to OpenSSL for RsaPkcs.
    PkeySign(PkeyPtr key, SigKind kind, const EVP_MD* hash, const EVP_MD* pssMd, const EVP_MD* mgfMd, int saltLen)
        : m_key(std::move(key)), m_kind(kind), m_pssMd(pssMd), m_mgfMd(mgfMd), m_saltLen(saltLen)
    {
        if (hash) {
            m_hash = EVP_MD_CTX_new();
            EVP_DigestInit_ex(m_hash, hash, nullptr);
            m_hashMd = hash;
        }
    }
    ~PkeySign() override { EVP_MD_CTX_free(m_hash); }

    std::unique_ptr<SignOp> Clone() const override
    {
        // Passing a null hash stops the constructor from starting a fresh digest. The running
        // digest state is copied in below, so the clone goes on from the same point as this
        // object.
        auto c = std::make_unique<PkeySign>(m_key, m_kind, nullptr, m_pssMd, m_mgfMd, m_saltLen);
        if (m_hash) {
            c->m_hash = EVP_MD_CTX_new();
            EVP_MD_CTX_copy_ex(c->m_hash, m_hash);
            c->m_hashMd = m_hashMd;
        }
        // Buffered single-part data is copied too, so the clone can be finished without this
        // object.
        c->m_data = m_data;
        return c;
    }

    // Only hashed mechanisms accept several Update calls. Raw mechanisms take their input as one
    // block.
    bool MultiPart() const override { return m_hash != nullptr; }

    uint32_t Update(const Bytes& in) override
    {
        if (m_hash) {
            if (EVP_DigestUpdate(m_hash, in.data(), in.size()) != 1)
                return CKR_FUNCTION_FAILED;
        } else {
            m_data.insert(m_data.end(), in.begin(), in.end());
            // Buffered raw input is capped at 8192 bytes. The check runs after the append, so the
            // buffer already holds the rejected data when the error returns.
            if (m_data.size() > 8192)
                return CKR_DATA_LEN_RANGE;
        }
        return CKR_OK;
    }

    // Input gives the digest or the checked raw data, and a new context is made for each call. The
    // first EVP_PKEY_sign with a null output only reports the largest signature length. The second
    // call writes the signature and sets len to its real size, which for DER-encoded ECDSA and DSA
    // can be shorter.
    uint32_t Sign(Bytes& sig) override
    {
        Bytes tbs;
        uint32_t rv = Input(tbs);
        if (rv != CKR_OK)
            return rv;
        PctxPtr ctx(EVP_PKEY_CTX_new(m_key.get(), nullptr));
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1)
            return CKR_FUNCTION_FAILED;
        if ((rv = Configure(ctx.get())) != CKR_OK)
            return rv;
        size_t len = 0;
        if (EVP_PKEY_sign(ctx.get(), nullptr, &len, tbs.data(), tbs.size()) != 1)
            return CKR_FUNCTION_FAILED;
        Bytes out(len);
        if (EVP_PKEY_sign(ctx.get(), out.data(), &len, tbs.data(), tbs.size()) != 1) {
            ERR_clear_error();
            // For raw X.509 a failed private-key operation is reported as bad input data rather
            // than as a device failure.
            return m_kind == SigKind::RsaX509 ? CKR_DATA_INVALID : CKR_FUNCTION_FAILED;
        }
        out.resize(len);
        // OpenSSL returns ECDSA and DSA signatures as a DER SEQUENCE of r and s, while PKCS#11
        // uses the two numbers side by side at a fixed width.
        if (m_kind == SigKind::Ecdsa || m_kind == SigKind::Dsa)
            return DerToRaw(out, sig);
        sig = out;
        return CKR_OK;
    }

    // Raw X.509 has no padding to check, so it recovers the public-key result and compares it with
    // the zero-padded input. Every other kind verifies through EVP_PKEY_verify, after converting
    // r||s to DER or checking the RSA signature length.
    uint32_t Verify(const Bytes& sig) override
    {
        Bytes tbs;
        uint32_t rv = Input(tbs);
        if (rv != CKR_OK)
            return rv;
        PctxPtr ctx(EVP_PKEY_CTX_new(m_key.get(), nullptr));
        if (m_kind == SigKind::RsaX509) {
            // An RSA signature must be exactly as long as the modulus, for example 256 bytes for a
            // 2048-bit key.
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
            // Input has already left-padded tbs to the modulus length, and the recovered value has
            // that length too, so the whole block is compared.
            return out == tbs ? CKR_OK : CKR_SIGNATURE_INVALID;
        }
        if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
            return CKR_FUNCTION_FAILED;
        if ((rv = Configure(ctx.get())) != CKR_OK)
            return rv;
        Bytes der = sig;
        if (m_kind == SigKind::Ecdsa || m_kind == SigKind::Dsa) {
            if ((rv = RawToDer(sig, der)) != CKR_OK)
                return rv;
        } else if (sig.size() != RsaBytes(m_key.get())) {
            return CKR_SIGNATURE_LEN_RANGE;
        }
        int ok = EVP_PKEY_verify(ctx.get(), der.data(), der.size(), tbs.data(), tbs.size());
        // A failed verify leaves errors on OpenSSL's error queue, and clearing them keeps them
        // from showing up in later calls on this thread.
        ERR_clear_error();
        return ok == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
    }

private:
    // Input finalizes a copy of the digest context, so m_hash stays open and can still be cloned
    // or finished again. For raw input it checks the length against the limits of the mechanism.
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
        // k is the modulus size in bytes. Only the RSA kinds use it.
        size_t k = (m_kind == SigKind::RsaPkcs || m_kind == SigKind::RsaX509 || m_kind == SigKind::RsaPss)
                       ? RsaBytes(m_key.get())
                       : 0;
        switch (m_kind) {
        case SigKind::RsaPkcs:
            // PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key (k = 256) can sign at
            // most 245 bytes.
            if (tbs.size() > k - 11)
                return CKR_DATA_LEN_RANGE;
            break;
        case SigKind::RsaX509:
            if (tbs.size() > k)
                return CKR_DATA_LEN_RANGE;
            // Leading zeros keep the integer value unchanged while filling the block. For example,
            // 20 bytes under a 256-byte modulus get 236 zeros in front.
            tbs.insert(tbs.begin(), k - tbs.size(), 0);
            break;
        case SigKind::RsaPss:
            // Raw PSS signs a digest the caller has already computed, so the digest must match the
            // length of the hash in the parameters, for example 32 bytes for SHA-256.
            if (tbs.size() != static_cast<size_t>(EVP_MD_get_size(m_pssMd)))
                return CKR_DATA_LEN_RANGE;
            break;
        case SigKind::Ecdsa:
        case SigKind::Dsa:
            // Raw ECDSA and DSA take a digest from the caller, and any length from 1 to 1024 bytes
            // is accepted.
            if (tbs.empty() || tbs.size() > 1024)
                return CKR_DATA_LEN_RANGE;
            break;
        }
        return CKR_OK;
    }

    // Configure sets padding and digest on the new context. For RsaPkcs with a hash, setting the
    // signature digest makes OpenSSL wrap the digest in a DigestInfo. Without a hash, the caller's
    // bytes are padded as they are. ECDSA and DSA need no settings.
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
                EVP_PKEY_CTX_set_signature_md(ctx, m_pssMd) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, m_mgfMd) != 1 ||
                EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, m_saltLen) != 1)
                return CKR_MECHANISM_PARAM_INVALID;
            break;
        default: break;
        }
        return CKR_OK;
    }

    // Worked widths: P-256 gives (256 + 7) / 8 = 32, so r||s is 64 bytes, and P-521 gives 66. A
    // DSA key with a 256-bit q gives 32. If q cannot be read the result is 0.
    size_t PartLen() const
    {
        // r and s are numbers modulo the group order: of an EC key its
        // size in bits, of a DSA key the subprime q.
        if (m_kind == SigKind::Ecdsa)
            return (static_cast<size_t>(EVP_PKEY_get_bits(m_key.get())) + 7) / 8;
        BnPtr q = BnParam(m_key.get(), OSSL_PKEY_PARAM_FFC_Q);
        return q ? static_cast<size_t>(BN_num_bytes(q.get())) : 0;
    }

    // The ECDSA_SIG parser also reads DSA signatures, because both are a SEQUENCE of two INTEGERs.
    // BnPad pads each number on the left to PartLen, so an r of 31 bytes takes up 32 bytes on a
    // P-256 key.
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

    // The raw form must be exactly twice PartLen. For P-256 the first 32 bytes are r and the last
    // 32 are s. ECDSA_SIG_set0 takes ownership of both BIGNUMs, so freeing s also frees them.
    uint32_t RawToDer(const Bytes& raw, Bytes& der)
    {
        size_t n = PartLen();
        if (raw.size() != 2 * n)
            return CKR_SIGNATURE_LEN_RANGE;
        ECDSA_SIG* s = ECDSA_SIG_new();
        ECDSA_SIG_set0(s, BN_bin2bn(raw.data(), static_cast<int>(n), nullptr),
                       BN_bin2bn(raw.data() + n, static_cast<int>(n), nullptr));
        der = EcdsaSigDer(s);
        ECDSA_SIG_free(s);
        return CKR_OK;
    }

    PkeyPtr m_key;
    SigKind m_kind;
    // m_hash is owned by this object and freed in the destructor. A null value means single-part
    // mode.
    EVP_MD_CTX* m_hash = nullptr;
    const EVP_MD* m_hashMd = nullptr;
    const EVP_MD* m_pssMd;
    const EVP_MD* m_mgfMd;
    // The PSS salt length in bytes, passed unchanged to OpenSSL.
    int m_saltLen;
    // Raw input gathered by Update for single-part mechanisms.
    Bytes m_data;
};

// MacSign computes HMAC or CMAC through EVP_MAC. Update feeds the context, and Sign finalizes a
// duplicate so the original can still be cloned or finished again. Verify recomputes the MAC and
// compares it with the one given.
class MacSign : public SignOp {
public:
    MacSign() = default;
    ~MacSign() override { EVP_MAC_CTX_free(m_ctx); }
    // Init fetches the algorithm by name and creates a context, then drops the fetched handle
    // because the context holds its own reference. One string parameter names the digest or the
    // cipher. An outLen of 0 means the full MAC length.
    bool Init(const char* mac, const char* paramName, const char* paramValue, const Bytes& key, size_t outLen)
    {
        EVP_MAC* m = EVP_MAC_fetch(nullptr, mac, nullptr);
        if (!m)
            return false;
        m_ctx = EVP_MAC_CTX_new(m);
        EVP_MAC_free(m);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(paramName, const_cast<char*>(paramValue), 0),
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
        // The buffer is large enough for the longest digest and for a 16-byte CMAC block.
        Bytes out(EVP_MAX_MD_SIZE + 16);
        size_t len = 0;
        int ok = EVP_MAC_final(copy, out.data(), &len, out.size());
        EVP_MAC_CTX_free(copy);
        if (ok != 1)
            return CKR_FUNCTION_FAILED;
        // Output is truncated only when m_outLen is set and shorter than the MAC. A SHA-256 HMAC
        // with length 16 gives 16 bytes, and a length of 40 still gives all 32.
        out.resize(std::min(len, m_outLen ? m_outLen : len));
        sig = out;
        return CKR_OK;
    }
    uint32_t Verify(const Bytes& sig) override
    {
        Bytes mine;
        uint32_t rv = Sign(mine);
        if (rv != CKR_OK)
            return rv;
        if (sig.size() != mine.size())
            return CKR_SIGNATURE_LEN_RANGE;
        // CRYPTO_memcmp takes the same time however many leading bytes match.
        return CRYPTO_memcmp(sig.data(), mine.data(), mine.size()) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
    }

private:
    EVP_MAC_CTX* m_ctx = nullptr;
    size_t m_outLen = 0;
};

// CK_RSA_PKCS_PSS_PARAMS: hashAlg, mgf, sLen (CK_ULONG each, 8 or 4 bytes).
bool PssParams(const Bytes& p, uint32_t& hashAlg, uint32_t& mgf, uint32_t& sLen)
{
    // The three CK_ULONG fields split the parameter block evenly. A 24-byte block gives 8-byte
    // little-endian words, and a 12-byte block gives 4-byte words.
    if (p.size() != 24 && p.size() != 12)
        return false;
    size_t w = p.size() / 3;
    hashAlg = static_cast<uint32_t>(ReadLEWord(p.data(), w));
    mgf = static_cast<uint32_t>(ReadLEWord(p.data() + w, w));
    sLen = static_cast<uint32_t>(ReadLEWord(p.data() + 2 * w, w));
    return true;
}

}  // namespace

// MakeSignOp handles MAC mechanisms on secret keys first. It then maps each asymmetric mechanism
// to a kind, an optional hash and the key type it needs, and finally builds the OpenSSL key.
uint32_t MakeSignOp(const MechInput& m, const Object& key, Signature side, std::unique_ptr<SignOp>& op)
{
    uint32_t kt = KeyTypeOf(key);
    uint32_t cls = ClassOf(key);
    // HMAC and CMAC on secret keys.
    const char* hmacDigest = nullptr;
    size_t macLen = 0;
    switch (m.type) {
    // These are OpenSSL digest names for the HMAC parameter.
    case CKM_MD5_HMAC: hmacDigest = "MD5"; break;
    case CKM_SHA_1_HMAC: hmacDigest = "SHA1"; break;
    case CKM_SHA224_HMAC: hmacDigest = "SHA224"; break;
    case CKM_SHA256_HMAC: hmacDigest = "SHA256"; break;
    case CKM_SHA384_HMAC: hmacDigest = "SHA384"; break;
    case CKM_SHA512_HMAC: hmacDigest = "SHA512"; break;
    case CKM_MD5_HMAC_GENERAL:
        hmacDigest = "MD5";
        // Here macLen = 1 only marks the general variant. The real length is read from the
        // mechanism parameter below.
        macLen = 1;
        break;
    case CKM_SHA_1_HMAC_GENERAL:
        hmacDigest = "SHA1";
        macLen = 1;
        break;
    case CKM_SHA224_HMAC_GENERAL:
        hmacDigest = "SHA224";
        macLen = 1;
        break;
    case CKM_SHA256_HMAC_GENERAL:
        hmacDigest = "SHA256";
        macLen = 1;
        break;
    case CKM_SHA384_HMAC_GENERAL:
        hmacDigest = "SHA384";
        macLen = 1;
        break;
    case CKM_SHA512_HMAC_GENERAL:
        hmacDigest = "SHA512";
        macLen = 1;
        break;
    default: break;
    }
    if (hmacDigest || m.type == CKM_AES_CMAC) {
        if (cls != CKO_SECRET_KEY)
            return CKR_KEY_TYPE_INCONSISTENT;
        Bytes value = key.GetOr(CKA_VALUE);
        if (macLen) {
            // The parameter is a single CK_ULONG of 8 or 4 bytes. For example, a 4-byte value of
            // 16 asks for a 16-byte MAC. The limit of 64 is the SHA-512 output length.
            if (m.param.size() != 8 && m.param.size() != 4)
                return CKR_MECHANISM_PARAM_INVALID;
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
            // The AES key length picks the CMAC cipher, so a 16-byte key uses AES-128. Any other
            // length is refused.
            const char* cipher = value.size() == 16   ? "AES-128-CBC"
                                 : value.size() == 24 ? "AES-192-CBC"
                                 : value.size() == 32 ? "AES-256-CBC"
                                                      : nullptr;
            if (!cipher)
                return CKR_KEY_SIZE_RANGE;
            // A length of 0 keeps the full 16-byte CMAC.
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
    case CKM_RSA_PKCS:
        kind = SigKind::RsaPkcs;
        wantKt = CKK_RSA;
        break;
    case CKM_RSA_X_509:
        kind = SigKind::RsaX509;
        wantKt = CKK_RSA;
        break;
    case CKM_MD5_RSA_PKCS:
        kind = SigKind::RsaPkcs;
        hash = EVP_md5();
        wantKt = CKK_RSA;
        break;
    case CKM_SHA1_RSA_PKCS:
        kind = SigKind::RsaPkcs;
        hash = EVP_sha1();
        wantKt = CKK_RSA;
        break;
    case CKM_SHA224_RSA_PKCS:
        kind = SigKind::RsaPkcs;
        hash = EVP_sha224();
        wantKt = CKK_RSA;
        break;
    case CKM_SHA256_RSA_PKCS:
        kind = SigKind::RsaPkcs;
        hash = EVP_sha256();
        wantKt = CKK_RSA;
        break;
    case CKM_SHA384_RSA_PKCS:
        kind = SigKind::RsaPkcs;
        hash = EVP_sha384();
        wantKt = CKK_RSA;
        break;
    case CKM_SHA512_RSA_PKCS:
        kind = SigKind::RsaPkcs;
        hash = EVP_sha512();
        wantKt = CKK_RSA;
        break;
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
        // HashFor and MgfHash translate the parameter codes. A null result means the code is not
        // supported.
        pssMd = HashFor(hashAlg);
        mgfMd = MgfHash(mgf);
        if (!pssMd || !mgfMd || sLen > 1024)
            return CKR_MECHANISM_PARAM_INVALID;
        saltLen = static_cast<int>(sLen);
        const EVP_MD* mechHash = m.type == CKM_SHA1_RSA_PKCS_PSS     ? EVP_sha1()
                                 : m.type == CKM_SHA224_RSA_PKCS_PSS ? EVP_sha224()
                                 : m.type == CKM_SHA256_RSA_PKCS_PSS ? EVP_sha256()
                                 : m.type == CKM_SHA384_RSA_PKCS_PSS ? EVP_sha384()
                                 : m.type == CKM_SHA512_RSA_PKCS_PSS ? EVP_sha512()
                                                                     : nullptr;
        // A combined mechanism must name its own hash in the parameters, so SHA256_RSA_PKCS_PSS
        // with a SHA-1 hashAlg is refused. Plain RSA_PKCS_PSS leaves hash null and works
        // single-part on a precomputed digest.
        if (mechHash && mechHash != pssMd)
            return CKR_MECHANISM_PARAM_INVALID;
        hash = mechHash;
        break;
    }
    case CKM_ECDSA:
        kind = SigKind::Ecdsa;
        wantKt = CKK_EC;
        break;
    case CKM_ECDSA_SHA1:
        kind = SigKind::Ecdsa;
        hash = EVP_sha1();
        wantKt = CKK_EC;
        break;
    case CKM_ECDSA_SHA224:
        kind = SigKind::Ecdsa;
        hash = EVP_sha224();
        wantKt = CKK_EC;
        break;
    case CKM_ECDSA_SHA256:
        kind = SigKind::Ecdsa;
        hash = EVP_sha256();
        wantKt = CKK_EC;
        break;
    case CKM_ECDSA_SHA384:
        kind = SigKind::Ecdsa;
        hash = EVP_sha384();
        wantKt = CKK_EC;
        break;
    case CKM_ECDSA_SHA512:
        kind = SigKind::Ecdsa;
        hash = EVP_sha512();
        wantKt = CKK_EC;
        break;
    case CKM_DSA:
        kind = SigKind::Dsa;
        wantKt = CKK_DSA;
        break;
    case CKM_DSA_SHA1:
        kind = SigKind::Dsa;
        hash = EVP_sha1();
        wantKt = CKK_DSA;
        break;
    case CKM_DSA_SHA224:
        kind = SigKind::Dsa;
        hash = EVP_sha224();
        wantKt = CKK_DSA;
        break;
    case CKM_DSA_SHA256:
        kind = SigKind::Dsa;
        hash = EVP_sha256();
        wantKt = CKK_DSA;
        break;
    case CKM_DSA_SHA384:
        kind = SigKind::Dsa;
        hash = EVP_sha384();
        wantKt = CKK_DSA;
        break;
    case CKM_DSA_SHA512:
        kind = SigKind::Dsa;
        hash = EVP_sha512();
        wantKt = CKK_DSA;
        break;
    default: return CKR_MECHANISM_INVALID;
    }
    if (kt != wantKt)
        return CKR_KEY_TYPE_INCONSISTENT;
    PkeyPtr pkey;
    // The flag is true only on the signing side, so verifying builds the key with the flag false.
    uint32_t rv = BuildKey(key, side == Signature::Sign, pkey);
    if (rv != CKR_OK)
        return rv;
    // A null hash makes the operation single-part, and only a non-null hash allows Update calls to
    // be digested.
    op = std::make_unique<PkeySign>(pkey, kind, hash, pssMd, mgfMd, saltLen);
    return CKR_OK;
}

}  // namespace emu
