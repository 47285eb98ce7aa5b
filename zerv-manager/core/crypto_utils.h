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
#include <ctime>
#include <string>
#include <vector>

typedef struct engine_st ENGINE;

// ---- CMS signatures and one-time codes: types ----
typedef struct PKCS11_ctx_st PKCS11_CTX;
typedef struct PKCS11_slot_st PKCS11_SLOT;
typedef struct x509_st X509;
typedef struct X509_name_st X509_NAME;

// The five fields of an X.509 name the program shows: the bytes of the first
// entry with that attribute, empty when the name has none.
struct CertName {
    std::string commonName;
    std::string country;
    std::string locality;
    std::string organization;
    std::string mail;  // the mail (rfc822Mailbox) attribute, not emailAddress
};

// One signer certificate as the verify dialog shows it.
struct CertInfo {
    CertName subject;
    CertName issuer;
    struct tm notBefore {};  // UTC fields
    struct tm notAfter {};
    std::string serial;      // upper-case hexadecimal, empty without a serial
};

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

    // ---- CMS signatures (cms_signature.cpp) ----
    // Signing reaches the device through a libp11 context of its own on the
    // provider file providerPath, on the token whose serial number is
    // tokenSerial (IDs alone are ambiguous with several devices connected).
    // The program passes ResourcesDirectory() + "/libzerv.so", whatever
    // provider its settings name. Returns the context, or null with errorText
    // set. A context already held is unloaded first. A provider scope that is
    // open when the context loads is joined, and ended when it unloads.
    PKCS11_CTX* LoadEngine(std::string& errorText, const std::string& providerPath,
                           const std::string& tokenSerial);
    // Unloads the context; this finalizes the provider, so call it (or let
    // the destructor call it) before the next device operation of the
    // manager, and never inside a provider scope that must go on.
    void UnloadEngine();
    // Signs inputPath with the certificate and private key whose CKA_ID is
    // id, logging in with the user PIN, and writes a DER signature to
    // outputPath: detached (the content left out) or enveloping. binary keeps
    // the bytes as they are; otherwise lines are signed in canonical CRLF
    // form, which is what a verifier in text mode checks. The output is
    // written only when the whole signature was made; an output that is the
    // input is refused. Returns CKR_OK or CKR_FUNCTION_FAILED with errorText.
    CK_RV SignFile(std::string& errorText, const std::string& pin, const unsigned char* id, size_t idLength,
                   const std::string& inputPath, const std::string& outputPath, bool binary, bool detached);
    // Checks a DER or S/MIME signature against the PEM CA bundle caBundle
    // (see CaBundlePath) and fills signers with every signer's certificate,
    // also when the check fails. dataPath is the signed file of a detached
    // signature. Returns CKR_OK (errorText left empty) or CKR_FUNCTION_FAILED
    // with the sentence to show.
    CK_RV VerifyFile(std::string& errorText, const std::string& caBundle, const std::string& signaturePath,
                     const std::string& dataPath, std::vector<CertInfo>& signers, bool binary,
                     bool acceptSelfSigned);

    // ---- one-time codes (one_time_code.cpp) ----
    // HOTP over the 64-bit counter (high half first on the wire), the HMAC
    // computed by the device with key in the caller's logged-in session.
    // code gets digits (1 to 8) decimal digits, leading zeros kept, and is
    // written only on success. A MAC shorter than 19 bytes fails with
    // CKR_FUNCTION_FAILED; digits out of range give CKR_ARGUMENTS_BAD; the
    // provider's own failures are returned unchanged.
    CK_RV ComputeOtpCode(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                         int digits, uint32_t counterLow, uint32_t counterHigh, std::string& code);

    uint32_t m_rsaExponent = 65537;
    ostra::ILogTarget* m_log = nullptr;
    ENGINE* m_engine = nullptr;
    // The signing context and its slots (LoadEngine to UnloadEngine).
    PKCS11_CTX* m_p11 = nullptr;
    PKCS11_SLOT* m_p11Slots = nullptr;
    unsigned int m_p11SlotCount = 0;
    PKCS11_SLOT* m_p11Slot = nullptr;  // the chosen token's slot

private:
    // Seeds the shared generator the first time; throws std::runtime_error
    // "Failed to initialize rnd." when seeding fails, and the next object tries again.
    void InitRnd();
};

void GetMbedTlsErrorText(int error, std::string& text);
// OpenSSL's error queue printed into bio, then all of bio's content.
std::string GetOpenSslErrorText(BIO* bio);

// ---- CMS signatures and one-time codes: functions ----
// The CA bundle for verification: "ca-certificates.crt" in resourcesDir when
// it exists, else the system's /etc/ssl/certs/ca-certificates.crt. Never one
// in the current directory: a planted file would decide what is trusted.
std::string CaBundlePath(const std::string& resourcesDir);
void GetCertInfo(CertInfo& info, X509* cert);
void GetNameFields(X509_NAME* name, CertName& fields);
std::string GetNameEntry(X509_NAME* name, int nid);
// "Subject: " + subject CN + "\n" + "Issuer: " + issuer CN.
std::string GetCertSubjectIssuer(const CertInfo& info);

// Time-based codes count 30-second steps since 1970-01-01 UTC.
constexpr uint64_t kOtpStepSeconds = 30;
uint64_t OtpTimeStep(uint64_t unixSeconds);
// The current step from the system's real-time clock, and the whole seconds
// left in it (1 to 30).
uint64_t OtpCurrentStep(int* secondsLeft = nullptr);

// The largest secret the enrolment stores.
constexpr size_t kOtpSecretMaxBytes = 512;
// Decodes a base32 one-time-code secret (RFC 4648, either case; blanks, tabs,
// line breaks and "-" skipped; 0, 1 and 8 read as O, L and B; "=" ends it).
// A secret that decodes to nothing or holds another character gives
// "Failed to decode base32 key."; one longer than maxBytes is refused, never
// cut. Returns CKR_OK with secret filled, or CKR_ARGUMENTS_BAD with errorText.
CK_RV ParseOtpSecret(const std::string& text, std::vector<unsigned char>& secret, std::string& errorText,
                     size_t maxBytes = kOtpSecretMaxBytes);
