// Device core: message dispatch, token information, PINs, sessions and login.
#include "device.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>

namespace emu {

// A membership test over a fixed list of attribute type codes. Every other code, including unknown
// ones, gives false.
bool IsUlongType(uint32_t t)
{
    switch (t) {
    case 0x000:
    case 0x080:
    case 0x087:
    case 0x088:
    case 0x08C:
    case 0x100:
    case 0x121:
    case 0x161:
    case 0x166: return true;
    default: return false;
    }
}

// A membership test over single codes and inclusive ranges. For example, every code from 0x103 to
// 0x10C gives true.
bool IsBoolType(uint32_t t)
{
    return t == 0x001 || t == 0x002 || t == 0x086 || (t >= 0x103 && t <= 0x10C) || (t >= 0x162 && t <= 0x165) ||
           (t >= 0x170 && t <= 0x172) || t == 0x202 || t == 0x210 || t == 0x80000002u;
}

// The idle clock starts at construction, so the first request's timeout check measures from here.
Device::Device(const Identity& identity, const std::string& statePath) : m_id(identity), m_statePath(statePath)
{
    m_lastActivity = MonotonicMs();
}

// LoadSystemState runs first in every case. A missing or empty state file gives a fresh Storage,
// saved at once so the file exists afterwards. Otherwise the text is parsed, and error describes
// why parsing failed.
bool Device::Load(std::string& error)
{
    LoadSystemState();
    std::string text;
    if (!ReadFile(m_statePath, text) || text.empty()) {
        m_store = Storage();
        m_dirty = true;
        Save();
        return true;
    }
    return ParseStorage(text, m_store, error);
}

// This does nothing if the token is already initialized, so calling it again keeps the existing
// PINs. The label is cut or padded with spaces to 32 bytes, so "abc" is followed by 29 spaces. An
// empty user PIN leaves the user PIN uninitialized.
void Device::Preinitialize(const std::string& soPin, const std::string& userPin, const std::string& label)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_store.initialized)
        return;
    m_store.initialized = true;
    m_store.soPin = ToBytes(soPin);
    m_store.label = Bytes(32, ' ');
    for (size_t i = 0; i < label.size() && i < 32; ++i)
        m_store.label[i] = static_cast<uint8_t>(label[i]);
    if (!userPin.empty()) {
        m_store.userPin = ToBytes(userPin);
        m_store.userPinInitialized = true;
    }
    AddLog("Token initialized");
    Save();
}

void Device::Save()
{
    // The whole store is serialized and written each time, and the dirty flag is cleared only
    // after the write call.
    WriteFileAtomic(m_statePath, SerializeStorage(m_store));
    m_dirty = false;
}

// Device time is the host's wall clock plus the stored clockOffset, in seconds.
int64_t Device::DeviceTime() const { return static_cast<int64_t>(std::time(nullptr)) + m_store.clockOffset; }

void Device::AddLog(const std::string& text)
{
    m_store.log.push_back(LogEntry{DeviceTime(), text});
    // Only the newest 200 entries are kept. With 203 entries, the first 3 are erased.
    if (m_store.log.size() > 200)
        m_store.log.erase(m_store.log.begin(), m_store.log.begin() + (m_store.log.size() - 200));
    m_dirty = true;
}

// sessionTimeout is in minutes, so 5 means 300000 ms. If that much time has passed since the last
// request, every client's sessions and logins close. The clock is reset on every request from any
// client, so one client's activity keeps all sessions alive.
void Device::CheckSessionTimeout()
{
    int64_t now = MonotonicMs();
    if (m_store.sessionTimeout > 0 && !m_sessions.empty() &&
        now - m_lastActivity > int64_t(m_store.sessionTimeout) * 60 * 1000)
        CloseAllSessions();
    m_lastActivity = now;
}

// One lock covers the whole request, and m_client tells the handlers who is calling. A request
// that fails to parse skips the timeout check and dispatch. rv is set to OK before Dispatch, so
// handlers only need to set it on an error. Any change to the store is saved before replying.
Bytes Device::Handle(ClientId client, const Bytes& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_client = client;
    Req q;
    Rsp r;
    if (!q.ParseFromArray(request.data(), static_cast<int>(request.size()))) {
        r.set_rv(CKR_DATA_INVALID);
    } else {
        CheckSessionTimeout();
        r.set_rv(CKR_OK);
        Dispatch(q, r);
    }
    if (m_dirty)
        Save();
    std::string out;
    // A response that is too large or fails to serialize is replaced by a reply that holds only
    // the error code, which is always small.
    if (!r.SerializeToString(&out) || out.size() > kMaxDeviceMessage) {
        r.Clear();
        r.set_rv(CKR_DEVICE_MEMORY);
        r.SerializeToString(&out);
    }
    return ToBytes(out);
}

