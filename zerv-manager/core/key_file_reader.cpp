// Reading an RSA private key from a key file's text: the encryptions that
// mbed TLS decrypts, PBES2 with AES, which OpenSSL decrypts here, and what
// each refusal says.

#include "key_file_reader.h"

#include "crypto_utils.h"  // GetMbedTlsErrorText

#include <mbedtls/asn1.h>
#include <mbedtls/bignum.h>
#include <mbedtls/cipher.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/pk.h>
#include <mbedtls/pkcs12.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/rsa.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// The number's unsigned big-endian bytes, of minimal length, into out.
bool WriteNumber(const mbedtls_mpi& number, SecretBytes& out)
{
    out.m_bytes.resize(mbedtls_mpi_size(&number));
    return mbedtls_mpi_write_binary(&number, out.m_bytes.data(), out.m_bytes.size()) == 0;
}

// Key derivation iterations beyond this are refused before any is run, in
// every scheme of an encrypted key file (PBES2 with PBKDF2 and any cipher,
// the PKCS#12 and PKCS#5 v1 schemes): a file could otherwise hold the window
// for hours. Key files made today use a few thousand (OpenSSL's default is
// 2048).
const uint64_t kMaxKeyIterations = 10 * 1000 * 1000;

// Why mbed TLS could not read a key, in the user's terms. decrypted: the
// text it read is encrypted and a passphrase was given.
std::string KeyReadReason(int rc, bool noPassphrase, bool decrypted)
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
    case MBEDTLS_ERR_PK_KEY_INVALID_FORMAT:
        // Decrypted bytes that are no key. A wrong passphrase gives them when
        // its decryption happens to end in valid padding (about one time in
        // 256 with DES and 3DES, and for legacy PEM whenever the first bytes
        // look like DER), and so does a damaged file: nothing tells them apart.
        if (decrypted)
            return "the passphrase is wrong, or the file is damaged";
        return "it holds no key that can be read";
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

// Whether the bytes are one DER structure, a SEQUENCE spanning all of them,
// as a key file in binary form is. Text cannot be one: a SEQUENCE whose
// length is written in printable characters is at most 128 bytes long,
// shorter than any PEM key.
bool IsDerSequence(const std::string& bytes)
{
    unsigned char* p = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    const unsigned char* end = p + bytes.size();
    size_t length = 0;
    return mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) == 0 &&
           p + length == end;
}

// Whether the text mbed TLS reads as the key is encrypted: read without a
// passphrase, it asks for one (before any key derivation is run).
bool EncryptedForMbedTls(const SecretBytes& text)
{
    mbedtls_pk_context probe;
    mbedtls_pk_init(&probe);
    int rc = mbedtls_pk_parse_key(&probe, text.m_bytes.data(), text.m_bytes.size(), nullptr, 0);
    mbedtls_pk_free(&probe);
    return rc == MBEDTLS_ERR_PK_PASSWORD_REQUIRED;
}

// "the passphrase is wrong" as the sentence that follows the import's own.
std::string Sentence(std::string phrase)
{
    if (!phrase.empty())
        phrase[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(phrase[0])));
    return phrase + ".";
}

}  // namespace

CK_RV ParseRsaKey(ostra::ILogTarget* log, const std::string& password, const std::string& keyText, RsaKeyNumbers& out,
                  std::string& errorText)
{
    if (IsDerSequence(keyText)) {
        const char* why = "it is in DER (binary) form, and only PEM (text) key files are read";
        if (log)
            log->logf(ostra::LOG_WARN, "The key file cannot be read: %s", why);
        errorText = "Failed to read key from file. " + Sentence(why);
        return CKR_FUNCTION_FAILED;
    }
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
    // Whether a passphrase decrypted the key's bytes, when they are no key.
    const bool passphraseDecrypted = -((-rc) & 0xFF80) == MBEDTLS_ERR_PK_KEY_INVALID_FORMAT && !password.empty() &&
                                     (pbes2 == Pbes2Result::kDecrypted || EncryptedForMbedTls(text));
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
        why = KeyReadReason(rc, password.empty(), passphraseDecrypted);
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
