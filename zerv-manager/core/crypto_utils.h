#pragma once
// The manager's window-free utility object for key, certificate, request,
// one-time-code and signature work on the device, and the process-wide random
// generator it seeds.

#include "command_context.h"  // WipeText
#include "logtarget.h"
#include "pkcs11_guards.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <openssl/bio.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct engine_st ENGINE;
typedef struct mbedtls_pk_context mbedtls_pk_context;
typedef struct mbedtls_x509write_csr mbedtls_x509write_csr;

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
    std::string serial;  // upper-case hexadecimal, empty without a serial
};

// The shared random generator: seeded once per process by the first
// CCryptoUtils, never reseeded or freed. Draw from it on the GUI thread only.
extern mbedtls_entropy_context rndEntropy;
extern mbedtls_ctr_drbg_context rndCtrDrbg;
extern std::atomic<bool> rndInitialized;

// Largest attribute value the object helpers accept from a device, checked
// before anything is allocated: a certificate's DER (the largest value the
// manager reads) is a few kilobytes, an RSA modulus of 16384 bits 2 KiB.
constexpr CK_ULONG kMaxAttributeSize = 64 * 1024;
// Capacity of one class's listing.
constexpr CK_ULONG kMaxListedObjects = 256;

// One object of the token as the object browser shows it.
struct TokenObject {
    CK_OBJECT_CLASS objectClass = 0;
    std::string id;       // the raw CKA_ID bytes: what every later operation matches
    std::string idText;   // the ID for display (GetIdAndLabel's rule)
    std::string label;    // UTF-8
    std::string keyType;  // "RSA", "EC", "AES", ...; empty for certificates
};

// The EC curves a key can be generated on: family index and size in bits as
// the EC key dialog offers them (named curves that mbed TLS can read and
// write). A device without one of them answers CKR_CURVE_NOT_SUPPORTED,
// which comes back unchanged; the emulated device makes all of them.
struct EcCurveChoice {
    int family;
    int bits;
    const char* name;  // the curve's usual name
};
extern const EcCurveChoice kEcCurves[];
extern const size_t kEcCurveCount;
// The dialog texts of the families, by index.
extern const char* const kEcFamilies[];
extern const size_t kEcFamilyCount;

// A private key read from a key file and checked to fit the device, with
// the label and ID it is to be imported under; its numbers are zeroed when
// it goes.
struct RsaKeyNumbers;
class CKeyToImport {
public:
    CKeyToImport();
    ~CKeyToImport();
    CKeyToImport(const CKeyToImport&) = delete;
    CKeyToImport& operator=(const CKeyToImport&) = delete;

    // The ID it is imported under, once the typed ID is resolved.
    void SetId(const std::string& id) { m_id = id; }

private:
    friend class CCryptoUtils;
    std::unique_ptr<RsaKeyNumbers> m_numbers;
    std::string m_label;
    std::string m_id;
};

// What the caller chooses of a key made on the device; the rest of each
// template is fixed by the key's kind.
struct KeyOptions {
    bool token = true;         // CKA_TOKEN (of both halves of a pair)
    bool isPrivate = true;     // CKA_PRIVATE of the private or secret key
    bool extractable = false;  // CKA_EXTRACTABLE of the private or secret key
};

class CCryptoUtils {
public:
    CCryptoUtils();                                 // no log target
    explicit CCryptoUtils(ostra::ILogTarget* log);  // not owned
    ~CCryptoUtils();
    CCryptoUtils(const CCryptoUtils&) = delete;
    CCryptoUtils& operator=(const CCryptoUtils&) = delete;

    // Opens a session on slot into the guard and logs in with the UTF-8 PIN.
    // CKR_USER_ALREADY_LOGGED_IN counts as success. On failure errorText gets
    // the user's sentence and the provider's value is returned.
    CK_RV OpenSessionAndLogin(CSessionGuard& guard, std::string& errorText, CK_SLOT_ID slot, const std::string& pin,
                              CK_USER_TYPE userType, CK_FLAGS flags);