// Dispatch maps each function code to its handler. Unknown codes are answered with "function not
// supported".
void Device::Dispatch(const Req& q, Rsp& r)
{
    switch (q.function()) {
    case zerv::FN_GENERATE_KEY: GenerateKey(q, r); break;
    case zerv::FN_ENCRYPT_INIT: CryptInit(q, r, Cipher::Encrypt); break;
    case zerv::FN_ENCRYPT: Crypt(q, r, Cipher::Encrypt, Stage::Single); break;
    case zerv::FN_DECRYPT_INIT: CryptInit(q, r, Cipher::Decrypt); break;
    case zerv::FN_DECRYPT: Crypt(q, r, Cipher::Decrypt, Stage::Single); break;
    case zerv::FN_ENCRYPT_UPDATE: Crypt(q, r, Cipher::Encrypt, Stage::Update); break;
    case zerv::FN_DECRYPT_UPDATE: Crypt(q, r, Cipher::Decrypt, Stage::Update); break;
    case zerv::FN_ENCRYPT_FINAL: Crypt(q, r, Cipher::Encrypt, Stage::Final); break;
    case zerv::FN_DECRYPT_FINAL: Crypt(q, r, Cipher::Decrypt, Stage::Final); break;
    case zerv::FN_INIT_TOKEN: InitToken(q, r); break;
    case zerv::FN_OPEN_SESSION: OpenSession(q, r); break;
    case zerv::FN_CLOSE_SESSION: CloseSessionOp(q, r); break;
    case zerv::FN_LOGIN: Login(q, r); break;
    case zerv::FN_CLOSE_ALL_SESSIONS: CloseAllSessionsOp(q, r); break;
    case zerv::FN_GENERATE_KEY_PAIR: GenerateKeyPair(q, r); break;
    case zerv::FN_GET_ATTRIBUTE_VALUE: GetAttributeValue(q, r); break;
    case zerv::FN_GET_SESSION_INFO: GetSessionInfo(q, r); break;
    case zerv::FN_INIT_PIN: InitPIN(q, r); break;
    case zerv::FN_LOGOUT: Logout(q, r); break;
    case zerv::FN_SET_PIN: SetPIN(q, r); break;
    case zerv::FN_SIGN_INIT: SignVerifyInit(q, r, Signature::Sign); break;
    case zerv::FN_SIGN: Sign(q, r, Stage::Single); break;
    case zerv::FN_VERIFY_INIT: SignVerifyInit(q, r, Signature::Verify); break;
    case zerv::FN_VERIFY: Verify(q, r, Stage::Single); break;
    case zerv::FN_SIGN_UPDATE: SignVerifyUpdate(q, r, Signature::Sign); break;
    case zerv::FN_VERIFY_UPDATE: SignVerifyUpdate(q, r, Signature::Verify); break;
    case zerv::FN_SIGN_FINAL: Sign(q, r, Stage::Final); break;
    case zerv::FN_VERIFY_FINAL: Verify(q, r, Stage::Final); break;
    case zerv::FN_DIGEST_INIT: DigestInit(q, r); break;
    case zerv::FN_BACKUP_DOMAIN_CREATE: BackupDomainCreate(q, r); break;
    case zerv::FN_BACKUP_DOMAIN_GET: BackupDomainGet(q, r); break;
    case zerv::FN_BACKUP_DOMAIN_JOIN: BackupDomainJoin(q, r); break;
    case zerv::FN_FIRMWARE_LOAD: FirmwareLoad(q, r); break;
    case zerv::FN_FIRMWARE_ACTIVATE: FirmwareActivate(q, r); break;
    case zerv::FN_DIGEST_UPDATE: DigestUpdate(q, r); break;
    case zerv::FN_DIGEST_FINAL: DigestFinal(q, r); break;
    case zerv::FN_FIND_OBJECTS_INIT: FindObjectsInit(q, r); break;
    case zerv::FN_GET_TOKEN_INFO: GetTokenInfo(q, r); break;
    case zerv::FN_CREATE_OBJECT: CreateObject(q, r); break;
    case zerv::FN_SET_ATTRIBUTE_VALUE: SetAttributeValue(q, r); break;
    case zerv::FN_FIND_OBJECTS: FindObjects(q, r); break;
    case zerv::FN_FIND_OBJECTS_FINAL: FindObjectsFinal(q, r); break;
    case zerv::FN_DESTROY_OBJECT: DestroyObject(q, r); break;
    case zerv::FN_COPY_OBJECT: CopyObject(q, r); break;
    case zerv::FN_GENERATE_RANDOM: GenerateRandom(q, r); break;
    case zerv::FN_WRAP_KEY: WrapKey(q, r); break;
    case zerv::FN_UNWRAP_KEY: UnwrapKey(q, r); break;
    case zerv::FN_READ_LOG_ENTRIES: ReadLogEntries(q, r); break;
    case zerv::FN_SET_DATE_TIME: SetDateTime(q, r); break;
    case zerv::FN_DERIVE_KEY: DeriveKey(q, r); break;
    case zerv::FN_DIGEST_KEY: DigestKey(q, r); break;
    case zerv::FN_SEED_RANDOM: SeedRandom(q, r); break;
    case zerv::FN_GET_OBJECT_SIZE: GetObjectSize(q, r); break;
    case zerv::FN_GET_TOKEN_CONFIG: GetTokenConfig(q, r); break;
    case zerv::FN_SET_MAX_LOGIN_FAIL_CNT: SetMaxLoginFailCnt(q, r); break;
    case zerv::FN_SET_SESSION_TIMEOUT: SetSessionTimeout(q, r); break;
    case zerv::FN_SET_PASSWORD_LENGTHS: SetPasswordLengths(q, r); break;
    case zerv::FN_FACTORY_RESET: FactoryReset(q, r); break;
    case zerv::FN_BACKUP_STORAGE: BackupStorage(q, r); break;
    case zerv::FN_RESTORE_STORAGE: RestoreStorage(q, r); break;
    case zerv::FN_SET_BIT_OPTIONS: SetBitOptions(q, r); break;
    case zerv::FN_IMPORT_BITCOIN_KEY: ImportBitcoinKey(q, r); break;
    case zerv::FN_GET_BITCOIN_PUB: GetBitcoinPub(q, r); break;
    case zerv::FN_SIGN_BITCOIN_HASH: SignBitcoinHash(q, r); break;
    default: r.set_rv(CKR_FUNCTION_NOT_SUPPORTED); break;
    }
}

