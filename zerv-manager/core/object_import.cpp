// Objects brought onto the device from outside: a certificate from a PEM or
// DER file, an RSA private key (and its public half) from a key file, and the
// secret of a one-time-code account.

#include "crypto_utils.h"

#include "codec.h"
#include "provider_loader.h"
#include "file_reader.h"

#include <mbedtls/asn1.h>
#include <mbedtls/bignum.h>
#include <mbedtls/cipher.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/pkcs12.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace {

// Files are read whole into memory: their size is checked first. A
// certificate chain of a few dozen certificates or a PEM key of 16384 bits
// is far below these.
const long kMaxCertificateFileSize = 1024 * 1024;
const long kMaxKeyFileSize = 64 * 1024;

// Bytes that held key material: overwritten before they are freed, on every path.
class SecretBytes {
public:
    SecretBytes() = default;
    ~SecretBytes() { Wipe(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    void Wipe()
    {
        if (!m_bytes.empty())
            mbedtls_platform_zeroize(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
    }
    std::vector<unsigned char> m_bytes;
};

// Reads the whole file into bytes, refusing one larger than limit and what is
// no regular file before anything is read. False with the text for the user
// in failure: the reading's own sentence, and why the file was not read (it
// names the file); the reason of every failure is logged.
bool ReadBoundedFile(ostra::ILogTarget* log, const std::string& path, long limit, std::vector<unsigned char>& bytes,
                     const char* sentence, std::string& failure)
{
    std::string why;
    ReadResult result = ReadRegularFile(path, static_cast<uint64_t>(limit), bytes, why);
    if (result == ReadResult::kRead)
        return true;
    if (result == ReadResult::kMissing)
        why = "Cannot open " + path + ": " + std::strerror(ENOENT) + ".";
    if (log)
        log->log(ostra::LOG_WARN, why);
    failure = std::string(sentence) + " " + why;
    return false;
}

// A PKCS#11 attribute pointing at value's bytes.
CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t length)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

// The number's unsigned big-endian bytes, of minimal length, into out.
bool WriteNumber(const mbedtls_mpi& number, SecretBytes& out)
{
    out.m_bytes.resize(mbedtls_mpi_size(&number));
    return mbedtls_mpi_write_binary(&number, out.m_bytes.data(), out.m_bytes.size()) == 0;
}

}  // namespace

namespace {

// The certificates of the bytes of a PEM or DER file (PEM text gets its
// terminator counted, as mbed TLS asks). False with "Failed to read PEM
// file." (PEM text) or "Failed to read certificate file." and why (mbed
// TLS's own text logged).
bool ParseCertificateBytes(ostra::ILogTarget* log, std::vector<unsigned char> file, mbedtls_x509_crt& chain,
                           std::string& errorText)
{
    size_t length = file.size();
    file.push_back(0);
    if (std::strstr(reinterpret_cast<const char*>(file.data()), "-----BEGIN ") != nullptr)
        ++length;
    int rc = mbedtls_x509_crt_parse(&chain, file.data(), length);
    if (rc != 0) {
        GetMbedTlsErrorText(rc, errorText);
        if (log)
            log->log(ostra::LOG_WARN, errorText);
        // PEM text has its terminator counted.
        errorText =
            length == file.size()
                ? "Failed to read PEM file. It holds no certificate that can be read."
                : "Failed to read certificate file. It holds neither PEM text nor a DER certificate that can be read.";
        return false;
    }
    return true;
}

// The same for the file at path, its size bounded before it is read.
bool ParseCertificateFile(ostra::ILogTarget* log, const std::string& path, mbedtls_x509_crt& chain,
                          std::string& errorText)
{
    std::vector<unsigned char> file;
    if (!ReadBoundedFile(log, path, kMaxCertificateFileSize, file, "Failed to read certificate file.", errorText))
        return false;
    return ParseCertificateBytes(log, std::move(file), chain, errorText);
}

// The first certificate of chain as a public token object.
CK_RV CreateCertificateObject(CK_SESSION_HANDLE session, const std::string& label, const unsigned char* id,
                              size_t idLength, const mbedtls_x509_crt& chain, std::string& errorText)
{
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE templ[] = {
        Attribute(CKA_CLASS, &objectClass, sizeof objectClass),
        Attribute(CKA_TOKEN, &yes, sizeof yes),
        Attribute(CKA_PRIVATE, &no, sizeof no),
        Attribute(CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType),
        Attribute(CKA_ID, id, idLength),
        Attribute(CKA_LABEL, label.data(), label.size()),
        Attribute(CKA_SUBJECT, chain.subject_raw.p, chain.subject_raw.len),
        Attribute(CKA_VALUE, chain.raw.p, chain.raw.len),
    };
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = pFunctionList->C_CreateObject(session, templ, sizeof templ / sizeof templ[0], &handle);
    if (rv != CKR_OK)
        errorText = "Failed to create object.";
    return rv;
}

// The parsed certificates, freed with the scope.
struct CertificateChain {
    CertificateChain() { mbedtls_x509_crt_init(&chain); }
    ~CertificateChain() { mbedtls_x509_crt_free(&chain); }
    CertificateChain(const CertificateChain&) = delete;
    CertificateChain& operator=(const CertificateChain&) = delete;
    mbedtls_x509_crt chain;
};

}  // namespace

CK_RV CCryptoUtils::ImportCertificate(std::string& errorText, CK_SLOT_ID slot, const std::string& label,
                                      const unsigned char* id, size_t idLength, const std::string& path)
{
    std::string idText = IdDisplayText(std::string(reinterpret_cast<const char*>(id), idLength));
    if (m_log)
        m_log->logf(ostra::LOG_INFO, "Importing certificate from %s to id %s", path.c_str(), idText.c_str());
    CertificateChain parsed;
    if (!ParseCertificateFile(m_log, path, parsed.chain, errorText))
        return CKR_FUNCTION_FAILED;

    CK_RV rv = pFunctionList->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        if (m_log)
            m_log->logf(ostra::LOG_WARN, "Initialize failed %lx", rv);
        errorText = "Failed to initialize.";
        return rv;
    }
    CFinalizeGuard finalize;
    CSessionGuard session;
    rv = pFunctionList->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session.m_session);
    if (rv != CKR_OK) {
        errorText = "Failed to open session.";
        return rv;
    }
    session.m_released = false;
    return CreateCertificateObject(session.m_session, label, id, idLength, parsed.chain, errorText);
}

