// Encryption: AES and DES through EVP ciphers, RSA (PKCS#1 v1.5, raw, OAEP)
// through EVP_PKEY contexts, key wrapping, secret key lengths, and the
// AES-256-GCM sealing of backups.
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "internal.h"

namespace emu {

using namespace detail;

namespace {

// Streaming symmetric operation over one owned EVP cipher context. Init must succeed before Update
// or Final is called, and the destructor frees the context.
class CipherCrypt : public CryptOp {
public:
    CipherCrypt(bool encrypt, bool pad) : m_encrypt(encrypt), m_pad(pad) { m_ctx = EVP_CIPHER_CTX_new(); }
    ~CipherCrypt() override { EVP_CIPHER_CTX_free(m_ctx); }
    // Initialises in two steps. The first call fixes the cipher and direction without a key, so
    // the cipher's expected key length can be compared with the key. Only then are padding, key
    // and IV installed. An empty IV passes null, which ECB needs. Example: a 24-byte key with an
    // AES-192 cipher passes, while a 16-byte key with it returns false.
    bool Init(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv)
    {
        if (!cipher || EVP_CipherInit_ex(m_ctx, cipher, nullptr, nullptr, nullptr, m_encrypt ? 1 : 0) != 1)
            return false;
        if (static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(m_ctx)) != key.size())
            return false;
        // Padding is on only for the _PAD mechanisms. Without it, Final refuses a trailing partial
        // block.
        EVP_CIPHER_CTX_set_padding(m_ctx, m_pad ? 1 : 0);
        return EVP_CipherInit_ex(m_ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                 m_encrypt ? 1 : 0) == 1;
    }
    // The copy gets a duplicate of the cipher state, so it continues from the same buffered point
    // independently of this object.
    std::unique_ptr<CryptOp> Clone() const override
    {
        auto c = std::make_unique<CipherCrypt>(m_encrypt, m_pad);
        EVP_CIPHER_CTX_copy(c->m_ctx, m_ctx);
        c->m_pending = m_pending;
        return c;
    }
    uint32_t Update(const Bytes& in, Bytes& out) override
    {
        // EVP_CipherUpdate can emit up to the input length plus one block less one byte, and the
        // blocks here are at most 16 bytes, so 32 spare bytes always suffice. Example: 20 bytes
        // into AES-CBC with nothing buffered emits 16 and holds 4.
        out.resize(in.size() + 32);
        int n = 0;
        if (EVP_CipherUpdate(m_ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
            return CKR_FUNCTION_FAILED;
        out.resize(n);
        // Adds the bytes taken in but not emitted, e.g. 20 in and 16 out adds 4; when a held block
        // is released, n exceeds the input and the count drops.
        m_pending = (m_pending + in.size() - static_cast<size_t>(n));
        return CKR_OK;
    }
    uint32_t Final(Bytes& out) override
    {
        // Final emits at most one block, which 64 bytes covers.
        out.resize(64);
        int n = 0;
        // Encryption fails here when padding is off and a partial block remains, so it is reported
        // as a length error. On decryption with padding, any failure, such as bad padding bytes,
        // is invalid data; without padding, the failure is a leftover partial block, a length
        // error. The error queue is cleared so later OpenSSL calls see no stale errors.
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
    // Running count of input bytes the cipher has taken but not yet output, carried across Clone.
    size_t m_pending = 0;
};

// Padding mode of an RSA operation: PKCS#1 v1.5, raw (CKM_RSA_X_509), or OAEP.
enum class RsaPad { Pkcs, X509, Oaep };

// Buffers all input in Update and performs the single RSA operation in Final, with a fresh
// EVP_PKEY_CTX for each call.
class RsaCrypt : public CryptOp {
public:
    RsaCrypt(PkeyPtr key, bool encrypt, RsaPad pad, const EVP_MD* md, const EVP_MD* mgf, Bytes label)
        : m_key(std::move(key)), m_encrypt(encrypt), m_pad(pad), m_md(md), m_mgf(mgf), m_label(std::move(label))
    {
    }
    // The copy gets the buffered data and shares the key through the shared PkeyPtr.
    std::unique_ptr<CryptOp> Clone() const override { return std::make_unique<RsaCrypt>(*this); }
    uint32_t Update(const Bytes& in, Bytes& out) override
    {
        m_data.insert(m_data.end(), in.begin(), in.end());
        out.clear();
        // Input is appended even past the 8192-byte cap, but every Update beyond it reports
        // CKR_DATA_LEN_RANGE.
        return m_data.size() > 8192 ? CKR_DATA_LEN_RANGE : CKR_OK;
    }
    uint32_t Final(Bytes& out) override
    {
        // k is the key's EVP_PKEY_get_size, the modulus length in bytes for RSA.
        size_t k = RsaBytes(m_key.get());
        Bytes in = m_data;
        if (m_encrypt) {
            // Largest plaintext per mode. For a 2048-bit key (k = 256): PKCS#1 allows 245 bytes,
            // raw allows 256, OAEP with SHA-1 allows 256-2-40 = 214, and OAEP with SHA-256 allows
            // 190.
            size_t max = m_pad == RsaPad::Pkcs   ? k - 11
                         : m_pad == RsaPad::X509 ? k
                                                 : k - 2 - 2 * static_cast<size_t>(EVP_MD_get_size(m_md));
            if (in.size() > max)
                return CKR_DATA_LEN_RANGE;
            // RSA_NO_PADDING needs input of exactly k bytes, so shorter raw input is left-padded
            // with zeros, e.g. 100 bytes on a 256-byte key gets 156 zero bytes in front.
            if (m_pad == RsaPad::X509)
                in.insert(in.begin(), k - in.size(), 0);
        } else if (in.size() != k) {
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        }
        PctxPtr ctx(EVP_PKEY_CTX_new(m_key.get(), nullptr));
        if (!ctx)
            return CKR_FUNCTION_FAILED;
        if ((m_encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
            return CKR_FUNCTION_FAILED;
        int pad = m_pad == RsaPad::Pkcs   ? RSA_PKCS1_PADDING
                  : m_pad == RsaPad::X509 ? RSA_NO_PADDING
                                          : RSA_PKCS1_OAEP_PADDING;
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pad) != 1)
            return CKR_FUNCTION_FAILED;
        if (m_pad == RsaPad::Oaep) {
            // Both the OAEP label hash and the MGF1 hash come from OaepParams.
            if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), m_md) != 1 ||
                EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), m_mgf) != 1)
                return CKR_MECHANISM_PARAM_INVALID;
            if (!m_label.empty()) {
                // set0 takes ownership of the buffer on success, so an OpenSSL-allocated copy is
                // handed over and freed here only when the call fails. An empty label sets
                // nothing.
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
        // The k + 16 byte buffer leaves room for the result, and len comes back as the actual
        // output length.
        size_t len = k + 16;
        out.resize(len);
        int ok = m_encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                           : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size());
        // Failure is a data error: raw input not below the modulus on encryption, or bad padding
        // on decryption.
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
    // Hash used for OAEP, and m_mgf the MGF1 hash; neither matters for the other paddings.
    const EVP_MD* m_md;
    const EVP_MD* m_mgf;
    Bytes m_label;
    Bytes m_data;
};

// Picks the EVP cipher from mechanism and key byte length. CBC and CBC_PAD share a cipher because
// CipherCrypt controls the padding. Returns null for other mechanisms or lengths other than 16, 24
// or 32, which MakeCryptOp reports as CKR_KEY_SIZE_RANGE.
const EVP_CIPHER* AesCipher(uint32_t mech, size_t keyLen)
{
    int bits = static_cast<int>(keyLen * 8);
    switch (mech) {
    case CKM_AES_ECB:
        return bits == 128   ? EVP_aes_128_ecb()
               : bits == 192 ? EVP_aes_192_ecb()
               : bits == 256 ? EVP_aes_256_ecb()
                             : nullptr;
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
        return bits == 128   ? EVP_aes_128_cbc()
               : bits == 192 ? EVP_aes_192_cbc()
               : bits == 256 ? EVP_aes_256_cbc()
                             : nullptr;
    case CKM_AES_CTR:
        return bits == 128   ? EVP_aes_128_ctr()
               : bits == 192 ? EVP_aes_192_ctr()
               : bits == 256 ? EVP_aes_256_ctr()
                             : nullptr;
    default: return nullptr;
    }
}

// Key length alone chooses single, two-key or three-key DES, and any non-CBC mechanism gets ECB.
// Example: 16 bytes with CKM_DES3_CBC gives des_ede_cbc.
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
    // Without any parameter, OAEP defaults to SHA-1 with MGF1-SHA1.
    uint32_t hashAlg = CKM_SHA_1, mgfId = CKG_MGF1_SHA1;
    label.clear();
    if (m.hasOaep) {
        hashAlg = m.hashAlg;
        mgfId = m.mgf;
        // The structured form carries a label only when its source is CKZ_DATA_SPECIFIED.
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
    // Unknown hashes or MGFs are rejected, and so is MD5 as the OAEP hash.
    if (!md || !mgf || md == EVP_md5())
        return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

// AES key wrap, or its padded variant, with the cipher width chosen by the KEK length (16, 24 or
// 32 bytes). Any other length gives CKR_WRAPPING_KEY_SIZE_RANGE.
uint32_t KeyWrapCipher(bool wrap, bool pad, const Bytes& kek, const Bytes& in, Bytes& out)
{
    const EVP_CIPHER* c = nullptr;
    if (kek.size() == 16)
        c = pad ? EVP_aes_128_wrap_pad() : EVP_aes_128_wrap();
    if (kek.size() == 24)
        c = pad ? EVP_aes_192_wrap_pad() : EVP_aes_192_wrap();
    if (kek.size() == 32)
        c = pad ? EVP_aes_256_wrap_pad() : EVP_aes_256_wrap();
    if (!c)
        return CKR_WRAPPING_KEY_SIZE_RANGE;
    // Unpadded wrap needs whole 8-byte blocks: at least two to wrap, and at least three to unwrap,
    // counting the integrity block. Example: wrapping a 20-byte key without padding gives
    // CKR_KEY_SIZE_RANGE.
    if (!pad && (in.size() % 8 != 0 || in.size() < (wrap ? 16u : 24u)))
        return wrap ? CKR_KEY_SIZE_RANGE : CKR_WRAPPED_KEY_LEN_RANGE;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // EVP refuses wrap-mode ciphers unless this flag is set on the context.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Wrapping adds 8 bytes, and padded wrapping adds at most 7 more, so 16 spare bytes suffice.
    out.resize(in.size() + 16);
    int n = 0, m = 0;
    bool ok = EVP_CipherInit_ex(ctx, c, nullptr, kek.data(), nullptr, wrap ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        // A failed unwrap means the integrity check did not pass, reported as an invalid wrapped
        // key.
        return wrap ? CKR_FUNCTION_FAILED : CKR_WRAPPED_KEY_INVALID;
    }
    out.resize(n + m);
    return CKR_OK;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

// Selects the operation by mechanism, checks the key's class and type, then builds and initialises
// it; op is set only when CKR_OK is returned.
uint32_t MakeCryptOp(const MechInput& m, const Object& key, Cipher cipher, std::unique_ptr<CryptOp>& op)
{
    const bool encrypt = cipher == Cipher::Encrypt;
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
        // wantPrivate is !encrypt, so decryption refuses a public key, while encryption takes
        // either class.
        uint32_t rv = BuildKey(key, !encrypt, pkey);
        if (rv != CKR_OK)
            return rv;
        // These defaults apply to PKCS#1 and raw RSA, where the hashes go unused.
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
        // A CKA_VALUE that is not 16, 24 or 32 bytes long gives no cipher and so
        // CKR_KEY_SIZE_RANGE.
        const EVP_CIPHER* cipher = AesCipher(m.type, value.size());
        if (!cipher)
            return CKR_KEY_SIZE_RANGE;
        Bytes iv;
        if (m.type == CKM_AES_CBC || m.type == CKM_AES_CBC_PAD) {
            // For CBC the whole 16-byte parameter is the IV.
            if (m.param.size() != 16)
                return CKR_MECHANISM_PARAM_INVALID;
            iv = m.param;
        } else if (m.type == CKM_AES_CTR) {
            // CK_AES_CTR_PARAMS: ulCounterBits (CK_ULONG), cb[16].
            if (m.param.size() != 24 && m.param.size() != 20 && m.param.size() != 16)
                return CKR_MECHANISM_PARAM_INVALID;
            // The counter block is always the last 16 bytes, skipping an 8- or 4-byte
            // ulCounterBits word; a bare 16-byte parameter is the block itself. ulCounterBits is
            // not read.
            iv.assign(m.param.end() - 16, m.param.end());
        }
        auto c = std::make_unique<CipherCrypt>(encrypt, m.type == CKM_AES_CBC_PAD);
        // Init failing here, e.g. on an OpenSSL error, is reported as CKR_FUNCTION_FAILED.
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
        bool single = m.type == CKM_DES_ECB || m.type == CKM_DES_CBC || m.type == CKM_DES_CBC_PAD;
        // Single-DES mechanisms need a CKK_DES key, and DES3 mechanisms need CKK_DES2 or CKK_DES3.
        if (single != (kt == CKK_DES))
            return CKR_KEY_TYPE_INCONSISTENT;
        Bytes value = key.GetOr(CKA_VALUE);
        const EVP_CIPHER* cipher = DesCipher(m.type, value.size());
        if (!cipher)
            return CKR_KEY_SIZE_RANGE;
        Bytes iv;
        bool cbc =
            m.type == CKM_DES_CBC || m.type == CKM_DES_CBC_PAD || m.type == CKM_DES3_CBC || m.type == CKM_DES3_CBC_PAD;
        if (cbc) {
            // The DES CBC IV is the whole 8-byte parameter.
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
    default: return CKR_MECHANISM_INVALID;
    }
}

// AES key wrap goes through KeyWrapCipher. Any other mechanism encrypts the key bytes in one
// Update/Final pass, with key-type errors renamed to wrapping-key errors.
uint32_t WrapBytes(const MechInput& m, const Object& wrappingKey, const Bytes& plain, Bytes& wrapped)
{
    if (m.type == CKM_AES_KEY_WRAP || m.type == CKM_AES_KEY_WRAP_PAD) {
        if (ClassOf(wrappingKey) != CKO_SECRET_KEY || KeyTypeOf(wrappingKey) != CKK_AES)
            return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
        return KeyWrapCipher(true, m.type == CKM_AES_KEY_WRAP_PAD, wrappingKey.GetOr(CKA_VALUE), plain, wrapped);
    }
    std::unique_ptr<CryptOp> op;
    uint32_t rv = MakeCryptOp(m, wrappingKey, Cipher::Encrypt, op);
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

// Mirror of WrapBytes for decryption, renaming ciphertext errors to wrapped-key errors.
uint32_t UnwrapBytes(const MechInput& m, const Object& key, const Bytes& wrapped, Bytes& plain)
{
    if (m.type == CKM_AES_KEY_WRAP || m.type == CKM_AES_KEY_WRAP_PAD) {
        if (ClassOf(key) != CKO_SECRET_KEY || KeyTypeOf(key) != CKK_AES)
            return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
        return KeyWrapCipher(false, m.type == CKM_AES_KEY_WRAP_PAD, key.GetOr(CKA_VALUE), wrapped, plain);
    }
    std::unique_ptr<CryptOp> op;
    uint32_t rv = MakeCryptOp(m, key, Cipher::Decrypt, op);
    if (rv == CKR_KEY_TYPE_INCONSISTENT)
        return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    if (rv != CKR_OK)
        return rv;
    Bytes a, b;
    if ((rv = op->Update(wrapped, a)) != CKR_OK || (rv = op->Final(b)) != CKR_OK) {
        if (rv == CKR_ENCRYPTED_DATA_INVALID)
            return CKR_WRAPPED_KEY_INVALID;
        if (rv == CKR_ENCRYPTED_DATA_LEN_RANGE)
            return CKR_WRAPPED_KEY_LEN_RANGE;
        return rv;
    }
    a.insert(a.end(), b.begin(), b.end());
    plain = a;
    return CKR_OK;
}

// Lengths are in bytes. Generic and HMAC secrets may be 1 to 512 bytes, and any other key type is
// a template inconsistency.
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
    case CKK_MD5_HMAC: return len >= 1 && len <= 512 ? CKR_OK : CKR_KEY_SIZE_RANGE;
    default: return CKR_TEMPLATE_INCONSISTENT;
    }
}

// Sets each byte to odd parity through its low bit. Examples: 0x00 becomes 0x01, and 0x03 becomes
// 0x02, since its upper seven bits already hold one set bit.
void FixDesParity(Bytes& key)
{
    for (auto& b : key) {
        int ones = __builtin_popcount(b & 0xFE);
        b = static_cast<uint8_t>((b & 0xFE) | ((ones % 2 == 0) ? 1 : 0));
    }
}
// Output is the ciphertext followed by the tag, and sealed is assigned only on success. The key
// must be 32 bytes and the nonce kGcmNonceSize bytes, or CKR_ARGUMENTS_BAD is returned.
uint32_t AesGcmSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain, Bytes& sealed)
{
    if (key.size() != 32 || nonce.size() != kGcmNonceSize)
        return CKR_ARGUMENTS_BAD;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    Bytes out(plain.size() + kGcmTagSize);
    // The nonce length is set before key and nonce are installed. AAD goes in with a null output
    // before the plaintext. The tag is written right after plain.size() bytes, because GCM
    // ciphertext is as long as the plaintext and Final adds none.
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

bool AesGcmOpen(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& sealed, Bytes& plain)
{
    // Input shorter than a tag cannot hold one and is refused.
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
        // Decryption output is wiped when the tag does not verify, and plain is left untouched.
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    // The length is the Update bytes plus Final's, and Final adds none for GCM.
    out.resize(static_cast<size_t>(len + last));
    plain = std::move(out);
    return true;
}

}  // namespace emu