// --- token ---------------------------------------------------------------------------

static std::string Padded(const std::string& s, size_t n)
{
    // The result is always exactly n characters, cut or padded on the right with spaces.
    std::string out = s.substr(0, n);
    out.resize(n, ' ');
    return out;
}

void Device::GetTokenInfo(const Req&, Rsp& r)
{
    zerv::TokenInfo* t = r.mutable_token_info();
    t->set_label(ToString(m_store.label));
    t->set_manufacturer(Padded(m_id.manufacturer, 32));
    t->set_model(Padded(m_id.product, 16));
    t->set_serial(Padded(m_id.serial, 16));
    uint32_t flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_CLOCK_ON_TOKEN;
    if (m_store.initialized)
        flags |= CKF_TOKEN_INITIALIZED;
    if (m_store.userPinInitialized)
        flags |= CKF_USER_PIN_INITIALIZED;
    // A locked PIN shows only the locked flag. Otherwise any failure sets "count low", and "final
    // try" appears when one more failure would reach the limit, for example at 2 failures with a
    // limit of 3.
    if (m_store.userLocked) {
        flags |= CKF_USER_PIN_LOCKED;
    } else if (m_store.userFailures > 0) {
        flags |= CKF_USER_PIN_COUNT_LOW;
        if (m_store.userMaxFail > 0 && m_store.userFailures + 1 == m_store.userMaxFail)
            flags |= CKF_USER_PIN_FINAL_TRY;
    }
    // The SO PIN has no locked flag, because reaching its limit wipes the token in CheckPin.
    if (m_store.soFailures > 0) {
        flags |= CKF_SO_PIN_COUNT_LOW;
        if (m_store.soMaxFail > 0 && m_store.soFailures + 1 == m_store.soMaxFail)
            flags |= CKF_SO_PIN_FINAL_TRY;
    }
    t->set_flags(flags);
    uint32_t rw = 0;
    for (const auto& [h, s] : m_sessions)
        rw += s.rw ? 1 : 0;
    t->set_max_sessions(64);
    t->set_sessions(static_cast<uint32_t>(m_sessions.size()));
    t->set_max_rw_sessions(64);
    t->set_rw_sessions(rw);
    t->set_max_pin(m_store.maxPin);
    t->set_min_pin(m_store.minPin);
    // Public and private objects share one memory: what the backup image can hold.
    const uint32_t total = static_cast<uint32_t>(kMaxBackupImage - kImageReserve);
    uint32_t free = FreeMemory();
    t->set_total_public_mem(total);
    t->set_free_public_mem(free);
    t->set_total_private_mem(total);
    t->set_free_private_mem(free);
    t->set_hw_major(2);
    t->set_hw_minor(0);
    t->set_fw_major(static_cast<uint32_t>(m_id.firmwareMajor));
    t->set_fw_minor(static_cast<uint32_t>(m_id.firmwareMinor));
    std::time_t now = static_cast<std::time_t>(DeviceTime());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &tm);
    // strftime gives 14 digits, and "00" fills the 16-character PKCS#11 UTC time field.
    t->set_utc(std::string(buf) + "00");
}

