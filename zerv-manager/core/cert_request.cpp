// Certificate signing requests: for a key pair on the device, signed by the
// device through mbed TLS's key interface, and for a software RSA key (the
// network daemon's), whose private key is saved owner-only before the request
// may leave the program.

#include "cert_request.h"
#include "crypto_utils.h"

#include "file_writer.h"

#include <mbedtls/asn1write.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/pk_internal.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_csr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const size_t kCsrBufferSize = 4096;
const size_t kSignatureCapacity = 1024;
const CK_ULONG kMaxKeysPerId = 16;

// What the device signing functions need: which key signs, in which session,
// and whose log target reports a refusal.
struct DeviceSignContext {
    CK_OBJECT_HANDLE privateKey;
    CK_SESSION_HANDLE session;
    CCryptoUtils* owner;
};

// The device context of the one request being written on this thread, kept
// beside the key it belongs to rather than inside the key's own storage,
// which mbed TLS owns and frees. A signing function called with any other
// key context finds nothing and fails.
struct SignerBinding {
    const void* keyContext = nullptr;
    const DeviceSignContext* device = nullptr;
};
thread_local SignerBinding tSigner;

const DeviceSignContext* DeviceContextFor(const void* keyContext)
{
    return keyContext != nullptr && tSigner.keyContext == keyContext ? tSigner.device : nullptr;
}

// For the length of one request: the key context signs through the device.
// The key's type description is a copy of the library's with the signing
// function replaced; the original is put back however the scope ends.
class DeviceSigner {
public:
    DeviceSigner(mbedtls_pk_context& key, const DeviceSignContext& device, decltype(mbedtls_pk_info_t::sign_func) sign)
        : m_key(key), m_original(key.pk_info), m_info(*key.pk_info)
    {
        m_info.sign_func = sign;
        m_key.pk_info = &m_info;
        tSigner.keyContext = key.pk_ctx;
        tSigner.device = &device;
    }
    ~DeviceSigner()
    {
        m_key.pk_info = m_original;
        tSigner = SignerBinding();
    }
    DeviceSigner(const DeviceSigner&) = delete;
    DeviceSigner& operator=(const DeviceSigner&) = delete;

private:
    mbedtls_pk_context& m_key;
    const mbedtls_pk_info_t* m_original;
    mbedtls_pk_info_t m_info;
};

// The private key of the bound context signs data with mechanism; signature
// gets at most kSignatureCapacity bytes.
CK_RV DeviceSign(const DeviceSignContext& device, CK_MECHANISM_TYPE mechanism, unsigned char* data, CK_ULONG length,
                 unsigned char* signature, size_t* signatureLength)
{
    CK_MECHANISM m = {mechanism, nullptr, 0};
    CK_ULONG capacity = kSignatureCapacity;
    CK_RV rv = pFunctionList->C_SignInit(device.session, &m, device.privateKey);
    if (rv != CKR_OK) {
        *signatureLength = 0;
        return rv;
    }
    rv = pFunctionList->C_Sign(device.session, data, length, signature, &capacity);
    if (rv == CKR_OK && (capacity == 0 || capacity > kSignatureCapacity))
        rv = CKR_FUNCTION_FAILED;
    *signatureLength = rv == CKR_OK ? capacity : 0;
    return rv;
}

