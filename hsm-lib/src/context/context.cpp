#include "context.h"

#include "enumeration.h"
#include "transport.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>

namespace {

// Process-wide state built at load time, before any call.
std::mutex g_contextMutex;
std::mutex g_deviceMutex;
// Serialises C_Initialize and C_Finalize, so that a thread never sees the
// library initialized before its slots exist.
std::mutex g_initMutex;
CContext* g_context = nullptr;

// Calls in flight (CContext::CallRef), and how many of them are C_Initialize
// or C_Finalize, which C_Finalize does not wait for.
std::mutex g_callsMutex;
std::condition_variable g_callsDone;
int g_calls = 0;
int g_initCalls = 0;

// Counts a C_Initialize or C_Finalize for as long as it runs.
struct InitCall {
    InitCall()
    {
        std::lock_guard<std::mutex> lock(g_callsMutex);
        ++g_initCalls;
    }
    ~InitCall()
    {
        std::lock_guard<std::mutex> lock(g_callsMutex);
        --g_initCalls;
        g_callsDone.notify_all();
    }
};

}  // namespace

// Unloading the library (dlclose) releases what the context holds: its log
// file and its memory. A context still initialized is left alone: that is a
// process exiting without C_Finalize, whose other threads may still be in calls.
struct ContextUnloader {
    ~ContextUnloader() { CContext::DropUninitialized(); }
};

namespace {
// Destroyed before the mutexes above, which are defined earlier.
ContextUnloader g_unloader;
}  // namespace

CContext::CallRef::CallRef(CContext* context) : m_context(context)
{
    std::lock_guard<std::mutex> lock(g_callsMutex);
    ++g_calls;
}

CContext::CallRef::~CallRef()
{
    std::lock_guard<std::mutex> lock(g_callsMutex);
    --g_calls;
    g_callsDone.notify_all();
}

void CopyPadded(CK_UTF8CHAR* dest, size_t size, const char* text)
{
    memset(dest, ' ', size);
    memcpy(dest, text, std::min(size, strlen(text)));
}

std::mutex& CContext::ContextMutex() { return g_contextMutex; }

std::mutex& CContext::DeviceMutex() { return g_deviceMutex; }

CContext::CallRef CContext::GetInstance()
{
    CContext* context;
    {
        std::lock_guard<std::mutex> lock(g_contextMutex);
        if (!g_context)
            g_context = new CContext();
        context = g_context;
    }
    return CallRef(context);
}

void CContext::DropUninitialized()
{
    std::lock_guard<std::mutex> serial(g_initMutex);
    if (g_context && !g_context->m_initialized) {
        delete g_context;
        g_context = nullptr;
    }
}

CContext::CContext() : m_transportFactory(CreateHIDTransport), m_slotEnumerator(EnumerateHIDSlots)
{
    LoadConfig();
    log(ostra::LOG_DEBUG, "New Instance");
    // Once per load of the library (a second context must not add a second
    // set, whose prepare handler would take the locks again); the C library
    // removes them when the library is unloaded.
    static std::once_flag atfork;
    std::call_once(atfork, [] { pthread_atfork(ForkPrepare, ForkParent, ForkChild); });
}

// fork() never waits for device I/O: the locks held across an exchange (the
// context, device and initialisation locks) are not taken here, only those
// held for a few instructions, so that the child never inherits them locked.
void CContext::ForkPrepare()
{
    if (g_context)
        g_context->m_log.writeMutex().lock();
    g_callsMutex.lock();
}

void CContext::ForkParent()
{
    g_callsMutex.unlock();
    if (g_context)
        g_context->m_log.writeMutex().unlock();
}

void CContext::ForkChild()
{
    ForkParent();
    // The long-held locks may be held by a parent thread that does not exist
    // in the child: the child gets new ones. Their old state is abandoned,
    // never unlocked or destroyed.
    new (&g_contextMutex) std::mutex;
    new (&g_deviceMutex) std::mutex;
    new (&g_initMutex) std::mutex;
    new (&g_callsDone) std::condition_variable;
    g_calls = 0;
    g_initCalls = 0;
    // The child starts uninitialized: until its own C_Initialize every call
    // answers CKR_CRYPTOKI_NOT_INITIALIZED instead of using the parent's links.
    if (g_context && g_context->m_initialized)
        g_context->AbandonInheritedState();
}

void CContext::log(int level, const std::string& text) { m_log.log(level, text); }

void CContext::LockDevice()
{
    if (m_osLocking)
        g_deviceMutex.lock();
    else if (m_appLocking)
        m_initArgs.LockMutex(m_appMutex);
}

void CContext::UnlockDevice()
{
    if (m_osLocking)
        g_deviceMutex.unlock();
    else if (m_appLocking)
        m_initArgs.UnlockMutex(m_appMutex);
}

void CContext::AbandonInheritedState()
{
    // After fork() the transports share the parent's USB handles and TLS
    // streams: closing or using them here would corrupt the parent's traffic.
    // A parent thread may also have been changing the slot or session map
    // when the process forked, so they are not even walked: their contents
    // are moved aside whole (which touches only the maps' heads) and kept
    // reachable, never freed.
    struct Inherited {
        std::map<int32_t, ostra::CTransport*> slots;
        std::map<uint64_t, int32_t> sessions;
        std::map<uint64_t, OperationParts> parts;
    };
    static auto* inherited = new std::vector<Inherited>;
    inherited->push_back(Inherited{std::move(m_slots), std::move(m_sessions), std::move(m_parts)});
    m_slots.clear();
    m_sessions.clear();
    m_parts.clear();
    m_currentSlot = kNoSlot;
    m_initialized = false;
}