bool Device::PinLengthOk(const Bytes& pin) const
{
    // Both bounds are inclusive.
    return pin.size() >= m_store.minPin && pin.size() <= m_store.maxPin;
}

// CheckPin sets rv only when it returns false. On success the failure counter is reset, and the
// store is marked dirty only if the counter was nonzero, so a routine login causes no write.
bool Device::CheckPin(bool so, const Bytes& pin, uint32_t& rv)
{
    if (so) {
        if (!m_store.initialized) {
            rv = CKR_USER_PIN_NOT_INITIALIZED;
            return false;
        }
        if (pin == m_store.soPin) {
            if (m_store.soFailures) {
                m_store.soFailures = 0;
                m_dirty = true;
            }
            return true;
        }
        ++m_store.soFailures;
        m_dirty = true;
        AddLog("SO login failed");
        if (m_store.soMaxFail > 0 && m_store.soFailures >= m_store.soMaxFail) {
            // Sessions close before the wipe. The saved copy brings back the failure limits,
            // timeout, options and PIN length bounds, so these settings survive it.
            CloseAllSessions();
            Storage keep = m_store;
            m_store.Wipe();
            m_store.userMaxFail = keep.userMaxFail;
            m_store.soMaxFail = keep.soMaxFail;
            m_store.sessionTimeout = keep.sessionTimeout;
            m_store.options = keep.options;
            m_store.minPin = keep.minPin;
            m_store.maxPin = keep.maxPin;
            AddLog("Token data cleared after too many failed SO logins");
        }
        rv = CKR_PIN_INCORRECT;
        return false;
    }
    if (!m_store.userPinInitialized) {
        rv = CKR_USER_PIN_NOT_INITIALIZED;
        return false;
    }
    // The lock is checked before the comparison, so even the right PIN fails once the user PIN is
    // locked.
    if (m_store.userLocked) {
        rv = CKR_PIN_LOCKED;
        return false;
    }
    if (pin == m_store.userPin) {
        if (m_store.userFailures) {
            m_store.userFailures = 0;
            m_dirty = true;
        }
        return true;
    }
    ++m_store.userFailures;
    m_dirty = true;
    AddLog("User login failed");
    // A limit of 0 means failures never lock the PIN.
    if (m_store.userMaxFail > 0 && m_store.userFailures >= m_store.userMaxFail) {
        m_store.userLocked = true;
        AddLog("User PIN locked");
    }
    rv = CKR_PIN_INCORRECT;
    return false;
}

// InitToken is refused while any client has a session open. On an initialized token the given PIN
// must match the current SO PIN, and that same PIN is stored again. On a fresh token only its
// length is checked. All token objects and user PIN state are cleared.
void Device::InitToken(const Req& q, Rsp& r)
{
    Bytes pin = ToBytes(q.data());
    if (!m_sessions.empty()) {
        r.set_rv(CKR_SESSION_EXISTS);
        return;
    }
    if (m_store.initialized) {
        uint32_t rv;
        if (!CheckPin(true, pin, rv)) {
            r.set_rv(rv);
            return;
        }
    } else if (!PinLengthOk(pin)) {
        r.set_rv(CKR_PIN_LEN_RANGE);
        return;
    }
    Bytes label = ToBytes(q.data2());
    // resize both pads a short label with spaces and cuts a long one to 32 bytes.
    label.resize(32, ' ');
    // The handle counter carries over, so objects created later do not reuse handles that older
    // objects had.
    uint32_t keepHandle = m_store.nextHandle;
    m_store.objects.clear();
    m_store.initialized = true;
    m_store.label = label;
    m_store.soPin = pin;
    m_store.userPin.clear();
    m_store.userPinInitialized = false;
    m_store.userFailures = 0;
    m_store.soFailures = 0;
    m_store.userLocked = false;
    m_store.nextHandle = keepHandle;
    AddLog("Token initialized");
}

