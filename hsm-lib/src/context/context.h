#pragma once
// The provider's one process-wide context: configuration, log, locking mode,
// slots (one transport per device), the session map and the slot of the device
// call in progress. Created on the first call into the library, never destroyed.

#include "log_writer.h"
#include "pkcs11.h"
#include "zerv.pb.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostra {
class CTransport;
}
class CContext;

using TransportFactory = ostra::CTransport* (*)(uint64_t deviceId, CContext* context);
using SlotEnumerator = std::vector<uint64_t> (*)(CContext* context);

// The 8-byte settings record exchanged by u32GetTokenConfig.
#pragma pack(push, 1)
struct TokenConfigRecord {
    uint8_t version;        // must be 1
    uint8_t size;           // must be 8
    uint8_t userMaxFail;
    uint8_t soMaxFail;
    uint8_t sessionTimeout;
    uint8_t reserved;
    uint16_t options;       // 1 button for backup/restore, 2 FIDO2, 4 FIDO
};
#pragma pack(pop)
static_assert(sizeof(TokenConfigRecord) == 8, "TokenConfigRecord is 8 bytes");

constexpr int32_t kNoSlot = -1;           // current slot right after C_Initialize
constexpr int32_t kSlotDone = 0xFFFFFF;   // current slot after each successful exchange
constexpr size_t kMessageBufferSize = 2048;
constexpr int kLogDisabled = 1050;

// Vendor-specific results.
constexpr CK_RV CKR_ZERV_MORE_DATA = 0x90;          // backup: more follows; restore: next chunk
constexpr CK_RV CKR_ZERV_BUTTON_NOT_PRESSED = 0x1B;
constexpr CK_RV CKR_ZERV_NO_BITCOIN_KEY = 0x80000001;
constexpr CK_RV CKR_ZERV_BITCOIN_KEY_EXISTS = 0x80000002;

class CContext : public ostra::ILogTarget {
public:
    // What GetInstance hands out: the context, with the call counted as in
    // flight until the end of the full expression that fetched it, that is
    // until the export's forwarded call returns. C_Finalize waits for the
    // calls in flight before it frees what they use.
    class CallRef {
    public:
        explicit CallRef(CContext* context);
        ~CallRef();
        CallRef(const CallRef&) = delete;
        CallRef& operator=(const CallRef&) = delete;
        CContext* operator->() const { return m_context; }
        operator CContext*() const { return m_context; }

    private:
        CContext* m_context;
    };

    static CallRef GetInstance();
    // Held by most PKCS#11 methods for their whole body; taken before the device lock.
    static std::mutex& ContextMutex();
    // The device lock under OS locking.
    static std::mutex& DeviceMutex();

    bool IsInitialized() const { return m_initialized; }

    void log(int level, const std::string& text) override;