CK_RV CCryptoUtils::ReadCertificateFile(std::string& errorText, const std::string& path,
                                        std::vector<unsigned char>& bytes, size_t* count, std::string* subject)
{
    bytes.clear();
    std::vector<unsigned char> file;
    if (!ReadBoundedFile(m_log, path, kMaxCertificateFileSize, file, "Failed to read certificate file.", errorText))
        return CKR_FUNCTION_FAILED;
    CertificateChain parsed;
    if (!ParseCertificateBytes(m_log, file, parsed.chain, errorText))
        return CKR_FUNCTION_FAILED;
    bytes = std::move(file);
    if (count != nullptr) {
        *count = 0;
        for (const mbedtls_x509_crt* one = &parsed.chain; one != nullptr && one->raw.p != nullptr; one = one->next)
            ++*count;
    }
    if (subject != nullptr) {
        char name[512];
        int written = mbedtls_x509_dn_gets(name, sizeof name, &parsed.chain.subject);
        *subject = written > 0 ? std::string(name, static_cast<size_t>(written)) : std::string();
    }
    return CKR_OK;
}

namespace {

// The DER of a public key: two keys are the same key when these are equal.
bool PublicKeyDer(mbedtls_pk_context& pk, std::vector<unsigned char>& der)
{
    unsigned char buffer[4096];
    int written = mbedtls_pk_write_pubkey_der(&pk, buffer, sizeof buffer);
    if (written <= 0)
        return false;
    der.assign(buffer + sizeof buffer - written, buffer + sizeof buffer);
    return true;
}

// A public key read from the device, freed with the scope.
struct DeviceKey {
    DeviceKey() { mbedtls_pk_init(&pk); }
    ~DeviceKey() { mbedtls_pk_free(&pk); }
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;
    mbedtls_pk_context pk;
};

}  // namespace

CK_RV CCryptoUtils::CheckCertificateKeys(std::string& errorText, CK_SESSION_HANDLE session,
                                         const std::vector<unsigned char>& file, const std::string& id,
                                         std::vector<TokenObject>& ownKeys)
{
    ownKeys.clear();
    CertificateChain parsed;
    if (!ParseCertificateBytes(m_log, file, parsed.chain, errorText))
        return CKR_FUNCTION_FAILED;
    std::vector<unsigned char> certificateKey;
    if (!PublicKeyDer(parsed.chain.pk, certificateKey)) {
        errorText = "Failed to read the certificate's public key.";
        return CKR_FUNCTION_FAILED;
    }
    // The public keys, and the RSA private keys, which carry their modulus
    // and public exponent; an EC private key holds no public point to compare.
    for (CK_OBJECT_CLASS objectClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        std::vector<CK_OBJECT_HANDLE> handles(kMaxListedObjects);
        CK_ULONG count = handles.size();
        CK_RV rv = FindObjectsById(session, objectClass, handles.data(), count,
                                   reinterpret_cast<const CK_BYTE*>(id.data()), id.size());
        if (rv != CKR_OK) {
            errorText = "Failed to read the keys that have this ID.";
            return rv;
        }
        for (CK_ULONG i = 0; i < count; ++i) {
            std::string name, ignored;
            if (GetKeyTypeName(*this, ignored, session, handles[i], name) != CKR_OK)
                continue;
            DeviceKey key;
            CK_RV loaded = CKR_FUNCTION_FAILED;
            if (name == "RSA")
                loaded = LoadRSAPublicKey(ignored, session, handles[i], key.pk);
            else if (name == "EC" && objectClass == CKO_PUBLIC_KEY)
                loaded = LoadECPublicKey(ignored, session, handles[i], key.pk);
            else
                continue;
            std::vector<unsigned char> deviceKey;
            // A key whose public half cannot be read is not taken for another pair's.
            if (loaded != CKR_OK || !PublicKeyDer(key.pk, deviceKey))
                continue;
            if (deviceKey != certificateKey) {
                errorText = "The ID " + IdDisplayText(id) +
                            " holds a key of another key pair: the certificate's public key is not that key's.";
                return CKR_FUNCTION_FAILED;
            }
            TokenObject own;
            own.objectClass = objectClass;
            own.id = id;
            own.keyType = name;
            if (GetIdAndLabel(ignored, session, handles[i], own.label, own.idText) == CKR_OK)
                ownKeys.push_back(std::move(own));
        }
    }
    return CKR_OK;
}

