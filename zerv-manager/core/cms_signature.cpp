// CMS (SignedData) signatures made with a key that stays on the device, and
// their verification against a CA bundle.
//
// Signing goes through libp11 rather than OpenSSL's PKCS#11 engine: the
// engine cannot be loaded twice in one process and never finalizes the
// provider once it has loaded a key, so the manager's next device operation
// would fail. A libp11 context is loaded per signing object and unloaded
// (finalizing the provider) when the object is done.

#include "crypto_utils.h"

#include "file_reader.h"
#include "file_writer.h"

#include <libp11.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// An enveloping signature holds the whole content and is built in memory
// before it is written, so its input is bounded.
constexpr off_t kMaxEnvelopedBytes = off_t(1) << 30;
// A signature is read whole, so it is bounded before it is opened: by what an
// enveloping signature of the largest signed file takes in S/MIME's base64,
// with room for its certificates.
constexpr uint64_t kMaxSignatureFileBytes = uint64_t(2) << 30;

struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// What the verification callback needs of the running VerifyFile call.
struct VerifyState {
    CCryptoUtils* owner;
    std::string* errorText;
    const bool* acceptSelfSigned;
};

int VerifyStateIndex()
{
    static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa {};
    struct stat sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IdEquals(const unsigned char* a, size_t aLength, const unsigned char* b, size_t bLength)
{
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

int VerifyCertCallback(int ok, X509_STORE_CTX* ctx)
{
    if (ok != 0)
        return ok;
    X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
    auto* state = static_cast<VerifyState*>(X509_STORE_get_ex_data(store, VerifyStateIndex()));
    if (state == nullptr)
        return ok;
    int error = X509_STORE_CTX_get_error(ctx);
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    CertInfo info;
    if (cert != nullptr)
        GetCertInfo(info, cert);
    std::string subjectIssuer = GetCertSubjectIssuer(info);
    ostra::ILogTarget* log = state->owner->m_log;
    if (log) {
        log->log(ostra::LOG_INFO, "Certificate verification failed.");
        log->log(ostra::LOG_INFO, subjectIssuer);
    }
    if (error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
        if (log)
            log->log(ostra::LOG_INFO, "Self signed certificate.");
        if (*state->acceptSelfSigned)
            return 1;
    }
    // Each refused certificate: the reason on the line that says it failed,
    // then the certificate.
    std::string& text = *state->errorText;
    if (!text.empty())
        text += "\n";
    text +=
        std::string("Certificate verification failed: ") + X509_verify_cert_error_string(error) + ".\n" + subjectIssuer;
    return 0;
}

// The verification store: the CA bundle and OpenSSL's hashed default
// directory. Null when the bundle cannot be loaded (the reason goes to errors).
// The store of the certificates (and revocation lists) of the bundle's PEM
// bytes, as read once from caBundle; null when it holds none.
X509_STORE* BuildStore(const std::string& caBundle, const std::vector<unsigned char>& bundle, BIO* errors)
{
    StorePtr store(X509_STORE_new());
    if (!store)
        return nullptr;
    BioPtr pem(BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())));
    STACK_OF(X509_INFO)* items = pem ? PEM_X509_INFO_read_bio(pem.get(), nullptr, nullptr, nullptr) : nullptr;
    int added = 0;
    for (int i = 0; items != nullptr && i < sk_X509_INFO_num(items); ++i) {
        X509_INFO* item = sk_X509_INFO_value(items, i);
        if (item->x509 != nullptr && X509_STORE_add_cert(store.get(), item->x509) == 1)
            ++added;
        if (item->crl != nullptr && X509_STORE_add_crl(store.get(), item->crl) == 1)
            ++added;
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    if (added == 0) {
        BIO_printf(errors, "Error loading file %s\n", caBundle.c_str());
        return nullptr;
    }
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (lookup == nullptr)
        return nullptr;
    X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT);
    ERR_clear_error();
    return store.release();
}

