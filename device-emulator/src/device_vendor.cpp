// Vendor operations: token settings, factory reset, backup and restore, the
// event log, the device clock and the Bitcoin key.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "device.h"
#include "utf8.h"

namespace emu {

namespace {

constexpr size_t kChunk = 1900;     // bytes of storage per backup message
constexpr size_t kLogLimit = 1900;  // bytes of log text one answer carries
// How long a backup or restore waits for its client's next request before
// another client may begin one. The provider sends the next chunk as soon as
// an answer arrives, so only an abandoned transfer waits this long.
constexpr int64_t kTransferIdleMs = 20000;

const char kBtc[] = "btc";

std::string Stamp(int64_t t)
{
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &tm);
    return buf;
}

// UTF-8 to UTF-16LE (a byte that begins no sequence, and a sequence cut off
// at the end, become U+FFFD).
Bytes Utf16Le(const std::string& s)
{
    Bytes out;
    auto put = [&](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    const bool whole = utf8::ForEachCodePoint(s, [&](uint32_t cp) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
    });
    if (!whole)
        put(utf8::kReplacement);
    return out;
}

}  // namespace

void Device::GetTokenConfig(const Req&, Rsp& r)
{
    zerv::TokenConfig* c = r.mutable_config();
    c->set_user_max_fail(m_store.userMaxFail);
    c->set_so_max_fail(m_store.soMaxFail);
    c->set_session_timeout(m_store.sessionTimeout);
    c->set_options(m_store.options);
}

void Device::SetMaxLoginFailCnt(const Req& q, Rsp& r)
{
    if (!SoLoggedIn()) {
        r.set_rv(CKR_USER_NOT_LOGGED_IN);
        return;
    }
    uint32_t count = q.handle();
    if (q.user_type() == CKU_USER)
        m_store.userMaxFail = count;
    else if (q.user_type() == CKU_SO && q.has_user_type())
        m_store.soMaxFail = count;
    else {
        r.set_rv(CKR_USER_TYPE_INVALID);
        return;
    }
    AddLog(std::string(q.user_type() == CKU_USER ? "User" : "SO") + " login failure limit set to " +
           std::to_string(count));
}

void Device::SetSessionTimeout(const Req& q, Rsp& r)
{
    if (!SoLoggedIn()) {
        r.set_rv(CKR_USER_NOT_LOGGED_IN);
        return;
    }
    m_store.sessionTimeout = q.handle();
    AddLog("Session timeout set to " + std::to_string(q.handle()) + " minutes");
}

void Device::SetPasswordLengths(const Req& q, Rsp& r)
{
    if (!SoLoggedIn()) {
        r.set_rv(CKR_USER_NOT_LOGGED_IN);
        return;
    }
    uint32_t minLen = q.handle(), maxLen = q.handle2();
    if (minLen < 1 || maxLen < minLen || maxLen > kMaxPinLength) {
        r.set_rv(CKR_ARGUMENTS_BAD);
        return;
    }
    m_store.minPin = minLen;
    m_store.maxPin = maxLen;
    AddLog("Password lengths set to " + std::to_string(minLen) + ".." + std::to_string(maxLen));
}

void Device::SetBitOptions(const Req& q, Rsp& r)
{
    if (!SoLoggedIn()) {
        r.set_rv(CKR_USER_NOT_LOGGED_IN);
        return;
    }
    if (!q.has_config() || !q.config().has_options()) {
        r.set_rv(CKR_ARGUMENTS_BAD);
        return;
    }
    uint32_t options = q.config().options() & 0xFFFF;
    if (options != m_store.options) {
        m_store.options = options;
        AddLog("Options set to " + std::to_string(options));
    }
}

void Device::FactoryReset(const Req&, Rsp& r)
{
    if (!ButtonOk()) {
        r.set_rv(CKR_ZERV_BUTTON_NOT_PRESSED);
        return;
    }
    CloseAllSessions();
    m_backup.End();
    m_restore.End();
    m_store.Wipe();
    AddLog("Factory reset");
}

