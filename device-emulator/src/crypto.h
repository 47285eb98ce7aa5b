// Cryptography of the emulated device, on OpenSSL 3. Keys live as PKCS#11
// attributes in Objects; every operation builds its OpenSSL key from them.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "storage.h"
#include "util.h"

namespace emu {

// A mechanism as it arrived: type, raw parameter bytes and the structured
// OAEP / ECDH parameters of the full mechanism form.
struct MechInput {
    uint32_t type = 0;
    Bytes param;
    bool hasOaep = false;
    uint32_t hashAlg = CKM_SHA_1, mgf = CKG_MGF1_SHA1, source = 0;
    Bytes sourceData;
    bool hasEcdh = false;
    uint32_t kdf = CKD_NULL;
    Bytes sharedData, publicData;
};

// Which way an encryption operation goes, and which side of a signature an
// operation is on: what an operation's key must be and what it does with it.
enum class Cipher { Encrypt, Decrypt };
enum class Signature { Sign, Verify };

// Multi-part encryption or decryption. Update and Final write all their output.
class CryptOp {
public:
    virtual ~CryptOp() = default;
    virtual std::unique_ptr<CryptOp> Clone() const = 0;
    virtual uint32_t Update(const Bytes& in, Bytes& out) = 0;
    virtual uint32_t Final(Bytes& out) = 0;
};

class SignOp {
public:
    virtual ~SignOp() = default;
    virtual std::unique_ptr<SignOp> Clone() const = 0;
    virtual uint32_t Update(const Bytes& in) = 0;
    virtual uint32_t Sign(Bytes& signature) = 0;
    virtual uint32_t Verify(const Bytes& signature) = 0;
    virtual bool MultiPart() const { return true; }
};

class DigestOp {
public:
    virtual ~DigestOp() = default;
    virtual std::unique_ptr<DigestOp> Clone() const = 0;
    virtual uint32_t Update(const Bytes& in) = 0;
    virtual uint32_t Final(Bytes& out) = 0;
};

void CryptoInit();  // loads the default and legacy providers

// Operation factories: CKR_OK and an operation, or the failure.
uint32_t MakeCryptOp(const MechInput& m, const Object& key, Cipher cipher, std::unique_ptr<CryptOp>& op);
uint32_t MakeSignOp(const MechInput& m, const Object& key, Signature side, std::unique_ptr<SignOp>& op);
uint32_t MakeDigestOp(uint32_t mechanism, std::unique_ptr<DigestOp>& op);

// Key material. The objects receive the generated attributes only.
uint32_t GenerateRsa(uint32_t bits, const Bytes& exponent, Object& pub, Object& priv);
uint32_t GenerateEc(const Bytes& ecParams, Object& pub, Object& priv);
uint32_t GenerateDsa(const Bytes& p, const Bytes& q, const Bytes& g, Object& pub, Object& priv);
uint32_t GenerateDh(const Bytes& p, const Bytes& g, uint32_t valueBits, Object& pub, Object& priv);
uint32_t GenerateDsaParameters(uint32_t bits, Object& params);
uint32_t GenerateDhParameters(uint32_t bits, Object& params);
uint32_t RandomBytes(size_t n, Bytes& out);

// Fills in what an imported key object lacks and checks it (RSA private key
// without CRT parts, EC keys on supported curves, public-key info).
uint32_t CompleteImportedKey(Object& key);
// Curves: the DER OID of CKA_EC_PARAMS names a supported curve.
bool SupportedCurve(const Bytes& ecParams, int* nid = nullptr);
Bytes CurveParams(int nid);  // DER OID

uint32_t PrivateKeyToPkcs8(const Object& key, Bytes& der);
uint32_t PrivateKeyFromPkcs8(const Bytes& der, Object& key);  // sets class, key type, material

// ECDH1 with the mechanism's KDF; keyLen 0 keeps the whole shared secret (CKD_NULL).
uint32_t EcdhDerive(const Object& priv, const MechInput& m, size_t keyLen, Bytes& secret);
uint32_t DhDerive(const Object& priv, const Bytes& otherPublic, Bytes& secret);

// Wrap / unwrap raw key bytes with a key-wrap, symmetric or RSA mechanism.
uint32_t WrapBytes(const MechInput& m, const Object& wrappingKey, const Bytes& plain, Bytes& wrapped);
uint32_t UnwrapBytes(const MechInput& m, const Object& unwrappingKey, const Bytes& wrapped, Bytes& plain);

// Secret key types and their lengths.
uint32_t CheckSecretLength(uint32_t keyType, size_t len);
void FixDesParity(Bytes& key);

// BIP32 on secp256k1.
uint32_t Bip32Derive(const Bytes& masterKey, const Bytes& path, Bytes& childKey);
uint32_t Secp256k1Public(const Bytes& priv, bool compressed, Bytes& pub);
uint32_t Secp256k1SignDer(const Bytes& priv, const Bytes& hash, Bytes& der);

// Sealing of the backup image and of the backup domain's secret on its way
// to a joining device. AES-256-GCM: `sealed` is the ciphertext followed by
// the 16-byte tag; `aad` is authenticated, not encrypted. Open fails (false)
// on any change to the key, nonce, aad, ciphertext or tag.
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;
uint32_t AesGcmSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain, Bytes& sealed);
bool AesGcmOpen(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& sealed, Bytes& plain);
// HKDF-SHA256 (RFC 5869): n bytes from the secret, the salt and the info text.
uint32_t HkdfSha256(const Bytes& secret, const Bytes& salt, const Bytes& info, size_t n, Bytes& out);
// X25519 (RFC 7748): a fresh key pair (32-byte private and public values) and
// the shared value with a peer's public value.
uint32_t X25519KeyPair(Bytes& priv, Bytes& pub);
uint32_t X25519Shared(const Bytes& priv, const Bytes& peerPub, Bytes& shared);

}  // namespace emu