CK_RV CContext::Initialize(CK_VOID_PTR pInitArgs)
{
    InitCall counted;
    std::lock_guard<std::mutex> serial(g_initMutex);
    if (m_initialized && getpid() != m_initPid)
        AbandonInheritedState();
    if (m_initialized)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    m_osLocking = false;
    m_appLocking = false;

    if (!pInitArgs) {
        log(ostra::LOG_TRACE, "C_Initialize");
    } else {
        log(ostra::LOG_DEBUG, "C_Initialize with non-null args");
        auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
        // The four mutex callbacks come all together or not at all.
        int callbacks = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                        (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
        if (args->pReserved || (callbacks != 0 && callbacks != 4))
            return CKR_ARGUMENTS_BAD;
        if (args->flags & CKF_OS_LOCKING_OK) {
            log(ostra::LOG_DEBUG, "C_Initialize with locking requested");
            m_osLocking = true;
        } else if (args->CreateMutex) {
            log(ostra::LOG_DEBUG, "C_Initialize with locking functions requested");
            if (args->CreateMutex(&m_appMutex) != CKR_OK)
                return CKR_CANT_LOCK;
            m_initArgs = *args;
            m_appLocking = true;
        }
    }

    LockDevice();
    m_initialized = true;
    m_initPid = getpid();
    std::vector<uint64_t> ids = m_slotEnumerator(this);
    for (auto& slot : m_slots)
        delete slot.second;
    m_slots.clear();
    int32_t i = 0;
    std::vector<ostra::CTransport*> created;
    for (uint64_t id : ids) {
        ostra::CTransport* transport = m_transportFactory(id, this);
        if (!transport)
            continue;
        transport->setTimeout(m_timeout);
        m_slots[i++] = transport;
        created.push_back(transport);
    }
    OpenTransports(created);
    m_currentSlot = kNoSlot;
    UnlockDevice();

    for (int32_t slot = 0; slot < static_cast<int32_t>(m_slots.size()); ++slot) {
        try {
            SetDateTime(slot);
        } catch (const std::exception&) {
            log(ostra::LOG_WARN, "Failed to set time");
        }
    }
    return CKR_OK;
}

CK_RV CContext::Finalize(CK_VOID_PTR pReserved)
{
    InitCall counted;
    std::lock_guard<std::mutex> serial(g_initMutex);
    log(ostra::LOG_TRACE, "C_Finalize");
    if (pReserved)
        return CKR_ARGUMENTS_BAD;
    if (m_initialized && getpid() != m_initPid)
        AbandonInheritedState();  // a child that never initialized: the links are the parent's
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;

    // New calls are refused from here on; those already running finish
    // before their transports and sessions go.
    m_initialized = false;
    {
        std::unique_lock<std::mutex> lock(g_callsMutex);
        g_callsDone.wait(lock, [] { return g_calls <= g_initCalls; });
    }

    int32_t count = static_cast<int32_t>(m_slots.size());
    for (int32_t slot = 0; slot < count; ++slot) {
        try {
            std::lock_guard<std::mutex> lock(g_contextMutex);
            CloseSlotSessions(slot);
        } catch (const std::exception&) {
        }
        try {
            if (ostra::CTransport* transport = SlotTransport(slot))
                transport->close();
        } catch (const std::exception&) {
        }
    }
    for (auto& slot : m_slots)
        delete slot.second;
    m_slots.clear();
    m_sessions.clear();
    m_parts.clear();
    if (m_appLocking)
        m_initArgs.DestroyMutex(m_appMutex);
    return CKR_OK;
}

CK_RV CContext::GetInfo(CK_INFO_PTR pInfo)
{
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    pInfo->cryptokiVersion.major = 2;
    pInfo->cryptokiVersion.minor = 40;
    CopyPadded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Ostrane");
    pInfo->flags = 0;
    CopyPadded(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Ostrane PKCS11 Library");
    pInfo->libraryVersion.major = ZERV_VERSION_MAJOR;
    pInfo->libraryVersion.minor = ZERV_VERSION_MINOR;
    return CKR_OK;
}

CK_RV CContext::WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR)
{
    return m_initialized ? CKR_FUNCTION_NOT_SUPPORTED : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV CContext::LookupSession(zerv_Request& request, CK_SESSION_HANDLE hSession)
{
    int32_t slot = SessionSlot(hSession);
    if (slot < 0)
        return CKR_SESSION_HANDLE_INVALID;
    m_currentSlot = slot;
    request.has_session = true;
    request.session = static_cast<uint32_t>(hSession);
    return CKR_OK;
}

int32_t CContext::SessionSlot(CK_SESSION_HANDLE hSession) const
{
    auto it = m_sessions.find(static_cast<uint64_t>(hSession));
    return it == m_sessions.end() ? -1 : it->second;
}

ostra::CTransport* CContext::SlotTransport(int32_t slot) const
{
    auto it = m_slots.find(slot);
    return it == m_slots.end() ? nullptr : it->second;
}