bool Transfer::InProgress(int64_t nowMs) const { return owner != 0 && nowMs - lastMs < kTransferIdleMs; }

void Transfer::End()
{
    OPENSSL_cleanse(image.data(), image.size());
    *this = Transfer();
}

// A value no earlier request could have guessed: it names the image and how
// far it was handed out, so a request of another backup never gets its bytes.
static uint32_t NewContinuation()
{
    Bytes random;
    uint32_t value = 0;
    while (value == 0 && RandomBytes(4, random) == CKR_OK)
        value = ReadLE32(random.data());
    return value;
}

void Device::BackupStorage(const Req& q, Rsp& r)
{
    uint32_t capacity = q.out_capacity();
    int64_t now = MonotonicMs();
    if (!q.has_handle()) {
        // A new backup. The one in progress goes on undisturbed, whoever asks.
        if (m_backup.InProgress(now)) {
            r.set_rv(CKR_ZERV_BACKUP_IN_PROGRESS);
            return;
        }
        m_backup.End();
        if ((m_store.options & 1) && !ButtonOk()) {
            r.set_rv(CKR_ZERV_BUTTON_NOT_PRESSED);
            return;
        }
        Bytes image = MakeImage(m_store, m_domain);
        if (image.empty()) {
            r.set_rv(CKR_FUNCTION_FAILED);
            return;
        }
        if (image.size() > capacity) {
            r.set_rv(CKR_BUFFER_TOO_SMALL);
            r.set_out_len(static_cast<uint32_t>(image.size()));
            OPENSSL_cleanse(image.data(), image.size());
            return;
        }
        m_backup.owner = m_client;
        m_backup.image = std::move(image);
        AddLog("Backup");
    } else if (m_backup.owner != m_client || m_backup.continuation == 0) {
        // Another client's continuation, or one of a backup that has ended:
        // refused, and any backup in progress goes on.
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);
        return;
    } else if (q.handle() != m_backup.continuation) {
        // Not the value of the last answer: this client has lost its place,
        // and its backup ends here.
        m_backup.End();
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);
        return;
    }
    m_backup.lastMs = now;
    // The provider's whole buffer is the capacity; it has received `done` bytes.
    size_t offset = m_backup.done;
    size_t space = capacity > offset ? capacity - offset : 0;
    size_t n = std::min({kChunk, m_backup.image.size() - offset, space});
    if (n == 0) {
        r.set_rv(CKR_BUFFER_TOO_SMALL);
        r.set_out_len(static_cast<uint32_t>(m_backup.image.size()));
        m_backup.End();
        return;
    }
    r.set_data(std::string(m_backup.image.begin() + offset, m_backup.image.begin() + offset + n));
    m_backup.done = offset + n;
    if (m_backup.done < m_backup.image.size()) {
        m_backup.continuation = NewContinuation();
        r.set_rv(CKR_ZERV_MORE_DATA);
        r.set_handle(m_backup.continuation);
    } else {
        m_backup.End();
    }
}

