// The device's system functions, driven by the update server through the
// raw port: firmware loading and activation, and the backup domain.
// An updated firmware's version and the domain live beside the storage in
// STATE.system.json: they belong to the device, not to its storage, so a
// backup, a restore or a factory reset leaves them as they are.
//
// Joining a domain moves its secret from a device of the domain (the source)
// to the joining device (the target), through the update server, which must
// never see it:
//   1. target, BackupDomainJoin without data: makes an X25519 key pair and
//      answers the offer = its public value (32) and its serial number (12);
//   2. source, BackupDomainGet with data = the offer (button pressed): answers
//      the sealed domain = "ZERVDOM1", domain id (16), its own one-time X25519
//      public value (32), nonce (12), AES-256-GCM of the secret (32) and tag
//      (16), under a key drawn by HKDF from the two values' shared secret;
//   3. target, BackupDomainJoin with data = the sealed domain: opens it with
//      its private value, checks that the secret gives the id, and joins.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "device.h"
#include "firmware_image.h"

namespace emu {

namespace {

constexpr uint32_t kMaxFirmwareImage = 1024 * 1024;

constexpr size_t kX25519Size = 32;
constexpr size_t kSerialSize = 12;
constexpr size_t kOfferSize = kX25519Size + kSerialSize;
const char kDomainMagic[8] = {'Z', 'E', 'R', 'V', 'D', 'O', 'M', '1'};
constexpr size_t kSealedDomainSize =
    8 + BackupDomain::kIdSize + kX25519Size + kGcmNonceSize + BackupDomain::kSecretSize + kGcmTagSize;

std::string SystemStatePath(const std::string& statePath) { return statePath + ".system.json"; }

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

Bytes Concat(std::initializer_list<const Bytes*> parts)
{
    Bytes out;
    for (const Bytes* p : parts)
        out.insert(out.end(), p->begin(), p->end());
    return out;
}

// The key that carries the secret from source to target, and the data that
// the seal authenticates: both bind the two one-time values and the target.
bool JoinKey(const Bytes& shared, const Bytes& sourcePublic, const Bytes& targetPublic, const Bytes& targetSerial,
             Bytes& key)
{
    Bytes salt = Concat({&sourcePublic, &targetPublic});
    Bytes info = Text("zerv-backup-domain-join:");
    info.insert(info.end(), targetSerial.begin(), targetSerial.end());
    return HkdfSha256(shared, salt, info, 32, key) == CKR_OK;
}

Bytes JoinAad(const Bytes& id, const Bytes& sourcePublic, const Bytes& targetPublic, const Bytes& targetSerial)
{
    Bytes magic(kDomainMagic, kDomainMagic + 8);
    return Concat({&magic, &id, &sourcePublic, &targetPublic, &targetSerial});
}

}  // namespace

void Device::LoadSystemState()
{
    std::string text;
    bool loaded = false;
    if (ReadFile(SystemStatePath(m_statePath), text) && !text.empty()) {
        try {
            nlohmann::json j = nlohmann::json::parse(text);
            if (j.contains("firmware")) {
                std::sscanf(j["firmware"].get<std::string>().c_str(), "%d.%d", &m_id.firmwareMajor,
                            &m_id.firmwareMinor);
                m_firmwareUpdated = true;
            }
            if (j.contains("backupDomainSecret"))
                loaded = BackupDomain::FromSecret(FromHex(j["backupDomainSecret"].get<std::string>()), m_domain);
        } catch (const std::exception&) {
            // An unreadable file leaves the factory values.
        }
    }
    if (!loaded) {
        // Every device leaves the factory in a domain of its own, with a
        // secret nobody else holds (a file of earlier emulators, which named
        // the domain without a secret, starts a new one too).
        if (!BackupDomain::Random(m_domain)) {
            std::fprintf(stderr, "no random bytes for the backup domain\n");
            std::abort();
        }
        SaveSystemState();
    }
}

void Device::SaveSystemState()
{
    nlohmann::json j = nlohmann::json::object();
    // Until an update runs, the command line's version holds.
    if (m_firmwareUpdated)
        j["firmware"] = std::to_string(m_id.firmwareMajor) + "." + std::to_string(m_id.firmwareMinor);
    // The device's own memory, as the storage file is (owner-only): the
    // secret never leaves the device except sealed to a joining device.
    j["backupDomain"] = ToHex(m_domain.id);
    j["backupDomainSecret"] = ToHex(m_domain.secret);
    WriteFileAtomic(SystemStatePath(m_statePath), j.dump(1));
}

// Request: handle = offset of this chunk, handle2 = whole image length (read
// with offset 0, which starts a new image), data = the chunk.
// Answer: out_len = bytes received so far.
void Device::FirmwareLoad(const Req& q, Rsp& r)
{
    const std::string& chunk = q.data();
    if (!q.has_handle() || !q.has_data()) {
        r.set_rv(CKR_ARGUMENTS_BAD);
        return;
    }
    if (q.handle() == 0) {
        m_firmwareImage.clear();
        m_firmwareTotal = q.handle2();
        if (m_firmwareTotal < kFirmwareOverhead || m_firmwareTotal > kMaxFirmwareImage) {
            m_firmwareTotal = 0;
            r.set_rv(CKR_DATA_LEN_RANGE);
            return;
        }
    }
    if (m_firmwareTotal == 0 || q.handle() != m_firmwareImage.size()) {
        r.set_rv(CKR_DATA_INVALID);  // no image started, or a chunk out of order
        return;
    }
    if (m_firmwareImage.size() + chunk.size() > m_firmwareTotal) {
        r.set_rv(CKR_DATA_LEN_RANGE);
        return;
    }
    m_firmwareImage.insert(m_firmwareImage.end(), chunk.begin(), chunk.end());
    r.set_out_len(static_cast<uint32_t>(m_firmwareImage.size()));
}

// Checks the loaded image and runs it: the new version shows in the token
// information, and the device restarts (all sessions end).
// Answer: out_len = major * 256 + minor of the new firmware.
void Device::FirmwareActivate(const Req&, Rsp& r)
{
    int major = 0, minor = 0;
    bool complete = m_firmwareTotal != 0 && m_firmwareImage.size() == m_firmwareTotal;
    bool intact = complete && CheckFirmwareImage(m_firmwareImage, major, minor);
    m_firmwareImage.clear();
    m_firmwareTotal = 0;
    if (!complete) {
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);
        return;
    }
    if (!intact) {
        AddLog("Firmware image rejected");
        r.set_rv(CKR_DATA_INVALID);
        return;
    }
    m_id.firmwareMajor = major;
    m_id.firmwareMinor = minor;
    m_firmwareUpdated = true;
    SaveSystemState();
    AddLog("Firmware updated to " + std::to_string(major) + "." + std::to_string(minor));
    CloseAllSessions();
    r.set_out_len(static_cast<uint32_t>(major * 256 + minor));
}