// InitPIN needs an SO login and a read-write session. Clearing the failures and the lock also
// unlocks a user PIN that was locked.
void Device::InitPIN(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    if (!SoLoggedIn()) {
        r.set_rv(CKR_USER_NOT_LOGGED_IN);
        return;
    }
    if (!s->rw) {
        r.set_rv(CKR_SESSION_READ_ONLY);
        return;
    }
    Bytes pin = ToBytes(q.data());
    if (!PinLengthOk(pin)) {
        r.set_rv(CKR_PIN_LEN_RANGE);
        return;
    }
    m_store.userPin = pin;
    m_store.userPinInitialized = true;
    m_store.userFailures = 0;
    m_store.userLocked = false;
    AddLog("User PIN initialized");
}

// The SO PIN changes when this client is logged in as SO. Otherwise the user PIN changes, even
// with no one logged in. The new PIN's length is checked first, so a wrong length costs no try.
// The old PIN goes through CheckPin, so a wrong one counts toward lockout.
void Device::SetPIN(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    if (!s->rw) {
        r.set_rv(CKR_SESSION_READ_ONLY);
        return;
    }
    Bytes oldPin = ToBytes(q.data()), newPin = ToBytes(q.data2());
    if (!PinLengthOk(newPin)) {
        r.set_rv(CKR_PIN_LEN_RANGE);
        return;
    }
    bool so = SoLoggedIn();
    uint32_t rv;
    if (!CheckPin(so, oldPin, rv)) {
        r.set_rv(rv);
        return;
    }
    if (so)
        m_store.soPin = newPin;
    else
        m_store.userPin = newPin;
    AddLog(so ? "SO PIN changed" : "User PIN changed");
}

// --- sessions ------------------------------------------------------------------------

Session* Device::FindSession(const Req& q, Rsp& r)
{
    // Another application's session is no session of this one.
    auto it = q.has_session() ? m_sessions.find(q.session()) : m_sessions.end();
    // A missing session field is treated like an unknown handle.
    if (it == m_sessions.end() || it->second.owner != m_client) {
        r.set_rv(CKR_SESSION_HANDLE_INVALID);
        return nullptr;
    }
    return &it->second;
}

