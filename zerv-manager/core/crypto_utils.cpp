/*
 * Seeds the process-wide mbed TLS random generator, opens PKCS#11 sessions with a login, and turns
 * mbed TLS and OpenSSL errors into text. Both constructors run InitRnd, so the first object built
 * on any thread seeds the shared entropy and CTR-DRBG contexts. InUserSession chains C_Initialize,
 * OpenSessionAndLogin and the caller's work, and leaves guards to close the session and finalize.
 * The destructor unloads the signing context and then releases any engine still held.
 */
#include "crypto_utils.h"

#include <mbedtls/error.h>
#include <openssl/engine.h>
#include <openssl/err.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

mbedtls_entropy_context rndEntropy;
mbedtls_ctr_drbg_context rndCtrDrbg;
std::atomic<bool> rndInitialized{false};

namespace {

// Seeding happens in whichever thread builds the first object (a worker
// thread builds one too), so the first use is serialised.
std::mutex rndSeedMutex;

// The array has no terminating zero, so sizeof passes exactly its nine bytes as the seed's
// personalization.
const unsigned char kPersonalization[9] = {'Z', 'e', 'r', 'v', 'M', 'g', 'r', 'R', 'n'};

}  // namespace

CCryptoUtils::CCryptoUtils() : CCryptoUtils(nullptr) {}

CCryptoUtils::CCryptoUtils(ostra::ILogTarget* log) : m_log(log) { InitRnd(); }

CCryptoUtils::~CCryptoUtils()
{
    UnloadEngine();
    if (m_engine != nullptr) {
        ENGINE_finish(m_engine);
        ENGINE_free(m_engine);
        m_engine = nullptr;
    }
}

void CCryptoUtils::InitRnd()
{
    // This is set before the early return, so the destructor sees null unless later code loads an
    // engine.
    m_engine = nullptr;
    // The acquire load lets later objects skip the mutex; the second check under the lock catches
    // a thread that seeded while this one waited.
    if (rndInitialized.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(rndSeedMutex);
    if (rndInitialized.load(std::memory_order_relaxed))
        return;
    mbedtls_entropy_init(&rndEntropy);
    mbedtls_ctr_drbg_init(&rndCtrDrbg);
    int rc = mbedtls_ctr_drbg_seed(&rndCtrDrbg, mbedtls_entropy_func, &rndEntropy, kPersonalization,
                                   sizeof kPersonalization);
    // Both contexts are freed and rndInitialized stays false, so the next constructor seeds again
    // from fresh contexts.
    if (rc != 0) {
        mbedtls_ctr_drbg_free(&rndCtrDrbg);
        mbedtls_entropy_free(&rndEntropy);
        throw std::runtime_error("Failed to initialize rnd.");
    }
    rndInitialized.store(true, std::memory_order_release);
}

CK_RV CCryptoUtils::OpenSessionAndLogin(CSessionGuard& guard, std::string& errorText, CK_SLOT_ID slot,
                                        const std::string& pin, CK_USER_TYPE userType, CK_FLAGS flags)
{
    // A guard that still holds a session has it closed first, so reusing a guard does not leave a
    // session open.
    if (!guard.m_released) {
        pFunctionList->C_CloseSession(guard.m_session);
        guard.m_released = true;
    }
    CK_RV rv = pFunctionList->C_OpenSession(slot, flags, nullptr, nullptr, &guard.m_session);
    if (rv != CKR_OK) {
        errorText = "Failed to open session.";
        if (m_log)
            m_log->logf(ostra::LOG_WARN, "OpenSession failed: 0x%lx", rv);
        return rv;
    }
    // The guard owns the handle only once C_OpenSession succeeded; a failed login below leaves the
    // session for the guard to close.
    guard.m_released = false;
    rv = pFunctionList->C_Login(guard.m_session, userType,
                                reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)
        return CKR_OK;
    // A locked password is refused whatever is typed: the user must learn
    // that no try of theirs can help.
    if (rv == CKR_PIN_LOCKED && userType == CKU_USER)
        errorText =
            "Zerv Login failed: the user password is locked after too many wrong attempts. The admin must "
            "set a new user password (Device settings, \"Set user (SU) password\").";
    else if (rv == CKR_PIN_LOCKED)
        errorText = "Zerv Login failed: the admin password is locked after too many wrong attempts.";
    else
        errorText = "Zerv Login failed.";
    if (m_log)
        m_log->logf(ostra::LOG_WARN, "Login failed: 0x%lx", rv);
    return rv;
}

CK_RV CCryptoUtils::InUserSession(std::string& errorText, const char* initError, CK_SLOT_ID slot,
                                  const std::string& pin, CK_FLAGS flags,
                                  const std::function<CK_RV(CK_SESSION_HANDLE)>& work)
{
    CK_RV rv = pFunctionList->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        if (initError != nullptr)
            errorText = initError;
        return rv;
    }
    // Declaration order matters: session is destroyed before finalize, so the session closes
    // before C_Finalize runs.
    CFinalizeGuard finalize;
    CSessionGuard session;
    rv = OpenSessionAndLogin(session, errorText, slot, pin, CKU_USER, flags);
    if (rv != CKR_OK)
        return rv;
    return work(session.m_session);
}

void GetMbedTlsErrorText(int error, std::string& text)
{
    char buffer[1024];
    // Zeroing first keeps the buffer terminated even when mbedtls_strerror writes nothing.
    std::memset(buffer, 0, sizeof buffer);
    mbedtls_strerror(error, buffer, sizeof buffer);
    text = buffer;
}

std::string GetOpenSslErrorText(BIO* bio)
{
    ERR_print_errors(bio);
    char* data = nullptr;
    // bio must be a memory BIO; its data is not terminated, so the copy uses the returned length.
    long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr)
        return std::string();
    return std::string(data, static_cast<size_t>(length));
}