// Opens path through the regular-file reader (a regular file of at most
// limit bytes, 0: any size) into bio, which then owns the descriptor; bio
// stays empty when the file is missing or cannot be read.
ReadResult OpenChecked(const std::string& path, uint64_t limit, BioPtr& bio, std::string& why)
{
    int fd = -1;
    ReadResult opened = zerv::OpenRegularFile(path, limit, fd, why);
    if (opened == ReadResult::kRead) {
        bio.reset(BIO_new_fd(fd, BIO_CLOSE));
        if (!bio)
            close(fd);
    }
    return opened;
}

void LogOpenSslErrors(ostra::ILogTarget* log, BIO* errors)
{
    if (errors == nullptr)
        return;
    std::string text = GetOpenSslErrorText(errors);
    if (log != nullptr && !text.empty())
        log->log(ostra::LOG_INFO, text);
}

}  // namespace

std::string CaBundlePath(const std::string& resourcesDir)
{
    if (!resourcesDir.empty()) {
        std::string local = resourcesDir + "/ca-certificates.crt";
        if (access(local.c_str(), R_OK) == 0)
            return local;
    }
    return kSystemCaBundle;
}

std::string GetNameEntry(X509_NAME* name, int nid)
{
    if (name == nullptr)
        return std::string();
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return std::string();
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    if (data == nullptr)
        return std::string();
    const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
    size_t length = static_cast<size_t>(ASN1_STRING_length(data));
    return std::string(bytes, strnlen(bytes, length));
}

void GetNameFields(X509_NAME* name, CertName& fields)
{
    fields.commonName = GetNameEntry(name, NID_commonName);
    fields.country = GetNameEntry(name, NID_countryName);
    fields.locality = GetNameEntry(name, NID_localityName);
    fields.organization = GetNameEntry(name, NID_organizationName);
    fields.mail = GetNameEntry(name, NID_rfc822Mailbox);
}

void GetCertInfo(CertInfo& info, X509* cert)
{
    GetNameFields(X509_get_subject_name(cert), info.subject);
    GetNameFields(X509_get_issuer_name(cert), info.issuer);
    info.notAfter = tm{};
    info.notBefore = tm{};
    ASN1_TIME_to_tm(X509_get0_notAfter(cert), &info.notAfter);
    ASN1_TIME_to_tm(X509_get0_notBefore(cert), &info.notBefore);
    info.serial.clear();
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (serial == nullptr)
        return;
    BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
    if (number == nullptr)
        return;
    char* hex = BN_bn2hex(number);
    if (hex != nullptr) {
        info.serial = hex;
        OPENSSL_free(hex);
    }
    BN_free(number);
}

std::string GetCertSubjectIssuer(const CertInfo& info)
{
    return "Subject: " + info.subject.commonName + "\n" + "Issuer: " + info.issuer.commonName;
}

PKCS11_CTX* CCryptoUtils::LoadEngine(std::string& errorText, const std::string& providerPath,
                                     const std::string& tokenSerial)
{
    UnloadEngine();
    m_p11 = PKCS11_CTX_new();
    if (m_p11 == nullptr || PKCS11_CTX_load(m_p11, providerPath.c_str()) != 0) {
        if (m_log)
            m_log->log(ostra::LOG_WARN, "Failed to load pkcs11 engine.");
        errorText = "Failed to load crypto engine.";
        if (m_p11 != nullptr)
            PKCS11_CTX_free(m_p11);
        m_p11 = nullptr;
        return nullptr;
    }
    if (PKCS11_enumerate_slots(m_p11, &m_p11Slots, &m_p11SlotCount) != 0) {
        m_p11Slots = nullptr;
        m_p11SlotCount = 0;
    }
    for (unsigned int i = 0; i < m_p11SlotCount; ++i) {
        PKCS11_TOKEN* token = m_p11Slots[i].token;
        if (token != nullptr && token->serialnr != nullptr && tokenSerial == token->serialnr) {
            m_p11Slot = &m_p11Slots[i];
            break;
        }
    }
    if (m_p11Slot == nullptr) {
        if (m_log)
            m_log->logf(ostra::LOG_WARN, "No token with serial number %s.", tokenSerial.c_str());
        errorText = "The selected device was not found.";
        UnloadEngine();
        return nullptr;
    }
    return m_p11;
}

