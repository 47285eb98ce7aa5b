// Objects brought onto the device from outside: a certificate from a PEM or
// DER file, an RSA private key (and its public half) from a key file, and the
// secret of a one-time-code account.

#include "crypto_utils.h"

#include "file_reader.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include <cerrno>
#include <cstring>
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
    void Wipe() {
        if (!m_bytes.empty()) mbedtls_platform_zeroize(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
    }
    std::vector<unsigned char> m_bytes;
};

// Reads the whole file into bytes, refusing one larger than limit and what is
// no regular file before anything is read. False with the text for the user
// in failure: the reading's own sentence, and why the file was refused (it
// names the file); the reason of every failure is logged.
bool ReadBoundedFile(ostra::ILogTarget* log, const std::string& path, long limit, std::vector<unsigned char>& bytes,
                     const char* sentence, std::string& failure) {
    std::string why;
    ReadResult result = ReadRegularFile(path, static_cast<uint64_t>(limit), bytes, why);
    if (result == ReadResult::kRead) return true;
    if (result == ReadResult::kMissing) why = "Cannot open " + path + ": " + std::strerror(ENOENT) + ".";
    if (log) log->log(ostra::LOG_WARN, why);
    failure = result == ReadResult::kRefused ? std::string(sentence) + " " + why : std::string(sentence);
    return false;
}

// A PKCS#11 attribute pointing at value's bytes.
CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

// The number's unsigned big-endian bytes, of minimal length, into out.
bool WriteNumber(const mbedtls_mpi& number, SecretBytes& out) {
    out.m_bytes.resize(mbedtls_mpi_size(&number));
    return mbedtls_mpi_write_binary(&number, out.m_bytes.data(), out.m_bytes.size()) == 0;
}

}  // namespace

namespace {

// The certificates of a PEM or DER file (mbed TLS's own file reading: PEM
// text gets its terminator counted), with the file's size bounded first.
// False with "Failed to read PEM file." (the reason logged) on any failure.
bool ParseCertificateFile(ostra::ILogTarget* log, const std::string& path, mbedtls_x509_crt& chain,
                          std::string& errorText) {
    std::vector<unsigned char> file;
    if (!ReadBoundedFile(log, path, kMaxCertificateFileSize, file, "Failed to read PEM file.", errorText))
        return false;
    size_t length = file.size();
    file.push_back(0);
    if (std::strstr(reinterpret_cast<const char*>(file.data()), "-----BEGIN ") != nullptr) ++length;
    int rc = mbedtls_x509_crt_parse(&chain, file.data(), length);
    if (rc != 0) {
        GetMbedTlsErrorText(rc, errorText);
        if (log) log->log(ostra::LOG_WARN, errorText);
        errorText = "Failed to read PEM file.";
        return false;
    }
    return true;
}

// The first certificate of chain as a public token object.
CK_RV CreateCertificateObject(CK_SESSION_HANDLE session, const std::string& label, const unsigned char* id,
                              size_t idLength, const mbedtls_x509_crt& chain, std::string& errorText) {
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
    if (rv != CKR_OK) errorText = "Failed to create object.";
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
                                      const unsigned char* id, size_t idLength, const std::string& path) {
    std::string idText(reinterpret_cast<const char*>(id), idLength);
    if (m_log) m_log->logf(ostra::LOG_INFO, "Importing certificate from %s to id %s", path.c_str(), idText.c_str());
    CertificateChain parsed;
    if (!ParseCertificateFile(m_log, path, parsed.chain, errorText)) return CKR_FUNCTION_FAILED;

    CK_RV rv = pFunctionList->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        if (m_log) m_log->logf(ostra::LOG_WARN, "Initialize failed %lx", rv);
        errorText = "Failed to initialize.";
        return rv;
    }
    CFinalizeGuard finalize;
    CSessionGuard session;
    rv = pFunctionList->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &session.m_session);
    if (rv != CKR_OK) {
        errorText = "Failed to open session.";
        return rv;
    }
    session.m_released = false;
    return CreateCertificateObject(session.m_session, label, id, idLength, parsed.chain, errorText);
}