CK_RV CCryptoUtils::ImportCertificateInSession(std::string& errorText, CK_SESSION_HANDLE session,
                                               const std::string& label, const unsigned char* id, size_t idLength,
                                               const std::vector<unsigned char>& file)
{
    std::string idText = IdDisplayText(std::string(reinterpret_cast<const char*>(id), idLength));
    if (m_log)
        m_log->logf(ostra::LOG_INFO, "Importing certificate to id %s", idText.c_str());
    CertificateChain parsed;
    if (!ParseCertificateBytes(m_log, file, parsed.chain, errorText))
        return CKR_FUNCTION_FAILED;
    return CreateCertificateObject(session, label, id, idLength, parsed.chain, errorText);
}

// The numbers of an RSA private key read from PEM text: n, e, d, p, q,
// d mod (p-1), d mod (q-1), q^-1 mod p, each zeroed when the object goes.
struct RsaKeyNumbers {
    SecretBytes numbers[8];
};

CKeyToImport::CKeyToImport() = default;
CKeyToImport::~CKeyToImport() = default;

namespace {

// Key derivation iterations beyond this are refused before any is run, in
// every scheme of an encrypted key file (PBES2 with PBKDF2 and any cipher,
// the PKCS#12 and PKCS#5 v1 schemes): a file could otherwise hold the window
// for hours. Key files made today use a few thousand (OpenSSL's default is
// 2048).
const uint64_t kMaxKeyIterations = 10 * 1000 * 1000;

// Why mbed TLS could not read a key, in the user's terms.
std::string KeyReadReason(int rc, bool noPassphrase)
{
    switch (-((-rc) & 0xFF80)) {  // the high-level part of the code
    case MBEDTLS_ERR_PK_PASSWORD_MISMATCH:
    case MBEDTLS_ERR_PEM_PASSWORD_MISMATCH:
    case MBEDTLS_ERR_PKCS5_PASSWORD_MISMATCH:
    case MBEDTLS_ERR_PKCS12_PASSWORD_MISMATCH:
        return noPassphrase ? "the key is encrypted and no passphrase was given" : "the passphrase is wrong";
    case MBEDTLS_ERR_PK_PASSWORD_REQUIRED:
    case MBEDTLS_ERR_PEM_PASSWORD_REQUIRED: return "the key is encrypted and no passphrase was given";
    case MBEDTLS_ERR_PK_FEATURE_UNAVAILABLE:
    case MBEDTLS_ERR_PEM_FEATURE_UNAVAILABLE:
    case MBEDTLS_ERR_PKCS5_FEATURE_UNAVAILABLE:
    case MBEDTLS_ERR_PKCS12_FEATURE_UNAVAILABLE:
    case MBEDTLS_ERR_CIPHER_FEATURE_UNAVAILABLE: return "its encryption is not supported";
    case MBEDTLS_ERR_PK_UNKNOWN_PK_ALG: return "it holds no RSA key";
    default: return "it holds no key that can be read";
    }
}

// The refusal of a derivation asking for this many iterations, or empty.
std::string IterationRefusal(uint64_t iterations)
{
    if (iterations >= 1 && iterations <= kMaxKeyIterations)
        return std::string();
    if (iterations == 0)
        return "its encryption is not supported (no key derivation iterations)";
    return "its key derivation asks for " + (iterations == UINT64_MAX ? "over 2^64" : std::to_string(iterations)) +
           " iterations, more than the " + std::to_string(kMaxKeyIterations) + " accepted";
}

// What DecryptPbes2Aes made of the text.
enum class Pbes2Result { kNotPbes2Aes, kDecrypted, kWrongPassphrase, kNoPassphrase, kUnsupported };

// PKCS#8 keys encrypted with PBES2, PBKDF2 (HMAC-SHA-1 or HMAC-SHA-256) and
// AES-CBC (128, 192 or 256 bits), the form OpenSSL writes by default, which
// mbed TLS cannot decrypt: OpenSSL decrypts them into the unencrypted PKCS#8
// DER, after the iteration count it read is bounded. Any other text is left
// to mbed TLS (kNotPbes2Aes), which reads the other PKCS#8 and PEM
// encryptions.
Pbes2Result DecryptPbes2Aes(const SecretBytes& text, const std::string& password, SecretBytes& der, std::string& why)
{
    if (std::strstr(reinterpret_cast<const char*>(text.m_bytes.data()), "-----BEGIN ENCRYPTED PRIVATE KEY-----") ==
        nullptr)
        return Pbes2Result::kNotPbes2Aes;
    BIO* bio = BIO_new_mem_buf(text.m_bytes.data(), static_cast<int>(text.m_bytes.size() - 1));
    X509_SIG* sealed = bio != nullptr ? PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (sealed == nullptr)
        return Pbes2Result::kNotPbes2Aes;
    const X509_ALGOR* scheme = nullptr;
    X509_SIG_get0(sealed, &scheme, nullptr);
    Pbes2Result result = Pbes2Result::kNotPbes2Aes;
    PBE2PARAM* pbes2 = nullptr;
    PBKDF2PARAM* pbkdf2 = nullptr;
    if (OBJ_obj2nid(scheme->algorithm) == NID_pbes2)
        pbes2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), scheme->parameter));
    int cipher = pbes2 != nullptr ? OBJ_obj2nid(pbes2->encryption->algorithm) : NID_undef;
    if (cipher == NID_aes_128_cbc || cipher == NID_aes_192_cbc || cipher == NID_aes_256_cbc) {
        result = Pbes2Result::kUnsupported;
        const bool namesPbkdf2 = OBJ_obj2nid(pbes2->keyfunc->algorithm) == NID_id_pbkdf2;
        if (namesPbkdf2)
            pbkdf2 = static_cast<PBKDF2PARAM*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter));
        int prf = pbkdf2 == nullptr        ? NID_undef
                  : pbkdf2->prf == nullptr ? NID_hmacWithSHA1
                                           : OBJ_obj2nid(pbkdf2->prf->algorithm);
        uint64_t iterations = 0;
        if (pbkdf2 != nullptr && ASN1_INTEGER_get_uint64(&iterations, pbkdf2->iter) != 1)
            iterations = ASN1_STRING_type(pbkdf2->iter) == V_ASN1_NEG_INTEGER ? 0 : UINT64_MAX;
        if (namesPbkdf2 && pbkdf2 == nullptr) {
            // An iteration count with leading zero bytes, say: not DER.
            why = "its key derivation parameters cannot be read (PBES2 with PBKDF2 parameters that are not valid DER)";
        } else if (prf != NID_hmacWithSHA1 && prf != NID_hmacWithSHA256) {
            why =
                "its encryption is not supported (PBES2 with a key derivation other than PBKDF2 with HMAC-SHA-1 or "
                "HMAC-SHA-256)";
        } else if (!(why = IterationRefusal(iterations)).empty()) {
            why += " (PBES2)";  // refused before OpenSSL derives a key
        } else if (password.empty()) {
            result = Pbes2Result::kNoPassphrase;
            why = "the key is encrypted and no passphrase was given";
        } else {
            PKCS8_PRIV_KEY_INFO* info =
                PKCS8_decrypt(sealed, password.data(), static_cast<int>(std::min<size_t>(password.size(), INT_MAX)));
            unsigned char* plain = nullptr;
            int length = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info, &plain) : -1;
            if (length > 0) {
                der.m_bytes.assign(plain, plain + length);
                result = Pbes2Result::kDecrypted;
            } else {
                result = Pbes2Result::kWrongPassphrase;
                why = "the passphrase is wrong";
            }
            if (plain != nullptr)
                OPENSSL_clear_free(plain, static_cast<size_t>(length));
            PKCS8_PRIV_KEY_INFO_free(info);  // clears the key it held
        }
    } else if (pbes2 != nullptr && cipher != NID_des_cbc && cipher != NID_des_ede3_cbc) {
        result = Pbes2Result::kUnsupported;  // mbed TLS reads the DES forms
        why = std::string("its encryption is not supported (PBES2 with ") + OBJ_nid2sn(cipher) + ")";
    }
    PBKDF2PARAM_free(pbkdf2);
    PBE2PARAM_free(pbes2);
    X509_SIG_free(sealed);
    ERR_clear_error();
    return result;
}