    // ---- CMS signatures (cms_signature.cpp) ----
    // Signing reaches the device through a libp11 context of its own on the
    // provider file providerPath, on the token whose serial number is
    // tokenSerial (IDs alone are ambiguous with several devices connected).
    // The program passes BundledProviderPath(), whatever provider its
    // settings name. Returns the context, or null with errorText
    // set. A context already held is unloaded first. A provider scope that is
    // open when the context loads is joined, and ended when it unloads.
    PKCS11_CTX* LoadEngine(std::string& errorText, const std::string& providerPath, const std::string& tokenSerial);
    // Unloads the context; this finalizes the provider, so call it (or let
    // the destructor call it) before the next device operation of the
    // manager, and never inside a provider scope that must go on.
    void UnloadEngine();
    // Signs inputPath with a certificate whose CKA_ID is id (the one whose
    // DER bytes are certificate when given, otherwise the first) and the
    // private key under that ID whose public key is the certificate's,
    // logging in with the user PIN, and writes a DER signature to
    // outputPath: detached (the content left out) or enveloping. binary keeps
    // the bytes as they are; otherwise lines are signed in canonical CRLF
    // form, which is what a verifier in text mode checks. The output is
    // written only when the whole signature was made; an output that is the
    // input is refused. Returns CKR_OK or CKR_FUNCTION_FAILED with errorText.
    CK_RV SignFile(std::string& errorText, const std::string& pin, const unsigned char* id, size_t idLength,
                   const std::string& inputPath, const std::string& outputPath, bool binary, bool detached,
                   const std::vector<unsigned char>* certificate = nullptr);
    // Checks a DER or S/MIME signature against the PEM CA bundle caBundle
    // (see CaBundlePath) and fills signers with every signer's certificate,
    // also when the check fails. dataPath is the signed file the user named
    // (empty: none): the data of a detached signature; beside a signature
    // that holds its own content, the file that content must be, or the
    // verification fails. Returns CKR_OK (errorText left empty) or
    // CKR_FUNCTION_FAILED with the sentence to show.
    CK_RV VerifyFile(std::string& errorText, const std::string& caBundle, const std::string& signaturePath,
                     const std::string& dataPath, std::vector<CertInfo>& signers, bool binary, bool acceptSelfSigned);

    // ---- one-time codes (one_time_code.cpp) ----
    // HOTP over the 64-bit counter (high half first on the wire), the HMAC
    // computed by the device with key in the caller's logged-in session.
    // code gets digits (1 to 8) decimal digits, leading zeros kept, and is
    // written only on success. A MAC shorter than 19 bytes fails with
    // CKR_FUNCTION_FAILED; digits out of range give CKR_ARGUMENTS_BAD; the
    // provider's own failures are returned unchanged.
    CK_RV ComputeOtpCode(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, int digits,
                         uint32_t counterLow, uint32_t counterHigh, std::string& code);

