#pragma once
// The manager's window-free utility object for key, certificate, request,
// one-time-code and signature work on the device, and the process-wide random
// generator it seeds.

#include "logtarget.h"
#include "pkcs11_guards.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <openssl/bio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

typedef struct engine_st ENGINE;
typedef struct mbedtls_pk_context mbedtls_pk_context;
typedef struct mbedtls_x509write_csr mbedtls_x509write_csr;

// The shared random generator: seeded once per process by the first
// CCryptoUtils, never reseeded or freed. Draw from it on the GUI thread only.
extern mbedtls_entropy_context rndEntropy;
extern mbedtls_ctr_drbg_context rndCtrDrbg;
extern std::atomic<bool> rndInitialized;

class CCryptoUtils {
public:
    CCryptoUtils();                                  // no log target
    explicit CCryptoUtils(ostra::ILogTarget* log);   // not owned
    ~CCryptoUtils();
    CCryptoUtils(const CCryptoUtils&) = delete;
    CCryptoUtils& operator=(const CCryptoUtils&) = delete;

    // Opens a session on slot into the guard and logs in with the UTF-8 PIN.
    // CKR_USER_ALREADY_LOGGED_IN counts as success. On failure errorText gets
    // the user's sentence and the provider's value is returned.
    CK_RV OpenSessionAndLogin(CSessionGuard& guard, std::string& errorText, CK_SLOT_ID slot,
                              const std::string& pin, CK_USER_TYPE userType, CK_FLAGS flags);

    // ---- Certificate requests (cert_request.cpp) ----
    // Key-usage flags of a request: each bit adds one usage to the key usage
    // extension; with none set the request carries no such extension.
    enum : unsigned int { kUsageDigitalSignature = 1, kUsageCertSigning = 2, kUsageNonRepudiation = 4 };

    // A PKCS#10 request (PEM) for the key pair with this CKA_ID on the slot,
    // signed by the device's private key (RSA PKCS#1 v1.5 or ECDSA, SHA-256).
    // subject is a distinguished name in mbed TLS's text form ("CN=a,O=b").
    // Logs in as the user in a read-only session. On failure errorText gets
    // the user's sentence and csrPem stays empty.
    CK_RV GenerateCsr(CK_SLOT_ID slot, const std::string& subject, const unsigned char* id, size_t idLength,
                      const std::string& pin, std::string& errorText, std::string& csrPem, unsigned int keyUsage);
    // The request writer's part of GenerateCsr, inside the caller's logged-in
    // session: publicKey is the device key's public half, privateKey the handle
    // that signs. Returns 0 or a negative mbed TLS code.
    int SignCsrWithDeviceKey(CK_SESSION_HANDLE session, mbedtls_pk_context& publicKey, CK_OBJECT_HANDLE privateKey,
                             const std::string& subject, std::string& csrPem, unsigned int keyUsage);
    // Sets the subject on writer and writes the request as PEM (at most 4096
    // bytes) with the shared generator. Returns 0 or a negative mbed TLS code.
    int WriteCsrPem(mbedtls_x509write_csr& writer, const std::string& subject, std::string& csrPem);
    // A fresh 2048-bit RSA key made in software and a request for it (the
    // network daemon's TLS key). keyPem is the unencrypted PKCS#1 key: hand it
    // to SavePrivateKeyPem, which wipes it, or to WipeText when it is dropped.
    // False on failure (logged), both outputs empty.
    bool GenerateKeyAndCsr(const std::string& subject, std::string& csrPem, std::string& keyPem);
    // Writes keyPem to path, owner-only (0600), through a temporary file in the
    // same folder renamed over path once every write, the flush and the close
    // succeeded. keyPem is wiped in every case. On failure csrPem is emptied
    // too, so a request is never sent for a key that was not saved: errorText
    // gets the sentence and 6 is returned.
    CK_RV SavePrivateKeyPem(std::string& errorText, const std::string& path, std::string& keyPem,
                            std::string& csrPem);

    // ---- Imports (object_import.cpp) ----
    // The first certificate of a PEM or DER file (one or several
    // certificates) as a public token certificate object with this label and
    // ID, in a read-write session without login.
    CK_RV ImportCertificate(std::string& errorText, CK_SLOT_ID slot, const std::string& label,
                            const unsigned char* id, size_t idLength, const std::string& path);
    // An RSA private key file (PEM, optionally encrypted with password; empty
    // for none) as a private key object and its public key object, both with
    // this label and ID, logged in as the user with pin. Any other kind of key
    // is refused before a device call.
    CK_RV ImportPrivateKeyFile(std::string& errorText, const std::string& password, const std::string& pin,
                               CK_SLOT_ID slot, const std::string& label, const std::string& id,
                               const std::string& path);
    // The same for a key held as text (PEM). Every copy of the key made here is
    // zeroed before it is freed.
    CK_RV ImportPrivateKey(std::string& errorText, const std::string& password, const std::string& pin,
                           CK_SLOT_ID slot, const std::string& label, const std::string& id,
                           const std::string& keyText);
    // A secret key object (token, sensitive, not extractable) holding secret,
    // in the caller's read-write, logged-in session. The one-time-code
    // enrolment passes the label "2fa" and CKK_GENERIC_SECRET.
    CK_RV ImportSecretKey(CK_SESSION_HANDLE session, const std::string& label, const std::string& id,
                          const std::vector<unsigned char>& secret, CK_KEY_TYPE keyType, bool privateObject,
                          CK_OBJECT_HANDLE& handle);
    // ---- end of certificate requests and imports ----

    uint32_t m_rsaExponent = 65537;
    ostra::ILogTarget* m_log = nullptr;
    ENGINE* m_engine = nullptr;

private:
    // Seeds the shared generator the first time; throws std::runtime_error
    // "Failed to initialize rnd." when seeding fails, and the next object tries again.
    void InitRnd();
};

void GetMbedTlsErrorText(int error, std::string& text);
// OpenSSL's error queue printed into bio, then all of bio's content.
std::string GetOpenSslErrorText(BIO* bio);

// Appends name=value to a request subject in mbed TLS's text form, with
// commas in the value escaped so that a value never adds an attribute of its
// own. A value that mbed TLS cannot encode (a backslash, or 256 bytes or
// more) is refused: false, errorText says why and subject is unchanged.
bool AppendSubjectAttribute(std::string& subject, const std::string& name, const std::string& value,
                            std::string& errorText);

// Overwrites the text's bytes, then empties it: for a private key's PEM text
// that is dropped without being saved (cert_request.cpp).
void WipeText(std::string& text);
