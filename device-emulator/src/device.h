// The emulated device: token, PINs, sessions, objects, operations, vendor
// functions. One instance per process; every front hands it whole request
// messages and gets whole response messages back.
#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "crypto.h"
#include "zerv/default_serial.h"
#include "zerv/shared_definitions.h"
#include "zerv/usb_ids.h"
#include "storage.h"
#include "util.h"
#include "zerv.pb.h"

namespace emu {

struct Identity {
    std::string serial = kDefaultEmulatorSerial;
    std::string product = "Zerv";
    int firmwareMajor = 1;
    int firmwareMinor = 6;
    uint16_t vid = kZervVendorId;
    uint16_t pid = kZervProductId;
    std::string manufacturer = "Ostrane";
    uint16_t usagePage = 0xFF00;
    uint16_t release = 0x0200;
    bool logUtf16 = false;  // event log text as UTF-16LE instead of UTF-8
};

// Which attribute types travel as CK_ULONG (field 4) or CK_BBOOL (field 5).
bool IsUlongType(uint32_t type);
bool IsBoolType(uint32_t type);

// The mechanism of a request (Request field 3) in the crypto layer's form.
MechInput MechFrom(const zerv::Request& q);

// A template as the provider encodes it: CK_ULONG types in field 4,
// CK_BBOOL types in field 5, others as bytes. Stored normalized: 4-byte LE
// CK_ULONG values, 1-byte booleans. CKR_OK, or the result that refuses it.
uint32_t ParseTemplate(const google::protobuf::RepeatedPtrField<zerv::Attribute>& in, std::map<uint32_t, Bytes>& out);
// Fills the attributes a template left out. generated: the device made the key.
void ApplyDefaults(Object& o, bool generated, uint32_t genMechanism);

// Which data call of an operation a request is: the single-part call that
// takes all the data and ends the operation, a multi-part update, or the
// multi-part final step.
enum class Stage { Single, Update, Final };

struct ActiveOp {
    uint32_t mechanism = 0;
    uint32_t key = 0;
    std::unique_ptr<CryptOp> crypt;    // encrypt / decrypt
    std::unique_ptr<SignOp> sign;      // sign / verify
    std::unique_ptr<DigestOp> digest;  // digest
    // What the first data call made of the operation: a single-part call
    // (only it may follow) or an update or final step (only those may follow).
    enum class Part { Open, Single, Multi } part = Part::Open;
    explicit operator bool() const { return crypt || sign || digest; }
    void Reset()
    {
        crypt.reset();
        sign.reset();
        digest.reset();
        mechanism = 0;
        key = 0;
        part = Part::Open;
    }
    // Whether a data call of the other kind (single-part or multi-part) than
    // `stage` has begun the operation; such a call is answered
    // CKR_OPERATION_ACTIVE and ends it.
    bool Mixes(Stage stage) const { return part == (stage == Stage::Single ? Part::Multi : Part::Single); }
    void Begin(Stage stage) { part = stage == Stage::Single ? Part::Single : Part::Multi; }
};

// The application a request comes from: one connection to a front (a TLS
// connection, a HID link). Sessions and login belong to it.
using ClientId = uint64_t;

// A backup or a restore in progress. It belongs to the client that began it
// until it ends, that client's connection ends, or it has waited
// kTransferIdleMs for its next request (then another client may begin one).
struct Transfer {
    ClientId owner = 0;  // 0: none in progress
    int64_t lastMs = 0;  // when its last request came
    Bytes image;
    size_t done = 0;            // bytes handed out (backup) or received (restore)
    uint32_t continuation = 0;  // backup: what the next request must carry
    uint32_t total = 0;         // restore: the image length the client announced
    bool InProgress(int64_t nowMs) const;
    void End();
};

struct Session {
    uint32_t handle = 0;
    ClientId owner = 0;
    bool rw = false;
    bool findActive = false;
    std::vector<uint32_t> found;
    size_t foundPos = 0;
    ActiveOp encrypt, decrypt, digest, sign, verify;
};

// Puts output into the response as the provider expects: the length alone for
// a length query, CKR_BUFFER_TOO_SMALL with the length when it does not fit
// the request's capacity, else the bytes. True when the bytes were delivered.
bool DeliverOutput(const zerv::Request& q, zerv::Response& r, const Bytes& out);

class Device {
public:
    Device(const Identity& identity, const std::string& statePath);

