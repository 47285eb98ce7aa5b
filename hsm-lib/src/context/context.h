#pragma once
// The provider's one process-wide context: configuration, log, locking mode,
// slots (one transport per device), the session map and the slot of the device
// call in progress. Created on the first call into the library, never destroyed.

#include "calls.h"
#include "codec.h"
#include "log_writer.h"
#include "pkcs11.h"
#include "zerv/shared_definitions.h"
#include "zerv/usb_ids.h"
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

constexpr int32_t kNoSlot = -1;          // current slot right after C_Initialize
constexpr int32_t kSlotDone = 0xFFFFFF;  // current slot after each successful exchange
constexpr size_t kMessageBufferSize = kMaxDeviceMessage;
constexpr int kLogDisabled = 1050;

// What the provider itself must remember of a session's operations, where
// the device cannot tell: C_Digest is composed of the device's update and
// final steps, and C_Sign answers its length query without the device.
struct OperationParts {
    bool digestMultiPart = false;   // a C_DigestUpdate or C_DigestKey went through
    bool digestSinglePart = false;  // C_Digest answered a length only: C_Digest must finish
    bool digestDataSent = false;    // C_Digest's data is on the device (its final was too small)
    bool signSinglePart = false;    // C_Sign answered a length only: C_Sign must finish
};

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
    // Drops the context unless the library is initialized, so that the next
    // call creates a new one, which reads the configuration again. Unloading
    // the library does this; tests call it to try several configurations in
    // one process.
    static void DropUninitialized();
    // Held by most PKCS#11 methods for their whole body; taken before the device lock.
    static std::mutex& ContextMutex();
    // The device lock under OS locking.
    static std::mutex& DeviceMutex();

    bool IsInitialized() const { return m_initialized; }

    void log(int level, const std::string& text) override;

    // The exported calls, each written in the file of its family: entry
    // (context.cpp), slot, token and session (slot_functions.cpp), objects and
    // keys (object_functions.cpp), cryptographic operations
    // (crypto_functions.cpp) and vendor calls (vendor_functions.cpp).
    ZERV_PKCS11_CALLS(ZERV_DECLARE_METHOD, ZERV_IGNORE_CALL, ZERV_IGNORE_CALL)
    ZERV_VENDOR_CALLS(ZERV_DECLARE_VENDOR_METHOD)

    // Points the call at the session's slot and names the session in the request.
    CK_RV LookupSession(zerv_Request& request, CK_SESSION_HANDLE hSession);

    // Device call (devicecall.cpp).
    void CallFunction(const zerv_Request& request, zerv_Response& response, bool resetResponse);
    uint32_t Exchange(uint8_t* buffer, uint32_t capacity, uint32_t length);
    void UnlockDevice();
    // The answer just read on the slot is refused, whatever the reason (it did
    // not decode, or it lacks what the call must hand back): before the call
    // returns, the slot's link is brought back in step, so that no rest of
    // that answer can be read as the next call's answer.
    void RejectAnswer(int32_t slot);
    // Full mechanism form (OAEP and ECDH parameters as sub-messages); `scratch`
    // backs the source or public data bytes until the device call ends.
    CK_RV EncodeMechanism(zerv_Mechanism& out, CK_MECHANISM_PTR mechanism, void* scratch);

    // Closes, one by one, the sessions this process opened on the slot and
    // forgets them; with the context mutex held.
    CK_RV CloseSlotSessions(int32_t slot);
    bool IsTolvikSlot(CK_SLOT_ID slot);

    // Sets the device clock at C_Initialize (vendor_functions.cpp).
    bool SetDateTime(int32_t slot);

    // Configuration (config.cpp).
    void LoadConfig();

    // Configured values the enumerators, factories and transports read.
    const std::string& DaemonAddress() const { return m_address; }
    const std::string& CaBundlePath() const { return m_caBundle; }
    int32_t DaemonPort() const { return m_port; }
    int32_t Timeout() const { return m_timeout; }
    int32_t KeyTimeout() const { return m_keyTimeout; }
    // The HID transport's pause after opening a device and its channel probe wait.
    int32_t HidSettleMs() const { return m_hidSettleMs; }
    int32_t HidProbeMs() const { return m_hidProbeMs; }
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
    int32_t m_hidSettleMs = 500;
    int32_t m_hidProbeMs = 250;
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
    std::map<uint64_t, OperationParts> m_parts;
    uint32_t m_vid = kZervVendorId;
    uint32_t m_pid = kZervProductId;
    uint32_t m_usagePage = 0;
    bool m_networked = false;
    pid_t m_initPid = 0;  // process that initialised the slots (a forked child starts over)

    friend class SessionMapAccess;
    friend struct ContextTestAccess;

public:
    // Session map access for the session functions.
    void MapSession(CK_SESSION_HANDLE hSession, int32_t slot)
    {
        m_sessions[static_cast<uint64_t>(hSession)] = slot;
        m_parts.erase(static_cast<uint64_t>(hSession));
    }
    void UnmapSession(CK_SESSION_HANDLE hSession)
    {
        m_sessions.erase(static_cast<uint64_t>(hSession));
        m_parts.erase(static_cast<uint64_t>(hSession));
    }
    // The session's operation record, with the context mutex held.
    OperationParts& Parts(CK_SESSION_HANDLE hSession) { return m_parts[static_cast<uint64_t>(hSession)]; }
    // Slot of a mapped session, or -1.
    int32_t SessionSlot(CK_SESSION_HANDLE hSession) const;
};

// Fills a fixed-size PKCS#11 text field: the text, then blanks.
void CopyPadded(CK_UTF8CHAR* dest, size_t size, const char* text);

// Directory (ending in '/') where the named configuration file is read from.
std::string GetConfigDir(const std::string& fileName);