// An INTEGER as an unsigned count of any length (saturated at UINT64_MAX),
// leading zero bytes skipped as mbed TLS skips them. False when it is none,
// or negative.
bool ReadCount(unsigned char** p, const unsigned char* end, uint64_t& count)
{
    size_t length = 0;
    if (mbedtls_asn1_get_tag(p, end, &length, MBEDTLS_ASN1_INTEGER) != 0 || length == 0 || (**p & 0x80) != 0)
        return false;
    count = 0;
    for (size_t i = 0; i < length; ++i)
        count = count > (UINT64_MAX >> 8) ? UINT64_MAX : (count << 8) | (*p)[i];
    *p += length;
    return true;
}

// The iteration count of the parameters of PKCS#5 v1, PKCS#12 and PBKDF2:
// a SEQUENCE that begins with the salt and the count.
bool SaltAndCount(const mbedtls_asn1_buf& params, uint64_t& count)
{
    if (params.tag != (MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE))
        return false;
    unsigned char* p = params.p;
    const unsigned char* end = p + params.len;
    size_t length = 0;
    if (mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_OCTET_STRING) != 0)
        return false;
    p += length;
    return ReadCount(&p, end, count);
}

// Whether oid is the one of mbed TLS's OID text value.
template <size_t N>
bool OidIs(const mbedtls_asn1_buf& oid, const char (&value)[N])
{
    return oid.len == N - 1 && std::memcmp(oid.p, value, N - 1) == 0;
}