// RSA PKCS#1 v1.5: the device signs the DigestInfo built here.
int DeviceRsaSign(void* keyContext, mbedtls_md_type_t digestType, const unsigned char* digest, size_t,
                  unsigned char* signature, size_t* signatureLength, int (*)(void*, unsigned char*, size_t), void*)
{
    const DeviceSignContext* device = DeviceContextFor(keyContext);
    if (device == nullptr || digest == nullptr || signatureLength == nullptr)
        return -1;
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(digestType);
    const char* oid = nullptr;
    size_t oidLength = 0;
    if (md == nullptr || mbedtls_oid_get_oid_by_md(digestType, &oid, &oidLength) != 0)
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    size_t digestLength = mbedtls_md_get_size(md);
    if (oidLength + digestLength + 8 >= 128)
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    std::vector<unsigned char> info;
    info.reserve(oidLength + digestLength + 10);
    info.push_back(MBEDTLS_ASN1_SEQUENCE | MBEDTLS_ASN1_CONSTRUCTED);
    info.push_back(static_cast<unsigned char>(oidLength + digestLength + 8));
    info.push_back(MBEDTLS_ASN1_SEQUENCE | MBEDTLS_ASN1_CONSTRUCTED);
    info.push_back(static_cast<unsigned char>(oidLength + 4));
    info.push_back(MBEDTLS_ASN1_OID);
    info.push_back(static_cast<unsigned char>(oidLength));
    info.insert(info.end(), oid, oid + oidLength);
    info.push_back(MBEDTLS_ASN1_NULL);
    info.push_back(0x00);
    info.push_back(MBEDTLS_ASN1_OCTET_STRING);
    info.push_back(static_cast<unsigned char>(digestLength));
    info.insert(info.end(), digest, digest + digestLength);
    CK_RV rv = DeviceSign(*device, CKM_RSA_PKCS, info.data(), info.size(), signature, signatureLength);
    if (rv == CKR_OK)
        return 0;
    if (device->owner->m_log)
        device->owner->m_log->logf(ostra::LOG_WARN, "Signing failed: %lx", rv);
    return -1;
}

// ECDSA: the device signs the bare digest and answers r || s; mbed TLS wants
// the DER SEQUENCE of the two INTEGERs.
int DeviceEcdsaSign(void* keyContext, mbedtls_md_type_t, const unsigned char* digest, size_t digestLength,
                    unsigned char* signature, size_t* signatureLength, int (*)(void*, unsigned char*, size_t), void*)
{
    const DeviceSignContext* device = DeviceContextFor(keyContext);
    if (device == nullptr || digest == nullptr || signatureLength == nullptr)
        return -1;
    unsigned char raw[kSignatureCapacity];
    size_t rawLength = 0;
    if (DeviceSign(*device, CKM_ECDSA, const_cast<unsigned char*>(digest), digestLength, raw, &rawLength) != CKR_OK)
        return -1;
    if (rawLength == 0 || rawLength % 2 != 0)
        return -1;
    size_t half = rawLength / 2;
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    unsigned char der[141];
    unsigned char* p = der + sizeof der;
    int length = -1;
    if (mbedtls_mpi_read_binary(&r, raw, half) == 0 && mbedtls_mpi_read_binary(&s, raw + half, half) == 0) {
        int total = 0, part = mbedtls_asn1_write_mpi(&p, der, &s);
        if (part >= 0 && (total += part, part = mbedtls_asn1_write_mpi(&p, der, &r)) >= 0 &&
            (total += part, part = mbedtls_asn1_write_len(&p, der, total)) >= 0 &&
            (total += part, part = mbedtls_asn1_write_tag(&p, der, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)) >=
                0)
            length = total + part;
    }
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    if (length < 0)
        return -1;
    std::memcpy(signature, p, static_cast<size_t>(length));
    *signatureLength = static_cast<size_t>(length);
    return 0;
}

unsigned char KeyUsageByte(unsigned int flags)
{
    unsigned char usage = 0;
    if (flags & CCryptoUtils::kUsageDigitalSignature)
        usage |= MBEDTLS_X509_KU_DIGITAL_SIGNATURE;
    if (flags & CCryptoUtils::kUsageCertSigning)
        usage |= MBEDTLS_X509_KU_KEY_CERT_SIGN;
    if (flags & CCryptoUtils::kUsageNonRepudiation)
        usage |= MBEDTLS_X509_KU_NON_REPUDIATION;
    return usage;
}

// 0 when the request's signature verifies with the public key it carries;
// otherwise mbed TLS's reason.
int VerifyCsrPem(const std::string& pem)
{
    mbedtls_x509_csr csr;
    mbedtls_x509_csr_init(&csr);
    int rc = mbedtls_x509_csr_parse(&csr, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1);
    const mbedtls_md_info_t* md = rc == 0 ? mbedtls_md_info_from_type(csr.sig_md) : nullptr;
    unsigned char hash[MBEDTLS_MD_MAX_SIZE];
    if (rc == 0 && md == nullptr)
        rc = MBEDTLS_ERR_X509_UNKNOWN_SIG_ALG;
    if (rc == 0)
        rc = mbedtls_md(md, csr.cri.p, csr.cri.len, hash);
    if (rc == 0)
        rc = mbedtls_pk_verify_ext(csr.sig_pk, csr.sig_opts, &csr.pk, csr.sig_md, hash, mbedtls_md_get_size(md),
                                   csr.sig.p, csr.sig.len);
    mbedtls_x509_csr_free(&csr);
    return rc;
}