    // --- Object helpers (object_helpers.cpp) -----------------------------
    // They work inside a session the caller opened and logged in; they open
    // and close nothing. Searches make one C_FindObjects call: on entry count
    // is the capacity of handles, on return the number found.
    CK_RV FindObjectsByClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE* handles,
                             CK_ULONG& count);
    // Matches the raw CKA_ID bytes.
    CK_RV FindObjectsById(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE* handles,
                          CK_ULONG& count, const CK_BYTE* id, CK_ULONG idLength);
    CK_RV FindObjectsByLabel(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE* handles,
                             CK_ULONG& count, const std::string& label);
    // One attribute's value; a value of length 0 leaves value as it was. A
    // value larger than kMaxAttributeSize is refused (CKR_FUNCTION_FAILED)
    // before anything is allocated. errorText is not touched.
    CK_RV GetAttribute(std::string& errorText, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE>& value);
    // The label as text, and the ID for display: its bytes when all are
    // printable ASCII, otherwise lower-case hexadecimal. errorText is not touched.
    CK_RV GetIdAndLabel(std::string& errorText, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, std::string& label,
                        std::string& idText);
    CK_RV SetObjectId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::vector<CK_BYTE>& id);
    CK_RV SetObjectLabel(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::string& label);
    // The device's public key into pk (which the caller has initialised and
    // frees). Failures: "Failed to load public key." and 6, or the provider's value.
    CK_RV LoadRSAPublicKey(std::string& errorText, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           mbedtls_pk_context& pk);
    // An EC key of one of the curves of the key generation; sets no error text.
    CK_RV LoadECPublicKey(std::string& errorText, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          mbedtls_pk_context& pk);

    // The ID bytes a typed ID means on the session's device. A typed "0x"
    // form (IdFromShownText) names the text itself too: the typed text's own
    // bytes when some object the session sees carries them as its ID and
    // none carries the bytes it reads as (a text ID is found as it always
    // was), otherwise those bytes. When objects carry both, neither is
    // taken: CKR_FUNCTION_FAILED, refused set and errorText naming both. A
    // failed search returns its value with errorText set.
    CK_RV ResolveTypedId(std::string& errorText, CK_SESSION_HANDLE session, const std::string& typed, std::string& id,
                         bool& refused);

    // The objects of one class (at most kMaxListedObjects), each with its
    // raw ID; an object whose ID or label cannot be read is left out.
    CK_RV ListObjectsInSession(std::string& errorText, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                               std::vector<TokenObject>& objects);
    // The certificates (at most kMaxListedObjects) as ListObjectsInSession
    // reads them, each with its CKA_VALUE (values parallel to objects),
    // which tells apart certificates of one ID and label; a certificate
    // whose value cannot be read is left out.
    CK_RV ListCertificatesInSession(std::string& errorText, CK_SESSION_HANDLE session,
                                    std::vector<TokenObject>& objects, std::vector<std::vector<CK_BYTE>>& values);
    // The objects of one class whose CKA_ID is exactly these bytes (at most
    // kMaxListedObjects), read as ListObjectsInSession reads them.
    CK_RV ListObjectsWithId(std::string& errorText, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                            const std::string& id, std::vector<TokenObject>& objects);
    // The one object that shows as shown does: its class, its raw ID, its
    // label and (keys) its key type name. Two objects with one ID are told
    // apart by their labels or key types. None gives "Failed to find object";
    // two or more that show alike give "More than one object has this class,
    // key type, ID and label - nothing was changed." (for certificates "this
    // class, ID and label"); both return CKR_FUNCTION_FAILED.
    CK_RV FindObjectAsShown(std::string& errorText, CK_SESSION_HANDLE session, const TokenObject& shown,
                            CK_OBJECT_HANDLE& object);
    // Delete, rename and re-identify the object found by FindObjectAsShown,
    // in a read-write session that is logged in. Errors as FindObjectAsShown;
    // a new label or ID under which another object would show alike changes
    // nothing ("Another object already has this class, key type, ID and label
    // - nothing was changed."); then "Failed to
    // delete object", "Failed to set label." or "Failed to set ID." with the
    // provider's value.
    CK_RV DeleteObjectInSession(std::string& errorText, CK_SESSION_HANDLE session, const TokenObject& shown);
    CK_RV RenameObjectInSession(std::string& errorText, CK_SESSION_HANDLE session, const TokenObject& shown,
                                const std::string& newLabel);
    CK_RV ReidentifyObjectInSession(std::string& errorText, CK_SESSION_HANDLE session, const TokenObject& shown,
                                    const std::string& newId);

    // --- Key generation on the device (key_generation.cpp) ---------------
    // Labels are UTF-8 text, IDs raw bytes, the PIN UTF-8. The slot-and-PIN
    // forms are self-contained device operations; the InSession forms work
    // in the caller's logged-in read-write session.

    // The slot-and-PIN forms are kept because the crypto utility object
    // offers them as self-contained operations; the commands use the
    // InSession forms. Every InSession form takes (errorText, session, label,
    // id, size, options, what it made).

    // An RSA pair of modulusBits; the public key comes back as PEM
    // (SubjectPublicKeyInfo). The job runs it on a worker thread with its own
    // object.
    CK_RV GenerateRSAKeyPair(std::string& errorText, CK_SLOT_ID slot, const std::string& pin, const std::string& label,
                             const std::string& id, CK_ULONG modulusBits, bool isPrivate, bool extractable,
                             std::string& publicKeyPem);
    CK_RV GenerateRSAKeyPairInSession(std::string& errorText, CK_SESSION_HANDLE session, const std::string& label,
                                      const std::string& id, CK_ULONG modulusBits, const KeyOptions& options,
                                      std::string& publicKeyPem);
    // An EC pair on the curve of (family, bits), the families of kEcFamilies.
    // A curve that is not offered (the Curve25519 and Curve448 families among
    // them) returns CKR_GENERAL_ERROR and generates nothing. The public half
    // is never private; errorText is left as it was.
    CK_RV GenerateECKeyPair(std::string& errorText, CK_SLOT_ID slot, const std::string& pin, const std::string& label,
                            const std::string& id, int family, int bits, bool token, bool isPrivate, bool extractable);
    CK_RV GenerateECKeyPairInSession(std::string& errorText, CK_SESSION_HANDLE session, const std::string& label,
                                     const std::string& id, int family, int bits, const KeyOptions& options,
                                     CK_OBJECT_HANDLE& publicKey, CK_OBJECT_HANDLE& privateKey);
    // An AES key of 128 or 256 bits; any other size returns CKR_ARGUMENTS_BAD
    // with "Failed to generate key - invalid key size." before any device call.
    CK_RV GenerateSymmetricKey(std::string& errorText, CK_SLOT_ID slot, CK_OBJECT_HANDLE& key, const std::string& pin,
                               const std::string& label, const std::string& id, int bits, bool isPrivate,
                               bool extractable);
    CK_RV GenerateSymmetricKeyInSession(std::string& errorText, CK_SESSION_HANDLE session, const std::string& label,
                                        const std::string& id, int bits, const KeyOptions& options,
                                        CK_OBJECT_HANDLE& key);

    // ---- Certificate requests (cert_request.cpp) ----
    // Key-usage flags of a request: each bit adds one usage to the key usage
    // extension; with none set the request carries no such extension.
    enum : unsigned int { kUsageDigitalSignature = 1, kUsageCertSigning = 2, kUsageNonRepudiation = 4 };

    // A PKCS#10 request (PEM) for the key pair with this CKA_ID on the slot,
    // signed by the device's private key (RSA PKCS#1 v1.5 or ECDSA, SHA-256).
    // subject is a distinguished name in mbed TLS's text form ("CN=a,O=b").
    // Logs in as the user in a read-only session. On failure errorText gets
    // the user's sentence and csrPem stays empty. Kept because the crypto
    // utility object offers it; the commands use GenerateCsrInSession.
    CK_RV GenerateCsr(CK_SLOT_ID slot, const std::string& subject, const unsigned char* id, size_t idLength,
                      const std::string& pin, std::string& errorText, std::string& csrPem, unsigned int keyUsage);
    // The same inside the caller's logged-in session (a command's provider scope).
    CK_RV GenerateCsrInSession(CK_SESSION_HANDLE session, const std::string& subject, const unsigned char* id,
                               size_t idLength, std::string& errorText, std::string& csrPem, unsigned int keyUsage);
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
    // Writes keyPem to path, owner-only (0600), through the atomic writer.
    // keyPem is wiped in every case. On failure csrPem is emptied too, so a
    // request is never sent for a key that was not saved: errorText gets
    // "Unable to save to file." and, on the next line, the reason, and 6 is
    // returned.
    CK_RV SavePrivateKeyPem(std::string& errorText, const std::string& path, std::string& keyPem, std::string& csrPem);

    // ---- Certificate import (certificate_import.cpp) ----
    // The first certificate of a PEM or DER file (one or several
    // certificates) as a public token certificate object with this label and
    // ID, in a read-write session without login. Kept because the crypto
    // utility object offers it; the commands use ImportCertificateInSession.
    CK_RV ImportCertificate(std::string& errorText, CK_SLOT_ID slot, const std::string& label, const unsigned char* id,
                            size_t idLength, const std::string& path);
    // The same in the caller's read-write session, from the file's bytes as
    // ReadCertificateFile read them (parsed before anything is sent to the
    // device), so that what is checked and named is what is stored.
    CK_RV ImportCertificateInSession(std::string& errorText, CK_SESSION_HANDLE session, const std::string& label,
                                     const unsigned char* id, size_t idLength, const std::vector<unsigned char>& file);
    // Reads the certificate file once, bounded, into bytes and parses it as
    // the imports do, without touching the device: CKR_OK, or their failure
    // with its text (bytes then empty). count (when given) takes the number
    // of certificates in the file and subject the first one's subject name,
    // the one an import stores.
    CK_RV ReadCertificateFile(std::string& errorText, const std::string& path, std::vector<unsigned char>& bytes,
                              size_t* count = nullptr, std::string* subject = nullptr);
    // Refuses the file's first certificate under this ID when a key the
    // session sees there is of another key pair (its public key is not the
    // certificate's): such a pair is never found by the programs that pair
    // certificates and keys by ID. CKR_OK, or CKR_FUNCTION_FAILED with
    // refused set and errorText the reason (as for a certificate that cannot
    // be read); a failed search returns its value with errorText set and
    // refused clear. ownKeys takes the keys there whose public key is the
    // certificate's, as the browser shows them: the certificate's own key
    // pair.
    CK_RV CheckCertificateKeys(std::string& errorText, CK_SESSION_HANDLE session,
                               const std::vector<unsigned char>& file, const std::string& id,
                               std::vector<TokenObject>& ownKeys, bool& refused);

    // ---- Key import (key_import.cpp) ----
    // An RSA private key file (PEM, optionally encrypted with password; empty
    // for none) as a private key object and its public key object, both with
    // this label and ID, logged in as the user with pin. Any other kind of key
    // is refused before a device call. Kept because the crypto utility object
    // offers it (and ImportPrivateKey); the commands import in their session.
    CK_RV ImportPrivateKeyFile(std::string& errorText, const std::string& password, const std::string& pin,
                               CK_SLOT_ID slot, const std::string& label, const std::string& id,
                               const std::string& path);
    // The same for a key held as text (PEM). Every copy of the key made here is
    // zeroed before it is freed.
    CK_RV ImportPrivateKey(std::string& errorText, const std::string& password, const std::string& pin, CK_SLOT_ID slot,
                           const std::string& label, const std::string& id, const std::string& keyText);
    // Reads and parses the key file (the key file's password may be empty)
    // without touching the device. Besides the failures of the import, a key
    // whose objects the maker's provider cannot send in one device message
    // each is refused with CKR_DATA_LEN_RANGE and a sentence giving the
    // largest key size that imports with this label and ID. A PEM file whose
    // PKCS#8 key is encrypted with PBES2, PBKDF2 (HMAC-SHA-1 or -SHA-256) and
    // AES-CBC is read as well as what mbed TLS reads. An encrypted key whose
    // key derivation asks for more iterations than the bound is refused
    // before any is run. Why a file cannot be read (a wrong or a missing
    // passphrase, unsupported encryption, too many iterations, not an RSA
    // key) follows the import's sentence in errorText and goes to the log.
    CK_RV ReadPrivateKeyFile(std::string& errorText, const std::string& password, const std::string& label,
                             const std::string& id, const std::string& path, CKeyToImport& key);
    // Creates the key read by ReadPrivateKeyFile in the caller's read-write,
    // logged-in session.
    CK_RV ImportKeyInSession(std::string& errorText, CK_SESSION_HANDLE session, CKeyToImport& key);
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
    // The signing context and its slots (LoadEngine to UnloadEngine).
    PKCS11_CTX* m_p11 = nullptr;
    PKCS11_SLOT* m_p11Slots = nullptr;
    unsigned int m_p11SlotCount = 0;
    PKCS11_SLOT* m_p11Slot = nullptr;  // the chosen token's slot