void Device::RestoreStorage(const Req& q, Rsp& r)
{
    Bytes chunk = ToBytes(q.data());
    uint32_t total = q.handle();
    uint32_t end = q.handle2();
    int64_t now = MonotonicMs();
    bool mine = m_restore.owner == m_client;
    if (!q.has_handle() || !q.has_handle2() || end < chunk.size() || total == 0 || end > total ||
        total > kMaxBackupImage) {
        if (mine)
            m_restore.End();
        // No image of this device is that long.
        r.set_rv(total > kMaxBackupImage ? CKR_DATA_LEN_RANGE : CKR_ARGUMENTS_BAD);
        return;
    }
    size_t start = end - chunk.size();
    if (start == 0) {
        // A new restore. The one in progress goes on undisturbed, whoever asks.
        if (m_restore.InProgress(now)) {
            r.set_rv(CKR_ZERV_BACKUP_IN_PROGRESS);
            return;
        }
        m_restore.End();
        if ((m_store.options & 1) && !ButtonOk()) {
            r.set_rv(CKR_ZERV_BUTTON_NOT_PRESSED);
            return;
        }
        m_restore.owner = m_client;
        m_restore.total = total;
    } else if (!mine) {
        // A chunk of another client's restore, or of one that has ended: its
        // bytes never join the image in progress.
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);
        return;
    } else if (m_restore.total != total || m_restore.done != start) {
        m_restore.End();
        r.set_rv(CKR_ARGUMENTS_BAD);
        return;
    }
    m_restore.lastMs = now;
    m_restore.image.insert(m_restore.image.end(), chunk.begin(), chunk.end());
    m_restore.done = m_restore.image.size();
    if (m_restore.done < total) {
        r.set_rv(CKR_ZERV_MORE_DATA);
        return;
    }
    Bytes image = std::move(m_restore.image);
    m_restore.End();
    Storage restored;
    std::string error;
    ImageCheck check = ParseImage(image, m_domain, restored, error);
    OPENSSL_cleanse(image.data(), image.size());
    if (check != ImageCheck::Ok) {
        // In the event log and on the emulator's own output, so that the
        // reason is found without the trace.
        AddLog("Restore refused: " + error);
        std::fprintf(stderr, "restore refused: %s\n", error.c_str());
        std::fflush(stderr);
        r.set_rv(check == ImageCheck::OtherDomain ? CKR_ZERV_OTHER_BACKUP_DOMAIN : CKR_DATA_INVALID);
        return;
    }
    CloseAllSessions();
    std::vector<LogEntry> log = m_store.log;
    int64_t clock = m_store.clockOffset;
    uint32_t handle = std::max(m_store.nextHandle, restored.nextHandle);
    m_store = std::move(restored);
    m_store.log = log;
    m_store.clockOffset = clock;
    m_store.nextHandle = handle;
    AddLog("Restore");
}

void Device::ReadLogEntries(const Req& q, Rsp& r)
{
    if (!SoLoggedIn()) {
        r.set_rv(CKR_USER_NOT_LOGGED_IN);
        return;
    }
    // The newest entries that fit one answer, oldest first.
    std::vector<Bytes> lines;
    size_t size = 0;
    for (auto it = m_store.log.rbegin(); it != m_store.log.rend(); ++it) {
        std::string line = Stamp(it->time) + ":" + it->text + "\n";
        Bytes b = m_id.logUtf16 ? Utf16Le(line) : ToBytes(line);
        if (size + b.size() > kLogLimit)
            break;
        size += b.size();
        lines.push_back(b);
    }
    Bytes log;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        log.insert(log.end(), it->begin(), it->end());
    if (DeliverOutput(q, r, log))
        r.set_out_len(static_cast<uint32_t>(log.size()));
}

void Device::SetDateTime(const Req& q, Rsp& r)
{
    if (!q.has_handle()) {
        r.set_rv(CKR_ARGUMENTS_BAD);
        return;
    }
    int64_t offset = static_cast<int64_t>(q.handle()) - static_cast<int64_t>(std::time(nullptr));
    if (offset != m_store.clockOffset) {
        m_store.clockOffset = offset;
        m_dirty = true;
    }
}

Object* Device::FindBitcoinKey()
{
    for (auto& [h, o] : m_store.objects)
        if (Visible(o) && o.Ulong(CKA_CLASS) == CKO_PRIVATE_KEY && o.Ulong(CKA_KEY_TYPE) == CKK_EC &&
            o.GetOr(CKA_LABEL) == ToBytes(kBtc) && o.GetOr(CKA_ID) == ToBytes(kBtc))
            return &o;
    return nullptr;
}