// Answer: data = the new domain's 16-byte id.
void Device::BackupDomainCreate(const Req&, Rsp& r)
{
    BackupDomain domain;
    if (!BackupDomain::Random(domain)) {
        r.set_rv(CKR_FUNCTION_FAILED);
        return;
    }
    m_domain = domain;
    SaveSystemState();
    AddLog("Backup domain created");
    r.set_data(ToString(m_domain.id));
}

// Request: nothing, or data = a joining device's offer.
// Answer: data = the current domain's id; for an offer, the domain sealed to
// the offering device. Giving the secret away wants the button pressed.
void Device::BackupDomainGet(const Req& q, Rsp& r)
{
    if (!q.has_data()) {
        r.set_data(ToString(m_domain.id));
        return;
    }
    Bytes offer = ToBytes(q.data());
    if (offer.size() != kOfferSize) {
        r.set_rv(CKR_DATA_LEN_RANGE);
        return;
    }
    Bytes targetPublic(offer.begin(), offer.begin() + kX25519Size);
    Bytes targetSerial(offer.begin() + kX25519Size, offer.end());
    // The serial goes into the event log: printable text only.
    if (!std::all_of(targetSerial.begin(), targetSerial.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; })) {
        r.set_rv(CKR_DATA_INVALID);
        return;
    }
    if (ToString(targetSerial) == m_id.serial) {
        r.set_rv(CKR_ARGUMENTS_BAD);  // a device does not join itself
        return;
    }
    if (!ButtonOk()) {
        r.set_rv(CKR_ZERV_BUTTON_NOT_PRESSED);
        return;
    }
    Bytes ownKey, ownPublic, shared, key, nonce, sealed;
    uint32_t rv = X25519KeyPair(ownKey, ownPublic);
    if (rv == CKR_OK)
        rv = X25519Shared(ownKey, targetPublic, shared);
    if (rv == CKR_OK)
        rv = JoinKey(shared, ownPublic, targetPublic, targetSerial, key) ? RandomBytes(kGcmNonceSize, nonce)
                                                                         : CKR_FUNCTION_FAILED;
    if (rv == CKR_OK)
        rv = AesGcmSeal(key, nonce, JoinAad(m_domain.id, ownPublic, targetPublic, targetSerial), m_domain.secret,
                        sealed);
    OPENSSL_cleanse(ownKey.data(), ownKey.size());
    OPENSSL_cleanse(shared.data(), shared.size());
    OPENSSL_cleanse(key.data(), key.size());
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    Bytes magic(kDomainMagic, kDomainMagic + 8);
    Bytes out = Concat({&magic, &m_domain.id, &ownPublic, &nonce, &sealed});
    AddLog("Backup domain sealed for device " + ToString(targetSerial));
    r.set_data(ToString(out));
}