private:
    // C_Initialize (a failure sets initError when given and is returned), a
    // user login in a session of these flags, work(session), then the
    // session closed and C_Finalize on every path.
    CK_RV InUserSession(std::string& errorText, const char* initError, CK_SLOT_ID slot, const std::string& pin,
                        CK_FLAGS flags, const std::function<CK_RV(CK_SESSION_HANDLE)>& work);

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
// A key type's name: "RSA", "EC", "Generic", "DES3", "AES" or "Unknown". An
// empty value gives CKR_DATA_INVALID and "Key type value invalid.".
CK_RV GetKeyTypeName(CCryptoUtils& utils, std::string& errorText, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     std::string& name);
// An ID for display, the one form every window and question shows IDs in:
// its bytes when all are printable ASCII, otherwise "0x" and lower-case
// hexadecimal, so that the byte 01 shows as 0x01 and the text 0102 as 0102.
// A printable text that IdFromShownText would read as other bytes is shown
// in double quotes (the text 0x01 as "0x01"), so no two IDs show alike.
std::string IdDisplayText(const std::string& id);
// The bytes an ID typed as IdDisplayText shows IDs stands for, before the
// device is looked at: "0x" and an even run of hex digits of either case
// whose bytes are not all printable stand for those bytes; that form in
// double quotes for the text inside the quotes; any other text is its own
// bytes. IdFromShownText(IdDisplayText(id)) is id. ResolveTypedId decides
// with the device.
std::string IdFromShownText(const std::string& typed);
// Bytes for a PKCS#11 URI: letters, digits and "-._~" kept, others %XX.
std::string PercentEncode(const std::string& id);