void CCryptoUtils::UnloadEngine()
{
    if (m_p11 == nullptr)
        return;
    if (m_p11Slots != nullptr)
        PKCS11_release_all_slots(m_p11, m_p11Slots, m_p11SlotCount);
    m_p11Slots = nullptr;
    m_p11SlotCount = 0;
    m_p11Slot = nullptr;
    PKCS11_CTX_unload(m_p11);  // C_Finalize
    PKCS11_CTX_free(m_p11);
    m_p11 = nullptr;
}

CK_RV CCryptoUtils::SignFile(std::string& errorText, const std::string& pin, const unsigned char* id, size_t idLength,
                             const std::string& inputPath, const std::string& outputPath, bool binary, bool detached,
                             const std::vector<unsigned char>* certificate)
{
    if (m_p11 == nullptr || m_p11Slot == nullptr) {
        errorText = "Failed to load crypto engine.";
        if (m_log)
            m_log->log(ostra::LOG_WARN, "Engine not loaded.");
        return CKR_FUNCTION_FAILED;
    }
    BioPtr errors(BIO_new(BIO_s_mem()));
    CK_RV result = CKR_FUNCTION_FAILED;
    auto fail = [&](const char* text) {
        if (text != nullptr) {
            if (m_log)
                m_log->log(ostra::LOG_WARN, text);
            errorText = text;
        }
        LogOpenSslErrors(m_log, errors.get());
        if (errorText.empty())
            errorText = "Failed to sign file.";
        return result;
    };

    if (inputPath == outputPath || SameFile(inputPath, outputPath))
        return fail("The output file must not be the input file.");

    PKCS11_TOKEN* token = m_p11Slot->token;
    if (token->loginRequired && PKCS11_login(m_p11Slot, 0, pin.c_str()) != 0)
        return fail("Zerv Login failed.");

    // Several certificates may share an ID (one self-signed, one a CA
    // issued for the same key): the one chosen is told by its bytes.
    X509Ptr chosen;
    if (certificate != nullptr) {
        const unsigned char* bytes = certificate->data();
        chosen.reset(d2i_X509(nullptr, &bytes, static_cast<long>(certificate->size())));
        if (!chosen)
            return fail("Failed to read the chosen certificate.");
    }
    X509* cert = nullptr;
    PKCS11_CERT* certs = nullptr;
    unsigned int certCount = 0;
    if (PKCS11_enumerate_certs(token, &certs, &certCount) == 0) {
        for (unsigned int i = 0; i < certCount && cert == nullptr; ++i)
            if (IdEquals(certs[i].id, certs[i].id_len, id, idLength) && certs[i].x509 != nullptr &&
                (!chosen || X509_cmp(certs[i].x509, chosen.get()) == 0))
                cert = certs[i].x509;
    }
    if (cert == nullptr) {
        if (m_log)
            m_log->log(ostra::LOG_INFO, "Failed to load certificate from device.");
        errorText = "Failed to load certificate from device.";
        return fail(nullptr);
    }

    // The private key under the ID whose public key is the certificate's;
    // with none, the first, which the library's check below then refuses.
    PkeyPtr key;
    PKCS11_KEY* keys = nullptr;
    unsigned int keyCount = 0;
    if (PKCS11_enumerate_keys(token, &keys, &keyCount) == 0) {
        for (unsigned int i = 0; i < keyCount; ++i) {
            if (!keys[i].isPrivate || !IdEquals(keys[i].id, keys[i].id_len, id, idLength))
                continue;
            PkeyPtr candidate(PKCS11_get_private_key(&keys[i]));
            if (!candidate)
                continue;
            const bool pairs = X509_check_private_key(cert, candidate.get()) == 1;
            if (pairs || !key)
                key = std::move(candidate);
            if (pairs)
                break;
        }
    }
    ERR_clear_error();  // the checks of keys that were not the certificate's
    if (!key)
        return fail("Failed to load private key handle.");

    // What is no regular file (a FIFO would block) is refused before it is opened.
    std::string why;
    if (CheckRegularFile(inputPath, 0, why) == ReadResult::kRefused)
        return fail(why.c_str());
    BioPtr input(BIO_new_file(inputPath.c_str(), binary ? "rb" : "r"));
    if (!input)
        return fail("Failed to open input file.");
    struct stat inputStat {};
    if (!detached && (stat(inputPath.c_str(), &inputStat) != 0 || inputStat.st_size > kMaxEnvelopedBytes))
        return fail("The file is too large for an enveloping signature; sign it detached.");

    // Text mode signs the lines in canonical CRLF form and nothing else: no
    // MIME header is added to the content, so a text-mode detached signature
    // verifies against the file itself, with our verifier and with other tools.
    unsigned int flags = CMS_PARTIAL;
    if (detached)
        flags |= CMS_DETACHED;
    if (binary)
        flags |= CMS_BINARY;
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, input.get(), flags));
    if (!cms)
        return fail(nullptr);
    // The library checks that the key is the certificate's.
    if (CMS_add1_signer(cms.get(), cert, key.get(), nullptr, flags) == nullptr)
        return fail("Failed to add signer. The certificate's public key is not the private key with its ID.");
    // Here the device signs: its failure is not a file's.
    if (CMS_final(cms.get(), input.get(), nullptr, flags) != 1) {
        if (m_log)
            m_log->log(ostra::LOG_WARN, "Failed to finalize CMS.");
        return fail("Failed to sign: the device did not sign with the private key.");
    }
    BioPtr der(BIO_new(BIO_s_mem()));
    if (!der || i2d_CMS_bio(der.get(), cms.get()) != 1)
        return fail("Failed to write CMS.");
    char* data = nullptr;
    long length = BIO_get_mem_data(der.get(), &data);
    // Written beside the target and renamed over it when whole.
    if (length <= 0 || !WriteFileAtomically(outputPath, data, static_cast<size_t>(length), FileAccess::kShared, why)) {
        std::string text = "Failed to open output file.\n" + why;
        return fail(text.c_str());
    }
    errorText.clear();
    return CKR_OK;
}