// Request: nothing (the device offers to join), or data = the sealed domain
// that a device of the domain answered to the offer.
// Answer: the offer; for the sealed domain, CKR_OK once joined.
void Device::BackupDomainJoin(const Req& q, Rsp& r)
{
    if (!q.has_data()) {
        Bytes key, pub;
        uint32_t rv = X25519KeyPair(key, pub);
        if (rv != CKR_OK) {
            r.set_rv(rv);
            return;
        }
        OPENSSL_cleanse(m_joinKey.data(), m_joinKey.size());
        m_joinKey = key;
        m_joinPublic = pub;
        OPENSSL_cleanse(key.data(), key.size());
        Bytes serial = ToBytes(m_id.serial);
        serial.resize(kSerialSize, ' ');
        r.set_data(ToString(Concat({&pub, &serial})));
        return;
    }
    Bytes in = ToBytes(q.data());
    if (in.size() != kSealedDomainSize) {
        r.set_rv(CKR_DATA_LEN_RANGE);
        return;
    }
    if (m_joinKey.empty()) {
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);  // no offer made
        return;
    }
    size_t at = 8;
    auto take = [&](size_t n) {
        Bytes b(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
        at += n;
        return b;
    };
    Bytes id = take(BackupDomain::kIdSize), sourcePublic = take(kX25519Size), nonce = take(kGcmNonceSize);
    Bytes sealed(in.begin() + static_cast<long>(at), in.end());
    Bytes serial = ToBytes(m_id.serial);
    serial.resize(kSerialSize, ' ');
    Bytes shared, key, secret;
    BackupDomain domain;
    bool ok = std::memcmp(in.data(), kDomainMagic, 8) == 0 && X25519Shared(m_joinKey, sourcePublic, shared) == CKR_OK &&
              JoinKey(shared, sourcePublic, m_joinPublic, serial, key) &&
              AesGcmOpen(key, nonce, JoinAad(id, sourcePublic, m_joinPublic, serial), sealed, secret) &&
              BackupDomain::FromSecret(secret, domain) && domain.id == id;
    OPENSSL_cleanse(shared.data(), shared.size());
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(secret.data(), secret.size());
    // One offer, one join: a refused domain needs a new offer.
    OPENSSL_cleanse(m_joinKey.data(), m_joinKey.size());
    m_joinKey.clear();
    m_joinPublic.clear();
    if (!ok) {
        AddLog("Backup domain join refused");
        r.set_rv(CKR_DATA_INVALID);
        return;
    }
    m_domain = domain;
    SaveSystemState();
    AddLog("Backup domain joined");
}

}  // namespace emu
