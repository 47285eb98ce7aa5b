// A certificate brought onto the device from a PEM or DER file (the first of
// a chain), after a look at the keys under its ID: a key of another key pair
// there refuses it.

#include "crypto_utils.h"

#include "import_helpers.h"

#include <mbedtls/x509_crt.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Files are read whole into memory: their size is checked first. A
// certificate chain of a few dozen certificates is far below this.
const long kMaxCertificateFileSize = 1024 * 1024;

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
                                         std::vector<TokenObject>& ownKeys, bool& refused)
{
    ownKeys.clear();
    refused = true;
    CertificateChain parsed;
    if (!ParseCertificateBytes(m_log, file, parsed.chain, errorText))
        return CKR_FUNCTION_FAILED;
    std::vector<unsigned char> certificateKey;
    if (!PublicKeyDer(parsed.chain.pk, certificateKey)) {
        errorText = "Failed to read the certificate's public key.";
        return CKR_FUNCTION_FAILED;
    }
    refused = false;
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
                refused = true;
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