CK_RV CCryptoUtils::ImportCertificateInSession(std::string& errorText, CK_SESSION_HANDLE session,
                                               const std::string& label, const unsigned char* id, size_t idLength,
                                               const std::string& path) {
    std::string idText(reinterpret_cast<const char*>(id), idLength);
    if (m_log) m_log->logf(ostra::LOG_INFO, "Importing certificate from %s to id %s", path.c_str(), idText.c_str());
    CertificateChain parsed;
    if (!ParseCertificateFile(m_log, path, parsed.chain, errorText)) return CKR_FUNCTION_FAILED;
    return CreateCertificateObject(session, label, id, idLength, parsed.chain, errorText);
}

namespace {

// The numbers of an RSA private key read from PEM text: n, e, d, p, q,
// d mod (p-1), d mod (q-1), q^-1 mod p, each zeroed when the object goes.
struct RsaKeyNumbers {
    SecretBytes numbers[8];
};

// Parses keyText (up to its first zero byte, with a terminator counted in
// the length: mbed TLS then reads it as PEM) into numbers. Only an RSA key
// has the numbers the templates are built from: any other kind is refused
// before it is read as one. Every copy of the key is zeroed.
CK_RV ParseRsaKey(ostra::ILogTarget* log, const std::string& password, const std::string& keyText,
                  RsaKeyNumbers& out, std::string& errorText) {
    SecretBytes text;
    text.m_bytes.assign(keyText.c_str(), keyText.c_str() + std::strlen(keyText.c_str()));
    text.m_bytes.push_back(0);
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    int rc = mbedtls_pk_parse_key(&key, text.m_bytes.data(), text.m_bytes.size(),
                                  reinterpret_cast<const unsigned char*>(password.data()), password.size());
    text.Wipe();
    if (rc != 0) {
        GetMbedTlsErrorText(rc, errorText);
        if (log) log->log(ostra::LOG_WARN, errorText);
        errorText = "Failed to read key from file.";
        mbedtls_pk_free(&key);
        return CKR_FUNCTION_FAILED;
    }
    if (mbedtls_pk_get_type(&key) != MBEDTLS_PK_RSA) {
        if (log) log->logf(ostra::LOG_WARN, "Key type %s cannot be imported", mbedtls_pk_get_name(&key));
        errorText = "The key file does not hold an RSA private key.";
        mbedtls_pk_free(&key);
        return CKR_FUNCTION_FAILED;
    }
    mbedtls_mpi mpis[8];
    for (mbedtls_mpi& m : mpis) mbedtls_mpi_init(&m);
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(key);
    bool ok = mbedtls_rsa_export(rsa, &mpis[0], &mpis[3], &mpis[4], &mpis[2], &mpis[1]) == 0 &&
              mbedtls_rsa_export_crt(rsa, &mpis[5], &mpis[6], &mpis[7]) == 0;
    for (int i = 0; ok && i < 8; ++i) ok = WriteNumber(mpis[i], out.numbers[i]);
    for (mbedtls_mpi& m : mpis) mbedtls_mpi_free(&m);  // zeroizes
    mbedtls_pk_free(&key);
    if (!ok) {
        errorText = "Failed to read key from file.";
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

// The private key object, then its public key object, in the caller's
// logged-in read-write session. A failing public key leaves the private one.
CK_RV CreateRsaKeyObjects(ostra::ILogTarget* log, CK_SESSION_HANDLE session, const std::string& label,
                          const std::string& id, RsaKeyNumbers& key, std::string& errorText) {
    auto number = [&key](CK_ATTRIBUTE_TYPE type, int i) {
        return Attribute(type, key.numbers[i].m_bytes.data(), key.numbers[i].m_bytes.size());
    };
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE privateTemplate[] = {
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
    CK_ATTRIBUTE publicTemplate[] = {
        number(CKA_MODULUS, 0),
        number(CKA_PUBLIC_EXPONENT, 1),
        Attribute(CKA_ID, id.data(), id.size()),
        Attribute(CKA_LABEL, label.data(), label.size()),
        Attribute(CKA_CLASS, &publicClass, sizeof publicClass),
        Attribute(CKA_KEY_TYPE, &keyType, sizeof keyType),
        Attribute(CKA_PRIVATE, &no, sizeof no),
        Attribute(CKA_TOKEN, &yes, sizeof yes),
    };
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = pFunctionList->C_CreateObject(session, privateTemplate,
                                             sizeof privateTemplate / sizeof privateTemplate[0], &handle);
    if (rv != CKR_OK) {
        errorText = "Failed to create private key.";
        if (log) log->logf(ostra::LOG_WARN, "C_CreateObject failed %lx", rv);
        return rv;
    }
    rv = pFunctionList->C_CreateObject(session, publicTemplate, sizeof publicTemplate / sizeof publicTemplate[0],
                                       &handle);
    if (rv != CKR_OK) {
        errorText = "Failed to create public key.";
        if (log) log->logf(ostra::LOG_WARN, "C_CreateObject failed %lx", rv);
    }
    return rv;
}

// The whole key file as text (wiped by the caller), its size bounded.
bool ReadKeyFile(ostra::ILogTarget* log, const std::string& path, std::string& text, std::string& errorText) {
    SecretBytes file;
    if (!ReadBoundedFile(log, path, kMaxKeyFileSize, file.m_bytes, "Failed to read key from file.", errorText))
        return false;
    text.assign(file.m_bytes.begin(), file.m_bytes.end());
    return true;
}

}  // namespace

CK_RV CCryptoUtils::ImportPrivateKeyFile(std::string& errorText, const std::string& password, const std::string& pin,
                                         CK_SLOT_ID slot, const std::string& label, const std::string& id,
                                         const std::string& path) {
    if (m_log) m_log->logf(ostra::LOG_INFO, "Importing private key from %s to id %s", path.c_str(), id.c_str());
    std::string text;
    if (!ReadKeyFile(m_log, path, text, errorText)) return CKR_FUNCTION_FAILED;
    CK_RV rv = ImportPrivateKey(errorText, password, pin, slot, label, id, text);
    WipeText(text);
    return rv;
}

CK_RV CCryptoUtils::ImportPrivateKeyFileInSession(std::string& errorText, const std::string& password,
                                                  CK_SESSION_HANDLE session, const std::string& label,
                                                  const std::string& id, const std::string& path) {
    if (m_log) m_log->logf(ostra::LOG_INFO, "Importing private key from %s to id %s", path.c_str(), id.c_str());
    std::string text;
    if (!ReadKeyFile(m_log, path, text, errorText)) return CKR_FUNCTION_FAILED;
    RsaKeyNumbers key;
    CK_RV rv = ParseRsaKey(m_log, password, text, key, errorText);
    WipeText(text);
    if (rv != CKR_OK) return rv;
    return CreateRsaKeyObjects(m_log, session, label, id, key, errorText);
}

CK_RV CCryptoUtils::ImportPrivateKey(std::string& errorText, const std::string& password, const std::string& pin,
                                     CK_SLOT_ID slot, const std::string& label, const std::string& id,
                                     const std::string& keyText) {
    RsaKeyNumbers key;
    CK_RV rv = ParseRsaKey(m_log, password, keyText, key, errorText);
    if (rv != CKR_OK) return rv;
    rv = pFunctionList->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        errorText = "Failed to initialize library.";
        if (m_log) m_log->logf(ostra::LOG_WARN, "Initialize failed %lx", rv);
        return rv;  // the numbers are wiped by their destructors
    }
    CFinalizeGuard finalize;
    CSessionGuard session;
    rv = OpenSessionAndLogin(session, errorText, slot, pin, CKU_USER, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    if (rv != CKR_OK) return rv;
    return CreateRsaKeyObjects(m_log, session.m_session, label, id, key, errorText);
}

CK_RV CCryptoUtils::ImportSecretKey(CK_SESSION_HANDLE session, const std::string& label, const std::string& id,
                                    const std::vector<unsigned char>& secret, CK_KEY_TYPE keyType,
                                    bool privateObject, CK_OBJECT_HANDLE& handle) {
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