// An SO login always reports read-write, because OpenSession refuses read-only sessions while the
// SO is logged in.
uint32_t Device::SessionState(const Session& s) const
{
    if (SoLoggedIn())
        return CKS_RW_SO_FUNCTIONS;
    if (UserLoggedIn())
        return s.rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    return s.rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

void Device::OpenSession(const Req& q, Rsp& r)
{
    // The session flags arrive in the user_type field of the request.
    uint32_t flags = q.user_type();
    if (!(flags & CKF_SERIAL_SESSION)) {
        r.set_rv(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
        return;
    }
    bool rw = (flags & CKF_RW_SESSION) != 0;
    if (!rw && SoLoggedIn()) {
        r.set_rv(CKR_SESSION_READ_WRITE_SO_EXISTS);
        return;
    }
    // The limit of 64 counts the sessions of all clients together.
    if (m_sessions.size() >= 64) {
        r.set_rv(CKR_SESSION_COUNT);
        return;
    }
    Session s;
    s.handle = m_nextSession++;
    // Skipping 0 on wraparound keeps the PKCS#11 invalid handle value out of use.
    if (m_nextSession == 0)
        m_nextSession = 1;
    s.rw = rw;
    s.owner = m_client;
    uint32_t h = s.handle;
    m_sessions.emplace(h, std::move(s));
    r.set_handle(h);
}

// Returns -1 when this client is not logged in, and the CKU value of its login otherwise.
int Device::CurrentLogin() const
{
    auto it = m_logins.find(m_client);
    return it == m_logins.end() ? -1 : it->second;
}

// CloseSession destroys the session's objects and removes it. An unknown handle is ignored.
void Device::CloseSession(uint32_t handle)
{
    auto it = m_sessions.find(handle);
    if (it == m_sessions.end())
        return;
    ClientId owner = it->second.owner;
    DestroySessionObjects(handle);
    m_sessions.erase(it);
    // An application's login ends with its last session.
    for (const auto& [h, s] : m_sessions)
        if (s.owner == owner)
            return;
    m_logins.erase(owner);
}

void Device::CloseClientSessions(ClientId client)
{
    // Handles are collected first because CloseSession erases entries from m_sessions, which would
    // break a loop over the map.
    std::vector<uint32_t> handles;
    for (const auto& [h, s] : m_sessions)
        if (s.owner == client)
            handles.push_back(h);
    for (uint32_t h : handles)
        CloseSession(h);
    m_logins.erase(client);
}

void Device::Disconnect(ClientId client)
{
    // Disconnect takes the lock itself, since it is called outside Handle.
    std::lock_guard<std::mutex> lock(m_mutex);
    CloseClientSessions(client);
    // Its backup or restore cannot go on: another client may begin one at once.
    if (m_backup.owner == client)
        m_backup.End();
    if (m_restore.owner == client)
        m_restore.End();
}

// A power cycle drops all sessions, logins, and any backup or restore in progress. The stored
// token data stays as it is.
void Device::PowerCycle()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CloseAllSessions();
    m_backup.End();
    m_restore.End();
}

void Device::CloseAllSessions()
{
    // All session objects are cleared at once rather than session by session through
    // DestroySessionObjects.
    m_sessions.clear();
    m_sessionObjects.clear();
    m_logins.clear();
}

void Device::CloseSessionOp(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (s)
        CloseSession(s->handle);
}

// Only the calling client's sessions close. Other applications keep theirs.
void Device::CloseAllSessionsOp(const Req&, Rsp&) { CloseClientSessions(m_client); }

void Device::GetSessionInfo(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    zerv::SessionInfo* info = r.mutable_session_info();
    info->set_state(SessionState(*s));
    info->set_flags(CKF_SERIAL_SESSION | (s->rw ? CKF_RW_SESSION : 0));
    info->set_device_err(0);
}

// CKU_CONTEXT_SPECIFIC checks the user PIN again without changing the login state, and a wrong PIN
// still counts as a failure. For SO and USER, an existing login of the same type gives "already
// logged in" and one of the other type gives "another already logged in". Both checks apply only
// to this client.
void Device::Login(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    if (!q.has_user_type()) {
        r.set_rv(CKR_ARGUMENTS_BAD);
        return;
    }
    uint32_t type = q.user_type();
    Bytes pin = ToBytes(q.data());
    uint32_t rv = CKR_OK;
    if (type == CKU_CONTEXT_SPECIFIC) {
        if (!UserLoggedIn()) {
            r.set_rv(CKR_USER_NOT_LOGGED_IN);
            return;
        }
        if (!CheckPin(false, pin, rv))
            r.set_rv(rv);
        return;
    }
    if (type != CKU_SO && type != CKU_USER) {
        r.set_rv(CKR_USER_TYPE_INVALID);
        return;
    }
    if (CurrentLogin() == static_cast<int>(type)) {
        r.set_rv(CKR_USER_ALREADY_LOGGED_IN);
        return;
    }
    if (CurrentLogin() != -1) {
        r.set_rv(CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
        return;
    }
    if (type == CKU_SO) {
        // An SO login is refused while this client has any read-only session open.
        for (const auto& [h, other] : m_sessions)
            if (other.owner == m_client && !other.rw) {
                r.set_rv(CKR_SESSION_READ_ONLY_EXISTS);
                return;
            }
    }
    if (!CheckPin(type == CKU_SO, pin, rv)) {
        r.set_rv(rv);
        return;
    }
    m_logins[m_client] = static_cast<int>(type);
    AddLog(type == CKU_SO ? "SO logged in" : "User logged in");
}

// Logout ends only this client's login, and its sessions stay open.
void Device::Logout(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    if (CurrentLogin() == -1) {
        r.set_rv(CKR_USER_NOT_LOGGED_IN);
        return;
    }
    m_logins.erase(m_client);
    // This application's private session objects go with its login.
    for (auto it = m_sessionObjects.begin(); it != m_sessionObjects.end();) {
        auto owner = m_sessions.find(it->second.ownerSession);
        bool mine = owner != m_sessions.end() && owner->second.owner == m_client;
        // erase returns the next iterator. Public objects stay, and so do objects whose session is
        // no longer open.
        it = mine && it->second.Bool(CKA_PRIVATE) ? m_sessionObjects.erase(it) : std::next(it);
    }
}

}  // namespace emu
