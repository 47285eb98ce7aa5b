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

typedef struct engine_st ENGINE;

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