// True unless the private key shows a modulus or exponent other than the
// public key's. A private key that does not show them is left to the check
// of the request's signature.
bool SameRsaKey(CCryptoUtils& utils, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey,
                mbedtls_pk_context& publicKey)
{
    mbedtls_pk_context fromPrivate;
    mbedtls_pk_init(&fromPrivate);
    std::string ignored;
    bool same = true;
    if (utils.LoadRSAPublicKey(ignored, session, privateKey, fromPrivate) == CKR_OK) {
        const mbedtls_rsa_context* a = mbedtls_pk_rsa(fromPrivate);
        const mbedtls_rsa_context* b = mbedtls_pk_rsa(publicKey);
        same = mbedtls_mpi_cmp_mpi(&a->N, &b->N) == 0 && mbedtls_mpi_cmp_mpi(&a->E, &b->E) == 0;
    }
    mbedtls_pk_free(&fromPrivate);
    return same;
}

}  // namespace

bool AppendSubjectAttribute(std::string& subject, const std::string& name, const std::string& value,
                            std::string& errorText)
{
    if (value.find('\\') != std::string::npos) {
        errorText = "The " + name + " value must not contain a backslash.";
        return false;
    }
    if (value.size() >= MBEDTLS_X509_MAX_DN_NAME_SIZE) {
        errorText = "The " + name + " value is too long (at most 255 bytes).";
        return false;
    }
    std::string escaped;
    for (char c : value) {
        if (c == ',')
            escaped += '\\';
        escaped += c;
    }
    if (!subject.empty())
        subject += ',';
    subject += name + "=" + escaped;
    return true;
}

std::string BuildRequestSubject(const CertificateFields& fields, std::string& errorText)
{
    errorText.clear();
    if (fields.email.size() < 3 || fields.email.find('@') == std::string::npos)
        errorText = "Invalid email address.";
    if (fields.commonName.size() < 3)
        errorText = "Invalid domain.";
    for (const std::string* value : {&fields.email, &fields.commonName, &fields.country, &fields.organization,
                                     &fields.locality, &fields.state, &fields.orgUnit}) {
        if (value->find(',') != std::string::npos) {
            errorText = "Certificate fields cannot contain \",\".";
            return std::string();
        }
    }
    // A country is its two-letter code, in capitals (CAs that match the
    // country with the request's compare the bytes): two ASCII letters of
    // either case are taken and stored upper-case.
    std::string country = fields.country;
    for (char& c : country) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (country.size() != 2 || country[0] < 'A' || country[0] > 'Z' || country[1] < 'A' || country[1] > 'Z') {
        errorText = "The country code must be two letters, such as US.";
        return std::string();
    }
    // Every value goes through the writer's own limits; with no comma left
    // nothing is escaped.
    const std::pair<const char*, const std::string*> parts[] = {
        {"CN", &fields.commonName}, {"C", &country},         {"O", &fields.organization},     {"L", &fields.locality},
        {"ST", &fields.state},      {"OU", &fields.orgUnit}, {"emailAddress", &fields.email},
    };
    std::string subject, refusal;
    for (size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
        bool always = i < 3;
        if (!always && parts[i].second->empty())
            continue;
        if (!AppendSubjectAttribute(subject, parts[i].first, *parts[i].second, refusal)) {
            errorText = refusal;
            return std::string();
        }
    }
    return subject;
}