CK_RV CCryptoUtils::VerifyFile(std::string& errorText, const std::string& caBundle, const std::string& signaturePath,
                               const std::string& dataPath, std::vector<CertInfo>& signers, bool binary,
                               bool acceptSelfSigned)
{
    BioPtr errors(BIO_new(BIO_s_mem()));
    // Each file named is opened once, by the one regular-file reader, and
    // OpenSSL gets its bytes or its descriptor: what was checked (a regular
    // file, within its bound) is what is read, and a FIFO swapped in
    // afterwards is never opened.
    std::string checked;  // why a file is not read
    std::string caRefused;
    std::string missing;
    std::vector<unsigned char> bundle;
    if (ReadRegularFile(caBundle, kMaxCaBundleSize, bundle, checked) == ReadResult::kRefused)
        caRefused = "Failed to load CA certificates. " + checked;
    StorePtr store(caRefused.empty() ? BuildStore(caBundle, bundle, errors.get()) : nullptr);
    signers.clear();
    CK_RV result = CKR_FUNCTION_FAILED;
    BioPtr signature, data;
    CmsPtr cms;
    VerifyState state{this, &errorText, &acceptSelfSigned};
    const char* text = nullptr;

    if (!store) {
        text = caRefused.empty() ? "Failed to load CA certificates." : caRefused.c_str();
    } else {
        X509_STORE_set_ex_data(store.get(), VerifyStateIndex(), &state);
        X509_STORE_set_verify_cb(store.get(), VerifyCertCallback);
        if (OpenChecked(signaturePath, kMaxSignatureFileBytes, signature, checked) == ReadResult::kRefused)
            text = checked.c_str();
        else if (!signature)
            text = (missing = "Failed to open the signature file " + signaturePath + ".").c_str();
    }
    if (text == nullptr) {
        cms.reset(d2i_CMS_bio(signature.get(), nullptr));
        if (!cms) {
            // The DER attempt has read part of the file: S/MIME starts again
            // from its beginning.
            ERR_clear_error();
            BIO* content = nullptr;
            // In binary mode the content part keeps its line ends; otherwise
            // they become CRLF, the canonical form a text signature covers.
            if (BIO_reset(signature.get()) == 0)
                cms.reset(SMIME_read_CMS_ex(signature.get(), binary ? CMS_BINARY : 0, &content, nullptr));
            data.reset(content);
        }
        if (!cms)
            text = "Invalid signature file.";
    }
    if (text == nullptr) {
        // The content the signature holds itself: embedded, or the first
        // part of an S/MIME message.
        bool ownContent = !CMS_is_detached(cms.get()) || data;
        if (!ownContent) {
            if (!dataPath.empty() && OpenChecked(dataPath, 0, data, checked) == ReadResult::kRefused)
                errorText = checked;
            if (!data && errorText.empty())
                errorText = "Detached signature found but could not open detached file data.";
        }
        unsigned int flags = binary ? CMS_BINARY : 0;
        if (CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, flags) == 1)
            result = CKR_OK;
        BioPtr named;
        if (result == CKR_OK && ownContent && !dataPath.empty() &&
            OpenChecked(dataPath, 0, named, checked) == ReadResult::kRefused) {
            result = CKR_FUNCTION_FAILED;
            errorText = checked;
        } else if (result == CKR_OK && ownContent && !dataPath.empty()) {
            // A file was named beside a signature that holds its own content:
            // the verdict is about that file, so it must be the content signed
            // (read as a detached signature's data is, lines canonical in text
            // mode). The signer's certificate was checked above.
            if (!named || CMS_verify(cms.get(), nullptr, store.get(), named.get(), nullptr,
                                     flags | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
                result = CKR_FUNCTION_FAILED;
                errorText = named ? "The signature holds its own content, which is not the content of the signed "
                                    "file."
                                  : "The signature holds its own content; the signed file could not be opened.";
            }
        }
        // Signers are matched to the certificates the signature carries even
        // when the verification stopped before it did so (no data, say).
        ERR_print_errors(errors.get());  // keep the verification's reasons for the log
        CMS_set1_signers_certs(cms.get(), nullptr, 0);
        ERR_clear_error();
        STACK_OF(X509)* list = CMS_get0_signers(cms.get());
        for (int i = 0; list != nullptr && i < sk_X509_num(list); ++i) {
            CertInfo info;
            GetCertInfo(info, sk_X509_value(list, i));
            if (m_log)
                m_log->logf(ostra::LOG_INFO, "Signer:%s", info.subject.commonName.c_str());
            signers.push_back(std::move(info));
        }
        sk_X509_free(list);
    }
    if (store)
        X509_STORE_set_ex_data(store.get(), VerifyStateIndex(), nullptr);
    if (result == CKR_OK) {
        errorText.clear();
        return result;
    }
    // Once the signature file was opened, the failure is a verdict on it:
    // it names the signature file and the signed file.
    const bool verdict = store && signature;
    if (text != nullptr)
        errorText = text;
    LogOpenSslErrors(m_log, errors.get());
    if (errorText.empty())
        errorText = "Invalid signature.";
    if (verdict)
        errorText += "\nSignature file: " + signaturePath +
                     "\nSigned file: " + (dataPath.empty() ? std::string("none named") : dataPath);
    return result;
}