    // Loads the state file (a missing or empty file gives a new, uninitialized
    // device). Returns false with a message when the file exists but is unusable.
    bool Load(std::string& error);
    // Initializes a new device's token (command line --initialize).
    void Preinitialize(const std::string& soPin, const std::string& userPin, const std::string& label);

    // A new application, for a connection that a front accepted.
    ClientId NewClient() { return m_nextClient++; }
    // One request message from `client` in, one response message out. Thread-safe.
    Bytes Handle(ClientId client, const Bytes& request);
    // The client's connection is gone: its sessions close and its login ends.
    void Disconnect(ClientId client);

    void SetButton(bool pressed) { m_button = pressed; }
    // Closes every session and logs out, as a power cycle does.
    void PowerCycle();
    bool Button() const { return m_button; }
    const Identity& identity() const { return m_id; }

private:
    using Req = zerv::Request;
    using Rsp = zerv::Response;

    void Dispatch(const Req& q, Rsp& r);
    void Save();
    void AddLog(const std::string& text);
    uint32_t NewHandle() { return m_store.nextHandle++; }
    int64_t DeviceTime() const;
    void CheckSessionTimeout();

    // sessions and login
    Session* FindSession(const Req& q, Rsp& r);
    // Login state of the client whose request is being handled.
    int CurrentLogin() const;
    bool UserLoggedIn() const { return CurrentLogin() == CKU_USER; }
    bool SoLoggedIn() const { return CurrentLogin() == CKU_SO; }
    void CloseSession(uint32_t handle);
    // Every session of every client (power cycle, session timeout, reset).
    void CloseAllSessions();
    void CloseClientSessions(ClientId client);
    uint32_t SessionState(const Session& s) const;
    bool CheckPin(bool so, const Bytes& pin, uint32_t& rv);  // counts failures
    bool PinLengthOk(const Bytes& pin) const;

    // objects
    Object* FindObject(uint32_t handle);  // only visible objects
    // What starting an operation checks: `op` is not active, the request has a
    // mechanism, and its key exists and permits `usage`. Null with the result set otherwise.
    Object* KeyToStart(const Req& q, Rsp& r, const ActiveOp& op, uint32_t usage);
    bool Visible(const Object& o) const;
    void DestroySessionObjects(uint32_t session);
    uint32_t StoreObject(Object&& o, const Session& s);
    uint32_t ObjectSize(const Object& o) const;
    uint32_t CheckNewObject(const Object& o, const Session& s) const;
    // A new object made by a request: stored with its handle in the answer
    // when CheckNewObject lets it in, else the answer carries the refusal.
    void StoreNewObject(Object&& o, const Session& s, Rsp& r);
    // CKR_DEVICE_MEMORY when the token objects `added` (replacing the token
    // object `replaced`, when not 0) would leave the backup image less room
    // than kImageReserve below kMaxBackupImage; CKR_OK otherwise.
    uint32_t CheckRoom(const std::vector<const Object*>& added, uint32_t replaced = 0) const;
    // What the token information reports as free memory, in bytes of the backup image.
    uint32_t FreeMemory() const;