// The iteration count of an encrypted PKCS#8 key in DER (EncryptedPrivateKeyInfo),
// read with mbed TLS's own ASN.1 readers as mbed TLS walks it before it
// derives a key: PBES2 with PBKDF2 (whatever the cipher), the PKCS#12
// schemes and PKCS#5 v1. False when the DER is none of these, so mbed TLS
// derives nothing from it either.
bool DerivationIterations(unsigned char* der, size_t derLength, uint64_t& iterations, std::string& scheme)
{
    unsigned char* p = der;
    const unsigned char* end = der + derLength;
    size_t length = 0;
    if (mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
        return false;
    end = p + length;
    mbedtls_asn1_buf oid = {}, params = {};
    if (mbedtls_asn1_get_alg(&p, end, &oid, &params) != 0 ||
        mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_OCTET_STRING) != 0)
        return false;
    if (OidIs(oid, MBEDTLS_OID_PKCS5_PBES2)) {
        if (params.tag != (MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE))
            return false;
        unsigned char* q = params.p;
        mbedtls_asn1_buf kdf = {}, kdfParams = {};
        if (mbedtls_asn1_get_alg(&q, params.p + params.len, &kdf, &kdfParams) != 0 ||
            !OidIs(kdf, MBEDTLS_OID_PKCS5_PBKDF2))
            return false;
        scheme = "PBES2";
        return SaltAndCount(kdfParams, iterations);
    }
    static const char kPkcs12Pbe[] = MBEDTLS_OID_PKCS12_PBE;
    const bool pkcs12 = oid.len == sizeof kPkcs12Pbe && std::memcmp(oid.p, kPkcs12Pbe, sizeof kPkcs12Pbe - 1) == 0;
    const bool pkcs5v1 =
        OidIs(oid, MBEDTLS_OID_PKCS5_PBE_MD2_DES_CBC) || OidIs(oid, MBEDTLS_OID_PKCS5_PBE_MD2_RC2_CBC) ||
        OidIs(oid, MBEDTLS_OID_PKCS5_PBE_MD5_DES_CBC) || OidIs(oid, MBEDTLS_OID_PKCS5_PBE_MD5_RC2_CBC) ||
        OidIs(oid, MBEDTLS_OID_PKCS5_PBE_SHA1_DES_CBC) || OidIs(oid, MBEDTLS_OID_PKCS5_PBE_SHA1_RC2_CBC);
    if (!pkcs12 && !pkcs5v1)
        return false;
    scheme = pkcs12 ? "PKCS#12" : "PKCS#5 v1";
    return SaltAndCount(params, iterations);
}

// Bounds the key derivation of an encrypted PKCS#8 key before mbed TLS runs
// it: the DER is found as mbed TLS's key parser finds it (its PEM reader on
// "ENCRYPTED PRIVATE KEY" blocks, else the whole text as DER). Empty when the
// text may go to mbed TLS, otherwise why it may not.
std::string RefuseUnboundedDerivation(const SecretBytes& text)
{
    mbedtls_pem_context pem;
    mbedtls_pem_init(&pem);
    size_t used = 0;
    int rc = mbedtls_pem_read_buffer(&pem, "-----BEGIN ENCRYPTED PRIVATE KEY-----",
                                     "-----END ENCRYPTED PRIVATE KEY-----", text.m_bytes.data(), nullptr, 0, &used);
    std::string why, scheme;
    uint64_t iterations = 0;
    bool found = false;
    if (rc == 0)
        found = DerivationIterations(pem.buf, pem.buflen, iterations, scheme);
    else if (rc == MBEDTLS_ERR_PEM_NO_HEADER_FOOTER_PRESENT) {
        std::vector<unsigned char> copy(text.m_bytes);  // mbed TLS reads DER from a copy too
        found = DerivationIterations(copy.data(), copy.size(), iterations, scheme);
        mbedtls_platform_zeroize(copy.data(), copy.size());
    }
    mbedtls_pem_free(&pem);  // zeroizes
    if (found)
        why = IterationRefusal(iterations);
    if (!why.empty())
        why += " (" + scheme + ")";
    return why;
}

// "the passphrase is wrong" as the sentence that follows the import's own.
std::string Sentence(std::string phrase)
{
    if (!phrase.empty())
        phrase[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(phrase[0])));
    return phrase + ".";
}