void Device::ImportBitcoinKey(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    if (!UserLoggedIn()) {
        r.set_rv(CKR_USER_NOT_LOGGED_IN);
        return;
    }
    if (!s->rw) {
        r.set_rv(CKR_SESSION_READ_ONLY);
        return;
    }
    if (FindBitcoinKey()) {
        r.set_rv(CKR_ZERV_BITCOIN_KEY_EXISTS);
        return;
    }
    Bytes key = ToBytes(q.data());
    Bytes pub;
    if (key.size() != 32 || std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) {
        r.set_rv(CKR_ARGUMENTS_BAD);
        return;
    }
    Bytes child;
    if (Bip32Derive(key, {}, child) != CKR_OK) {  // checks the key is below the order
        r.set_rv(CKR_ARGUMENTS_BAD);
        return;
    }
    Object o;
    o.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    o.SetUlong(CKA_KEY_TYPE, CKK_EC);
    o.SetBool(CKA_TOKEN, true);
    o.SetBool(CKA_PRIVATE, true);
    o.Set(CKA_LABEL, ToBytes(kBtc));
    o.Set(CKA_ID, ToBytes(kBtc));
    o.Set(CKA_EC_PARAMS, CurveParams(714 /* NID_secp256k1 */));
    o.Set(CKA_VALUE, key);
    o.SetBool(CKA_SENSITIVE, true);
    o.SetBool(CKA_EXTRACTABLE, false);
    o.SetBool(CKA_SIGN, true);
    o.SetBool(CKA_DERIVE, false);
    o.SetBool(CKA_DECRYPT, false);
    o.SetBool(CKA_UNWRAP, false);
    o.SetBool(CKA_SIGN_RECOVER, false);
    o.SetBool(CKA_MODIFIABLE, false);
    o.SetBool(CKA_COPYABLE, false);
    o.SetBool(CKA_DESTROYABLE, true);
    o.SetBool(CKA_LOCAL, false);
    o.SetBool(CKA_ALWAYS_SENSITIVE, false);
    o.SetBool(CKA_NEVER_EXTRACTABLE, false);
    o.SetUlong(CKA_KEY_GEN_MECHANISM, 0xFFFFFFFFu);
    o.Set(CKA_SUBJECT, {});
    o.Set(CKA_START_DATE, {});
    o.Set(CKA_END_DATE, {});
    uint32_t rv = CompleteImportedKey(o);
    if (rv == CKR_OK)
        rv = CheckRoom({&o});
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    StoreObject(std::move(o), *s);
    AddLog("Bitcoin key imported");
}

Object* Device::BitcoinKeyFor(const Req& q, Rsp& r)
{
    if (!FindSession(q, r))
        return nullptr;
    if (!UserLoggedIn()) {
        r.set_rv(CKR_USER_NOT_LOGGED_IN);
        return nullptr;
    }
    Object* key = FindBitcoinKey();
    if (!key)
        r.set_rv(CKR_ZERV_NO_BITCOIN_KEY);
    return key;
}

void Device::GetBitcoinPub(const Req& q, Rsp& r)
{
    Object* key = BitcoinKeyFor(q, r);
    if (!key)
        return;
    Bytes child, pub;
    uint32_t rv = Bip32Derive(key->GetOr(CKA_VALUE), ToBytes(q.data()), child);
    if (rv == CKR_OK)
        rv = Secp256k1Public(child, true, pub);
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    DeliverOutput(q, r, pub);
}

void Device::SignBitcoinHash(const Req& q, Rsp& r)
{
    Object* key = BitcoinKeyFor(q, r);
    if (!key)
        return;
    Bytes hash = ToBytes(q.data2());
    if (hash.empty() || hash.size() > 64) {
        r.set_rv(CKR_DATA_LEN_RANGE);
        return;
    }
    Bytes child, sig;
    uint32_t rv = Bip32Derive(key->GetOr(CKA_VALUE), ToBytes(q.data()), child);
    if (rv == CKR_OK)
        rv = Secp256k1SignDer(child, hash, sig);
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    DeliverOutput(q, r, sig);
}

}  // namespace emu