int CCryptoUtils::WriteCsrPem(mbedtls_x509write_csr& writer, const std::string& subject, std::string& csrPem)
{
    int rc = mbedtls_x509write_csr_set_subject_name(&writer, subject.c_str());
    if (rc != 0) {
        if (m_log)
            m_log->logf(ostra::LOG_WARN, "Failed to set csr subject name: %d", rc);
        return rc;
    }
    std::vector<unsigned char> buffer(kCsrBufferSize, 0);
    rc = mbedtls_x509write_csr_pem(&writer, buffer.data(), buffer.size(), mbedtls_ctr_drbg_random, &rndCtrDrbg);
    if (rc != 0) {
        if (m_log)
            m_log->logf(ostra::LOG_WARN, "Failed to write csr: %d", rc);
        return rc;
    }
    csrPem.assign(reinterpret_cast<const char*>(buffer.data()));
    return 0;
}

int CCryptoUtils::SignCsrWithDeviceKey(CK_SESSION_HANDLE session, mbedtls_pk_context& publicKey,
                                       CK_OBJECT_HANDLE privateKey, const std::string& subject, std::string& csrPem,
                                       unsigned int keyUsage)
{
    if (publicKey.pk_info == nullptr)
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    mbedtls_x509write_csr writer;
    mbedtls_x509write_csr_init(&writer);
    mbedtls_x509write_csr_set_md_alg(&writer, MBEDTLS_MD_SHA256);
    DeviceSignContext device = {privateKey, session, this};
    int rc;
    {
        DeviceSigner signer(publicKey, device,
                            mbedtls_pk_get_type(&publicKey) == MBEDTLS_PK_RSA ? DeviceRsaSign : DeviceEcdsaSign);
        mbedtls_x509write_csr_set_key(&writer, &publicKey);
        unsigned char usage = KeyUsageByte(keyUsage);
        rc = usage != 0 ? mbedtls_x509write_csr_set_key_usage(&writer, usage) : 0;
        if (rc == 0)
            rc = WriteCsrPem(writer, subject, csrPem);
    }
    mbedtls_x509write_csr_free(&writer);
    return rc;
}

CK_RV CCryptoUtils::GenerateCsr(CK_SLOT_ID slot, const std::string& subject, const unsigned char* id, size_t idLength,
                                const std::string& pin, std::string& errorText, std::string& csrPem,
                                unsigned int keyUsage)
{
    csrPem.clear();
    CK_RV rv = pFunctionList->C_Initialize(nullptr);
    if (rv != CKR_OK)
        return rv;
    CFinalizeGuard finalize;
    CSessionGuard session;
    rv = OpenSessionAndLogin(session, errorText, slot, pin, CKU_USER, CKF_SERIAL_SESSION);
    if (rv != CKR_OK)
        return rv;
    return GenerateCsrInSession(session.m_session, subject, id, idLength, errorText, csrPem, keyUsage);
}