// Parses keyText (up to its first zero byte, with a terminator counted in
// the length: mbed TLS then reads it as PEM) into numbers. Only an RSA key
// has the numbers the templates are built from: any other kind is refused
// before it is read as one. Every copy of the key is zeroed. On failure the
// reason is logged and errorText says the Part's sentence.
CK_RV ParseRsaKey(ostra::ILogTarget* log, const std::string& password, const std::string& keyText, RsaKeyNumbers& out,
                  std::string& errorText)
{
    SecretBytes text;
    text.m_bytes.assign(keyText.c_str(), keyText.c_str() + std::strlen(keyText.c_str()));
    text.m_bytes.push_back(0);
    SecretBytes decrypted;
    std::string why;
    Pbes2Result pbes2 = DecryptPbes2Aes(text, password, decrypted, why);
    if (pbes2 == Pbes2Result::kNotPbes2Aes && !(why = RefuseUnboundedDerivation(text)).empty())
        pbes2 = Pbes2Result::kUnsupported;
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    int rc = 0;
    if (pbes2 == Pbes2Result::kDecrypted)
        rc = mbedtls_pk_parse_key(&key, decrypted.m_bytes.data(), decrypted.m_bytes.size(), nullptr, 0);
    else if (pbes2 == Pbes2Result::kNotPbes2Aes)
        rc = mbedtls_pk_parse_key(&key, text.m_bytes.data(), text.m_bytes.size(),
                                  reinterpret_cast<const unsigned char*>(password.data()), password.size());
    text.Wipe();
    decrypted.Wipe();
    if (pbes2 != Pbes2Result::kDecrypted && pbes2 != Pbes2Result::kNotPbes2Aes) {
        if (log)
            log->logf(ostra::LOG_WARN, "The key file cannot be read: %s", why.c_str());
        errorText = "Failed to read key from file. " + Sentence(why);
        mbedtls_pk_free(&key);
        return CKR_FUNCTION_FAILED;
    }
    if (rc != 0) {
        why = KeyReadReason(rc, password.empty());
        GetMbedTlsErrorText(rc, errorText);
        if (log)
            log->logf(ostra::LOG_WARN, "The key file cannot be read: %s (%s)", why.c_str(), errorText.c_str());
        errorText = "Failed to read key from file. " + Sentence(why);
        mbedtls_pk_free(&key);
        return CKR_FUNCTION_FAILED;
    }
    if (mbedtls_pk_get_type(&key) != MBEDTLS_PK_RSA) {
        if (log)
            log->logf(ostra::LOG_WARN, "The key file cannot be imported: not an RSA key (%s)",
                      mbedtls_pk_get_name(&key));
        errorText = "The key file does not hold an RSA private key.";
        mbedtls_pk_free(&key);
        return CKR_FUNCTION_FAILED;
    }
    mbedtls_mpi mpis[8];
    for (mbedtls_mpi& m : mpis)
        mbedtls_mpi_init(&m);
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(key);
    bool ok = mbedtls_rsa_export(rsa, &mpis[0], &mpis[3], &mpis[4], &mpis[2], &mpis[1]) == 0 &&
              mbedtls_rsa_export_crt(rsa, &mpis[5], &mpis[6], &mpis[7]) == 0;
    for (int i = 0; ok && i < 8; ++i)
        ok = WriteNumber(mpis[i], out.numbers[i]);
    for (mbedtls_mpi& m : mpis)
        mbedtls_mpi_free(&m);  // zeroizes
    mbedtls_pk_free(&key);
    if (!ok) {
        errorText = "Failed to read key from file.";
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

// The two objects of an imported RSA key: the private key's 16 attributes
// and the public key's 8, pointing at the numbers, the label and the ID.
struct RsaKeyTemplates {
    RsaKeyTemplates(const RsaKeyNumbers& key, const std::string& label, const std::string& id)
    {
        auto number = [&key](CK_ATTRIBUTE_TYPE type, int i) {
            return Attribute(type, key.numbers[i].m_bytes.data(), key.numbers[i].m_bytes.size());
        };
        CK_ATTRIBUTE privateKey[] = {
            number(CKA_MODULUS, 0),
            number(CKA_PRIVATE_EXPONENT, 2),
            number(CKA_PRIME_1, 3),
            number(CKA_PRIME_2, 4),
            number(CKA_EXPONENT_1, 5),
            number(CKA_EXPONENT_2, 6),
            number(CKA_COEFFICIENT, 7),
            number(CKA_PUBLIC_EXPONENT, 1),
            Attribute(CKA_ID, id.data(), id.size()),
            Attribute(CKA_LABEL, label.data(), label.size()),
            Attribute(CKA_CLASS, &privateClass, sizeof privateClass),
            Attribute(CKA_KEY_TYPE, &keyType, sizeof keyType),
            Attribute(CKA_PRIVATE, &yes, sizeof yes),
            Attribute(CKA_TOKEN, &yes, sizeof yes),
            Attribute(CKA_SENSITIVE, &yes, sizeof yes),
            Attribute(CKA_EXTRACTABLE, &no, sizeof no),
        };
        CK_ATTRIBUTE publicKey[] = {
            number(CKA_MODULUS, 0),
            number(CKA_PUBLIC_EXPONENT, 1),
            Attribute(CKA_ID, id.data(), id.size()),
            Attribute(CKA_LABEL, label.data(), label.size()),
            Attribute(CKA_CLASS, &publicClass, sizeof publicClass),
            Attribute(CKA_KEY_TYPE, &keyType, sizeof keyType),
            Attribute(CKA_PRIVATE, &no, sizeof no),
            Attribute(CKA_TOKEN, &yes, sizeof yes),
        };
        std::copy(std::begin(privateKey), std::end(privateKey), privateTemplate);
        std::copy(std::begin(publicKey), std::end(publicKey), publicTemplate);
    }
    RsaKeyTemplates(const RsaKeyTemplates&) = delete;
    RsaKeyTemplates& operator=(const RsaKeyTemplates&) = delete;

    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE privateTemplate[16];
    CK_ATTRIBUTE publicTemplate[8];
};

// The bytes of the device request that creates an object of this template,
// as the maker's provider encodes it (with the longest session handle).
size_t CreateObjectRequestSize(CK_ATTRIBUTE* templ, CK_ULONG count)
{
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_CREATE_OBJECT;
    request.has_session = true;
    request.session = 0xFFFFFFFF;
    AttributeArray attributes{templ, count};
    BindTemplate(request.object_template, &attributes);
    size_t size = 0;
    return pb_get_encoded_size(&size, zerv_Request_fields, &request) ? size : SIZE_MAX;
}

// The number of bits of an unsigned big-endian number of minimal length.
unsigned BitLength(const std::vector<unsigned char>& number)
{
    if (number.empty())
        return 0;
    unsigned bits = static_cast<unsigned>(number.size() - 1) * 8;
    for (unsigned top = number[0]; top != 0; top >>= 1)
        ++bits;
    return bits;
}

// Whether both objects of the key fit in one device message each.
bool FitsOneDeviceMessage(const RsaKeyNumbers& key, const std::string& label, const std::string& id)
{
    RsaKeyTemplates templates(key, label, id);
    return CreateObjectRequestSize(templates.privateTemplate, 16) <= kMaxDeviceMessage &&
           CreateObjectRequestSize(templates.publicTemplate, 8) <= kMaxDeviceMessage;
}

// The largest RSA modulus, in bits and a multiple of 16, whose key with this
// public exponent, label and ID fits in one device message: the private
// exponent as long as the modulus, the primes and CRT numbers half as long.
unsigned LargestImportableBits(const RsaKeyNumbers& key, const std::string& label, const std::string& id)
{
    unsigned largest = 0;
    for (unsigned bits = 512; bits <= 16384; bits += 16) {
        RsaKeyNumbers model;
        const size_t lengths[8] = {
            bits / 8, key.numbers[1].m_bytes.size(), bits / 8, bits / 16, bits / 16, bits / 16, bits / 16, bits / 16};
        for (int i = 0; i < 8; ++i)
            model.numbers[i].m_bytes.assign(lengths[i], 0xFF);
        if (!FitsOneDeviceMessage(model, label, id))
            break;
        largest = bits;
    }
    return largest;
}

// With the maker's provider every object is sent in one device message: a
// key whose objects do not fit is refused before anything is sent. Another
// maker's provider sets its own limits.
CK_RV CheckKeyFitsDevice(ostra::ILogTarget* log, const RsaKeyNumbers& key, const std::string& label,
                         const std::string& id, std::string& errorText)
{
    if (vendorFunctions.count == 0 || FitsOneDeviceMessage(key, label, id))
        return CKR_OK;
    unsigned bits = BitLength(key.numbers[0].m_bytes);
    unsigned largest = LargestImportableBits(key, label, id);
    errorText = "The key is too large for the device: it imports RSA keys of up to " + std::to_string(largest) +
                " bits, and this key has " + std::to_string(bits) + " bits.";
    if (log)
        log->log(ostra::LOG_WARN, errorText);
    return CKR_DATA_LEN_RANGE;
}

// The private key object, then its public key object, in the caller's
// logged-in read-write session. A failing public key leaves the private one.
CK_RV CreateRsaKeyObjects(ostra::ILogTarget* log, CK_SESSION_HANDLE session, const std::string& label,
                          const std::string& id, RsaKeyNumbers& key, std::string& errorText)
{
    CK_RV rv = CheckKeyFitsDevice(log, key, label, id, errorText);
    if (rv != CKR_OK)
        return rv;
    RsaKeyTemplates templates(key, label, id);
    CK_OBJECT_HANDLE handle = 0;
    rv = pFunctionList->C_CreateObject(session, templates.privateTemplate, 16, &handle);
    if (rv != CKR_OK) {
        errorText = "Failed to create private key.";
        if (log)
            log->logf(ostra::LOG_WARN, "C_CreateObject failed %lx", rv);
        return rv;
    }
    rv = pFunctionList->C_CreateObject(session, templates.publicTemplate, 8, &handle);
    if (rv != CKR_OK) {
        errorText = "Failed to create public key.";
        if (log)
            log->logf(ostra::LOG_WARN, "C_CreateObject failed %lx", rv);
    }
    return rv;
}

// The whole key file as text (wiped by the caller), its size bounded.
bool ReadKeyFile(ostra::ILogTarget* log, const std::string& path, std::string& text, std::string& errorText)
{
    SecretBytes file;
    if (!ReadBoundedFile(log, path, kMaxKeyFileSize, file.m_bytes, "Failed to read key from file.", errorText))
        return false;
    text.assign(file.m_bytes.begin(), file.m_bytes.end());
    return true;
}

}  // namespace

CK_RV CCryptoUtils::ImportPrivateKeyFile(std::string& errorText, const std::string& password, const std::string& pin,
                                         CK_SLOT_ID slot, const std::string& label, const std::string& id,
                                         const std::string& path)
{
    if (m_log)
        m_log->logf(ostra::LOG_INFO, "Importing private key from %s to id %s", path.c_str(), id.c_str());
    std::string text;
    if (!ReadKeyFile(m_log, path, text, errorText))
        return CKR_FUNCTION_FAILED;
    CK_RV rv = ImportPrivateKey(errorText, password, pin, slot, label, id, text);
    WipeText(text);
    return rv;
}

CK_RV CCryptoUtils::ReadPrivateKeyFile(std::string& errorText, const std::string& password, const std::string& label,
                                       const std::string& id, const std::string& path, CKeyToImport& key)
{
    if (m_log)
        m_log->logf(ostra::LOG_INFO, "Importing private key from %s to id %s", path.c_str(), id.c_str());
    key.m_numbers.reset();
    std::string text;
    if (!ReadKeyFile(m_log, path, text, errorText))
        return CKR_FUNCTION_FAILED;
    auto numbers = std::make_unique<RsaKeyNumbers>();
    CK_RV rv = ParseRsaKey(m_log, password, text, *numbers, errorText);
    WipeText(text);
    if (rv == CKR_OK)
        rv = CheckKeyFitsDevice(m_log, *numbers, label, id, errorText);
    if (rv != CKR_OK)
        return rv;
    key.m_numbers = std::move(numbers);
    key.m_label = label;
    key.m_id = id;
    return CKR_OK;
}

CK_RV CCryptoUtils::ImportKeyInSession(std::string& errorText, CK_SESSION_HANDLE session, CKeyToImport& key)
{
    if (!key.m_numbers) {
        errorText = "Failed to read key from file.";
        return CKR_FUNCTION_FAILED;
    }
    return CreateRsaKeyObjects(m_log, session, key.m_label, key.m_id, *key.m_numbers, errorText);
}

CK_RV CCryptoUtils::ImportPrivateKeyFileInSession(std::string& errorText, const std::string& password,
                                                  CK_SESSION_HANDLE session, const std::string& label,
                                                  const std::string& id, const std::string& path)
{
    CKeyToImport key;
    CK_RV rv = ReadPrivateKeyFile(errorText, password, label, id, path, key);
    return rv == CKR_OK ? ImportKeyInSession(errorText, session, key) : rv;
}

CK_RV CCryptoUtils::ImportPrivateKey(std::string& errorText, const std::string& password, const std::string& pin,
                                     CK_SLOT_ID slot, const std::string& label, const std::string& id,
                                     const std::string& keyText)
{
    RsaKeyNumbers key;
    CK_RV rv = ParseRsaKey(m_log, password, keyText, key, errorText);
    if (rv == CKR_OK)
        rv = CheckKeyFitsDevice(m_log, key, label, id, errorText);
    if (rv != CKR_OK)
        return rv;
    rv = pFunctionList->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        errorText = "Failed to initialize library.";
        if (m_log)
            m_log->logf(ostra::LOG_WARN, "Initialize failed %lx", rv);
        return rv;  // the numbers are wiped by their destructors
    }
    CFinalizeGuard finalize;
    CSessionGuard session;
    rv = OpenSessionAndLogin(session, errorText, slot, pin, CKU_USER, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    if (rv != CKR_OK)
        return rv;
    return CreateRsaKeyObjects(m_log, session.m_session, label, id, key, errorText);
}

CK_RV CCryptoUtils::ImportSecretKey(CK_SESSION_HANDLE session, const std::string& label, const std::string& id,
                                    const std::vector<unsigned char>& secret, CK_KEY_TYPE keyType, bool privateObject,
                                    CK_OBJECT_HANDLE& handle)
{
    CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE, isPrivate = privateObject ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE templ[] = {
        Attribute(CKA_ID, id.data(), id.size()),
        Attribute(CKA_LABEL, label.data(), label.size()),
        Attribute(CKA_VALUE, secret.data(), secret.size()),
        Attribute(CKA_EXTRACTABLE, &no, sizeof no),
        Attribute(CKA_CLASS, &objectClass, sizeof objectClass),
        Attribute(CKA_KEY_TYPE, &keyType, sizeof keyType),
        Attribute(CKA_TOKEN, &yes, sizeof yes),
        Attribute(CKA_PRIVATE, &isPrivate, sizeof isPrivate),
        Attribute(CKA_SENSITIVE, &yes, sizeof yes),
    };
    return pFunctionList->C_CreateObject(session, templ, sizeof templ / sizeof templ[0], &handle);
}