    // Provider entry (context.cpp).
    CK_RV Initialize(CK_VOID_PTR pInitArgs);
    CK_RV Finalize(CK_VOID_PTR pReserved);
    CK_RV GetInfo(CK_INFO_PTR pInfo);
    CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);
    CK_RV LookupSession(zerv_Request& request, CK_SESSION_HANDLE hSession);

    // Device call (devicecall.cpp).
    void CallFunction(const zerv_Request& request, zerv_Response& response, bool resetResponse);
    uint32_t Exchange(uint8_t* buffer, uint32_t capacity, uint32_t length);
    void UnlockDevice();
    // Full mechanism form (OAEP and ECDH parameters as sub-messages); `scratch`
    // backs the source or public data bytes until the device call ends.
    CK_RV EncodeMechanism(zerv_Mechanism& out, CK_MECHANISM_PTR mechanism, void* scratch);

    // Slot, token and session functions (slot_functions.cpp).
    CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
    CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
    CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
    CK_RV GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount);
    CK_RV GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
    CK_RV InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
    CK_RV InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    CK_RV SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                 CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
    CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                      CK_SESSION_HANDLE_PTR phSession);
    CK_RV CloseSession(CK_SESSION_HANDLE hSession);
    CK_RV CloseAllSessions(CK_SLOT_ID slotID);
    // Closes, one by one, the sessions this process opened on the slot and
    // forgets them; with the context mutex held.
    CK_RV CloseSlotSessions(int32_t slot);
    CK_RV GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
    CK_RV Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    CK_RV Logout(CK_SESSION_HANDLE hSession);
    bool IsTolvikSlot(CK_SLOT_ID slot);

    // Object and key-management functions (object_functions.cpp).
    CK_RV CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                       CK_OBJECT_HANDLE_PTR phObject);
    CK_RV CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                     CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject);
    CK_RV DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
    CK_RV GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
    CK_RV GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount);
    CK_RV SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount);
    CK_RV FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                      CK_ULONG_PTR pulObjectCount);
    CK_RV FindObjectsFinal(CK_SESSION_HANDLE hSession);
    CK_RV GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                      CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
    CK_RV GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                          CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                          CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey);
    CK_RV WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                  CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen);
    CK_RV UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                    CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
    CK_RV DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
    CK_RV SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen);
    CK_RV GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen);

    // Cryptographic operation functions (crypto_functions.cpp).
    CK_RV EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                  CK_ULONG_PTR pulEncryptedDataLen);
    CK_RV EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                        CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
    CK_RV EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                       CK_ULONG_PTR pulLastEncryptedPartLen);
    CK_RV DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                  CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
    CK_RV DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                        CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
    CK_RV DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen);
    CK_RV DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
    CK_RV Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                 CK_ULONG_PTR pulDigestLen);
    CK_RV DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey);
    CK_RV DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
    CK_RV SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG_PTR pulSignatureLen);
    CK_RV SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
    CK_RV VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                 CK_ULONG ulSignatureLen);
    CK_RV VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
    CK_RV CryptData(CK_SESSION_HANDLE hSession, uint32_t code, CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                    CK_ULONG_PTR pulOutLen);
    CK_RV SignVerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey, bool sign);

    // Vendor functions (vendor_functions.cpp).
    CK_RV GetTokenConfig(CK_SLOT_ID slot, TokenConfigRecord* cfg);
    CK_RV SetMaxLoginFailCnt(CK_SLOT_ID slot, CK_USER_TYPE user, uint32_t count);
    CK_RV SetSessionTimeout(CK_SLOT_ID slot, uint32_t timeout);
    CK_RV SetPasswordLengths(CK_SLOT_ID slot, uint32_t minLen, uint32_t maxLen);
    CK_RV SetBitOptions(CK_SLOT_ID slot, uint32_t options);
    CK_RV FactoryReset(CK_SLOT_ID slot);
    CK_RV BackupStorage(CK_SLOT_ID slot, uint8_t* buf, uint32_t* len);
    CK_RV RestoreStorage(CK_SLOT_ID slot, const uint8_t* buf, uint32_t len);
    bool ReadLogEntries(CK_SLOT_ID slot, uint8_t* buf, uint32_t* len);
    CK_RV HasBitcoinKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* key);
    CK_RV ImportBitcoinKey(CK_SESSION_HANDLE session, const uint8_t* key, uint32_t len);
    CK_RV GetBitcoinPub(CK_SESSION_HANDLE session, uint32_t* path, uint32_t pathLen, uint8_t* pub, uint32_t* pubLen);
    CK_RV SignBitcoinHash(CK_SESSION_HANDLE session, const uint8_t* hash, uint32_t hashLen, uint32_t* path,
                          uint32_t pathLen, uint8_t* sig, uint32_t* sigLen);
    bool SetDateTime(int32_t slot);

    // Configuration (config.cpp).
    void LoadConfig();

    // Configured values the enumerators, factories and transports read.
    const std::string& DaemonAddress() const { return m_address; }
    const std::string& CaBundlePath() const { return m_caBundle; }
    int32_t DaemonPort() const { return m_port; }
    int32_t Timeout() const { return m_timeout; }
    int32_t KeyTimeout() const { return m_keyTimeout; }
    uint16_t VendorId() const { return static_cast<uint16_t>(m_vid); }
    uint16_t ProductId() const { return static_cast<uint16_t>(m_pid); }
    uint16_t UsagePage() const { return static_cast<uint16_t>(m_usagePage); }
    int LogLevel() const { return m_log.level(); }
    bool IsNetworked() const { return m_networked; }

    // The slot and enumeration pair; tests install their own before C_Initialize.
    void SetTransportFactory(TransportFactory factory) { m_transportFactory = factory; }
    void SetSlotEnumerator(SlotEnumerator enumerator) { m_slotEnumerator = enumerator; }

    // Slot access for the functions and tests.
    ostra::CTransport* SlotTransport(int32_t slot) const;
    size_t SlotCount() const { return m_slots.size(); }
    void SetCurrentSlot(int32_t slot) { m_currentSlot = slot; }
    int32_t CurrentSlot() const { return m_currentSlot; }

private:
    CContext();
    CContext(const CContext&) = delete;
    CContext& operator=(const CContext&) = delete;

    void LockDevice();
    void AbandonInheritedState();
    static void ForkPrepare();
    static void ForkParent();
    static void ForkChild();
    friend struct ContextUnloader;

    // Field order follows the data model: configuration first, then state.
    std::string m_address;
    std::string m_caBundle;
    int32_t m_port = 0;
    int32_t m_timeout = 12000;
    int32_t m_keyTimeout = 65000;
    TransportFactory m_transportFactory;
    SlotEnumerator m_slotEnumerator;
    ostra::CLogWriter m_log;
    std::atomic<bool> m_initialized{false};  // read by calls on other threads while C_Finalize runs
    bool m_osLocking = false;
    bool m_appLocking = false;
    CK_C_INITIALIZE_ARGS m_initArgs{};
    void* m_appMutex = nullptr;
    std::map<int32_t, ostra::CTransport*> m_slots;
    int32_t m_currentSlot = kNoSlot;
    std::map<uint64_t, int32_t> m_sessions;
    uint32_t m_vid = 0x0483;
    uint32_t m_pid = 0xA2AC;
    uint32_t m_usagePage = 0;
    bool m_networked = false;
    pid_t m_initPid = 0;  // process that initialised the slots (a forked child starts over)

    friend class SessionMapAccess;
    friend struct ContextTestAccess;
public:
    // Session map access for the session functions.
    void MapSession(CK_SESSION_HANDLE hSession, int32_t slot) { m_sessions[static_cast<uint64_t>(hSession)] = slot; }
    void UnmapSession(CK_SESSION_HANDLE hSession) { m_sessions.erase(static_cast<uint64_t>(hSession)); }
    // Slot of a mapped session, or -1.
    int32_t SessionSlot(CK_SESSION_HANDLE hSession) const;
};

// Fills a fixed-size PKCS#11 text field: the text, then blanks.
void CopyPadded(CK_UTF8CHAR* dest, size_t size, const char* text);

// Directory (ending in '/') where the named configuration file is read from.
std::string GetConfigDir(const std::string& fileName);