    // handlers (device.cpp)
    void GetTokenInfo(const Req& q, Rsp& r);
    void InitToken(const Req& q, Rsp& r);
    void InitPIN(const Req& q, Rsp& r);
    void SetPIN(const Req& q, Rsp& r);
    void OpenSession(const Req& q, Rsp& r);
    void CloseSessionOp(const Req& q, Rsp& r);
    void CloseAllSessionsOp(const Req& q, Rsp& r);
    void GetSessionInfo(const Req& q, Rsp& r);
    void Login(const Req& q, Rsp& r);
    void Logout(const Req& q, Rsp& r);
    // handlers (device_objects.cpp)
    void CreateObject(const Req& q, Rsp& r);
    void CopyObject(const Req& q, Rsp& r);
    void DestroyObject(const Req& q, Rsp& r);
    void GetObjectSize(const Req& q, Rsp& r);
    void GetAttributeValue(const Req& q, Rsp& r);
    void SetAttributeValue(const Req& q, Rsp& r);
    void FindObjectsInit(const Req& q, Rsp& r);
    void FindObjects(const Req& q, Rsp& r);
    void FindObjectsFinal(const Req& q, Rsp& r);
    // handlers (device_keys.cpp)
    // What a key operation that makes an object opens with, in this order: its
    // session, a mechanism, the key q.handle() names (when missingKey is not
    // CKR_OK: refused with missingKey when there is none, and with
    // CKR_KEY_FUNCTION_NOT_PERMITTED unless its attribute `use` is true), and
    // the new object's template (q.object_template()). False, with the
    // result set, when one of them fails.
    struct KeyOpening {
        Session* session = nullptr;
        Object* key = nullptr;
        Object object;
    };
    bool OpenKeyOperation(const Req& q, Rsp& r, KeyOpening& opening, uint32_t missingKey = CKR_OK, uint32_t use = 0);
    void GenerateKey(const Req& q, Rsp& r);
    void GenerateKeyPair(const Req& q, Rsp& r);
    void WrapKey(const Req& q, Rsp& r);
    void UnwrapKey(const Req& q, Rsp& r);
    void DeriveKey(const Req& q, Rsp& r);
    void SeedRandom(const Req& q, Rsp& r);
    void GenerateRandom(const Req& q, Rsp& r);
    // handlers (device_crypto.cpp)
    void CryptInit(const Req& q, Rsp& r, Cipher cipher);
    void Crypt(const Req& q, Rsp& r, Cipher cipher, Stage stage);
    void DigestInit(const Req& q, Rsp& r);
    void DigestUpdate(const Req& q, Rsp& r);
    void DigestKey(const Req& q, Rsp& r);
    void DigestFinal(const Req& q, Rsp& r);
    void SignVerifyInit(const Req& q, Rsp& r, Signature side);
    // Stage::Single or Stage::Final; an update of either side is SignVerifyUpdate.
    void Sign(const Req& q, Rsp& r, Stage stage);
    void Verify(const Req& q, Rsp& r, Stage stage);
    void SignVerifyUpdate(const Req& q, Rsp& r, Signature side);
    // handlers (device_vendor.cpp)
    void GetTokenConfig(const Req& q, Rsp& r);
    void SetMaxLoginFailCnt(const Req& q, Rsp& r);
    void SetSessionTimeout(const Req& q, Rsp& r);
    void SetPasswordLengths(const Req& q, Rsp& r);
    void SetBitOptions(const Req& q, Rsp& r);
    void FactoryReset(const Req& q, Rsp& r);
    void BackupStorage(const Req& q, Rsp& r);
    void RestoreStorage(const Req& q, Rsp& r);
    void ReadLogEntries(const Req& q, Rsp& r);
    void SetDateTime(const Req& q, Rsp& r);
    void ImportBitcoinKey(const Req& q, Rsp& r);
    void GetBitcoinPub(const Req& q, Rsp& r);
    void SignBitcoinHash(const Req& q, Rsp& r);

    // system functions (device_update.cpp): firmware and backup domain
    void LoadSystemState();
    void SaveSystemState();
    void FirmwareLoad(const Req& q, Rsp& r);
    void FirmwareActivate(const Req& q, Rsp& r);
    void BackupDomainCreate(const Req& q, Rsp& r);
    void BackupDomainGet(const Req& q, Rsp& r);
    void BackupDomainJoin(const Req& q, Rsp& r);

    Object* FindBitcoinKey();
    // The Bitcoin key for a request on a session where the user is logged in;
    // null with the result set otherwise.
    Object* BitcoinKeyFor(const Req& q, Rsp& r);
    bool ButtonOk() const { return m_button; }

    Identity m_id;
    std::string m_statePath;
    std::mutex m_mutex;
    std::atomic<bool> m_button{true};
    Storage m_store;
    bool m_dirty = false;

    // volatile device state (lost on power-off)
    std::map<uint32_t, Session> m_sessions;
    std::map<uint32_t, Object> m_sessionObjects;
    // Who is logged in, per client with open sessions: CKU_SO or CKU_USER.
    std::map<ClientId, int> m_logins;
    ClientId m_client = 0;  // the client of the request being handled
    std::atomic<ClientId> m_nextClient{1};
    int64_t m_lastActivity = 0;
    uint32_t m_nextSession = 1;
    // the backup and the restore in progress (device_vendor.cpp)
    Transfer m_backup, m_restore;
    // firmware image being loaded, and the backup domain (device_update.cpp)
    Bytes m_firmwareImage;
    uint32_t m_firmwareTotal = 0;
    bool m_firmwareUpdated = false;  // an update ran: its version overrides --firmware
    BackupDomain m_domain;
    // A join this device offered: its X25519 key pair, until the domain arrives.
    Bytes m_joinKey, m_joinPublic;
};

}  // namespace emu
