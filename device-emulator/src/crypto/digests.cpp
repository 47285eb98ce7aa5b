// Digests: the hash of each mechanism and MGF1 choice, and C_Digest's operation.
#include "internal.h"

namespace emu {

namespace detail {

// Maps a digest mechanism to its OpenSSL digest. Any other mechanism gives nullptr, which
// MakeDigestOp reports as CKR_MECHANISM_INVALID.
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

// Maps a CKG_MGF1 generator to the digest MGF1 runs on, or nullptr for an unknown generator.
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

}  // namespace detail

namespace {

// Wraps one EVP_MD_CTX, which it owns for its whole life and frees in the destructor.
class MdDigest : public DigestOp {
public:
    explicit MdDigest(const EVP_MD* md)
    {
        m_ctx = EVP_MD_CTX_new();
        if (md)
            EVP_DigestInit_ex(m_ctx, md, nullptr);
    }
    ~MdDigest() override { EVP_MD_CTX_free(m_ctx); }
    std::unique_ptr<DigestOp> Clone() const override
    {
        // Built with a null digest so nothing is initialised, then the whole state, including
        // buffered input, is copied in. The clone and the original continue independently.
        auto c = std::make_unique<MdDigest>(nullptr);
        EVP_MD_CTX_copy_ex(c->m_ctx, m_ctx);
        return c;
    }
    uint32_t Update(const Bytes& in) override
    {
        return EVP_DigestUpdate(m_ctx, in.data(), in.size()) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    uint32_t Final(Bytes& out) override
    {
        // Sized for the largest digest, then shrunk to the real length, for example 20 bytes for
        // SHA-1.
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

}  // namespace

uint32_t MakeDigestOp(uint32_t mechanism, std::unique_ptr<DigestOp>& op)
{
    const EVP_MD* md = detail::HashFor(mechanism);
    if (!md)
        return CKR_MECHANISM_INVALID;
    op = std::make_unique<MdDigest>(md);
    return CKR_OK;
}

}  // namespace emu