CK_RV CCryptoUtils::GenerateCsrInSession(CK_SESSION_HANDLE session, const std::string& subject, const unsigned char* id,
                                         size_t idLength, std::string& errorText, std::string& csrPem,
                                         unsigned int keyUsage)
{
    csrPem.clear();
    const std::string idText = IdDisplayText(std::string(reinterpret_cast<const char*>(id), idLength));
    // One private key and one public key with the ID: with two of either the
    // request could carry one pair's public key and the other's signature.
    CK_OBJECT_HANDLE handles[kMaxKeysPerId];
    CK_ULONG count = kMaxKeysPerId;
    CK_RV rv = FindObjectsById(session, CKO_PRIVATE_KEY, handles, count, id, idLength);
    if (rv != CKR_OK)
        return rv;
    if (count == 0) {
        errorText = "No private key found with the supplied ID.";
        return CKR_FUNCTION_FAILED;
    }
    if (count > 1) {
        errorText = "More than one private key has the ID " + idText + ": give each key pair an ID of its own.";
        return CKR_FUNCTION_FAILED;
    }
    CK_OBJECT_HANDLE privateKey = handles[0];
    count = kMaxKeysPerId;
    rv = FindObjectsById(session, CKO_PUBLIC_KEY, handles, count, id, idLength);
    if (rv != CKR_OK)
        return rv;
    if (count == 0) {
        errorText = "No public key found with the supplied ID.";
        return CKR_FUNCTION_FAILED;
    }
    if (count > 1) {
        errorText = "More than one public key has the ID " + idText + ": give each key pair an ID of its own.";
        return CKR_FUNCTION_FAILED;
    }
    CK_OBJECT_HANDLE publicHandle = handles[0];

    std::string keyType;
    rv = GetKeyTypeName(*this, errorText, session, publicHandle, keyType);
    if (rv != CKR_OK)
        return rv;
    if (keyType != "RSA" && keyType != "EC") {
        errorText = "Not a public key.";
        return CKR_FUNCTION_FAILED;
    }

    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    rv = keyType == "RSA" ? LoadRSAPublicKey(errorText, session, publicHandle, key)
                          : LoadECPublicKey(errorText, session, publicHandle, key);
    const std::string mismatch = "The public key with the ID " + idText + " is not the one of its private key.";
    if (rv == CKR_OK && keyType == "RSA" && !SameRsaKey(*this, session, privateKey, key)) {
        errorText = mismatch;
        rv = CKR_FUNCTION_FAILED;
    }
    if (rv == CKR_OK) {
        int rc = SignCsrWithDeviceKey(session, key, privateKey, subject, csrPem, keyUsage);
        if (rc != 0) {
            GetMbedTlsErrorText(rc, errorText);
            if (m_log)
                m_log->log(ostra::LOG_WARN, errorText);
            errorText = "Failed to sign the CSR.";
            csrPem.clear();
            rv = CKR_FUNCTION_FAILED;
        } else if ((rc = VerifyCsrPem(csrPem)) != 0) {
            // The device signed with a private key that is not the public
            // key's (an EC pair, whose private key shows no point to compare).
            GetMbedTlsErrorText(rc, errorText);
            if (m_log)
                m_log->logf(ostra::LOG_WARN, "The request does not verify: %s", errorText.c_str());
            errorText = mismatch;
            csrPem.clear();
            rv = CKR_FUNCTION_FAILED;
        }
    }
    mbedtls_pk_free(&key);
    return rv;
}

bool CCryptoUtils::GenerateKeyAndCsr(const std::string& subject, std::string& csrPem, std::string& keyPem)
{
    csrPem.clear();
    WipeText(keyPem);
    mbedtls_x509write_csr writer;
    mbedtls_x509write_csr_init(&writer);
    mbedtls_x509write_csr_set_md_alg(&writer, MBEDTLS_MD_SHA256);
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    std::vector<unsigned char> buffer(kCsrBufferSize, 0);

    int rc = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (rc == 0)
        rc = mbedtls_rsa_gen_key(mbedtls_pk_rsa(key), mbedtls_ctr_drbg_random, &rndCtrDrbg, 2048,
                                 static_cast<int>(m_rsaExponent));
    if (rc == 0) {
        mbedtls_x509write_csr_set_key(&writer, &key);
        rc = WriteCsrPem(writer, subject, csrPem);
    }
    if (rc == 0)
        rc = mbedtls_pk_write_key_pem(&key, buffer.data(), buffer.size());
    if (rc == 0)
        keyPem.assign(reinterpret_cast<const char*>(buffer.data()));
    mbedtls_platform_zeroize(buffer.data(), buffer.size());
    mbedtls_x509write_csr_free(&writer);
    mbedtls_pk_free(&key);
    if (rc == 0)
        return true;
    csrPem.clear();
    WipeText(keyPem);
    std::string text;
    GetMbedTlsErrorText(rc, text);
    if (m_log)
        m_log->log(ostra::LOG_WARN, text);
    return false;
}

CK_RV CCryptoUtils::SavePrivateKeyPem(std::string& errorText, const std::string& path, std::string& keyPem,
                                      std::string& csrPem)
{
    // Owner-only from the moment the temporary file exists, renamed over
    // path only once all of it is on disk.
    std::string why;
    bool saved = WriteFileAtomically(path, keyPem.data(), keyPem.size(), FileAccess::kOwnerOnly, why);
    WipeText(keyPem);
    if (saved)
        return CKR_OK;
    csrPem.clear();
    errorText = "Unable to save to file.\n" + why;
    if (m_log)
        m_log->logf(ostra::LOG_WARN, "Cannot save pem in file '%s': %s", path.c_str(), why.c_str());
    return CKR_FUNCTION_FAILED;
}
