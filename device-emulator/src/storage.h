// The device's persistent storage: token, PINs, settings, token objects and
// event log. Serialized as JSON for the state file; the backup image is the
// same text sealed under the device's backup domain (AES-256-GCM).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util.h"

namespace emu {

struct Object {
    uint32_t handle = 0;
    uint32_t ownerSession = 0;  // 0 for token objects
    std::map<uint32_t, Bytes> attrs;

    bool Has(uint32_t type) const { return attrs.count(type) != 0; }
    const Bytes* Get(uint32_t type) const;
    Bytes GetOr(uint32_t type, const Bytes& fallback = {}) const;
    bool Bool(uint32_t type, bool fallback = false) const;
    uint32_t Ulong(uint32_t type, uint32_t fallback = 0) const;
    void SetBool(uint32_t type, bool v) { attrs[type] = Bytes{uint8_t(v ? 1 : 0)}; }
    void SetUlong(uint32_t type, uint32_t v);
    void Set(uint32_t type, const Bytes& v) { attrs[type] = v; }
    void Default(uint32_t type, const Bytes& v)
    {
        if (!Has(type))
            attrs[type] = v;
    }
    void DefaultBool(uint32_t type, bool v)
    {
        if (!Has(type))
            SetBool(type, v);
    }
};

struct LogEntry {
    int64_t time = 0;  // UTC seconds
    std::string text;
};

// The largest longest password length the SO may set (maxPin): no password the
// device takes is longer.
constexpr uint32_t kMaxPinLength = 255;

struct Storage {
    bool initialized = false;
    Bytes label = Bytes(32, ' ');
    Bytes soPin;
    Bytes userPin;
    bool userPinInitialized = false;
    uint32_t userFailures = 0;
    uint32_t soFailures = 0;
    bool userLocked = false;
    uint32_t userMaxFail = 5;
    uint32_t soMaxFail = 10;
    uint32_t sessionTimeout = 0;  // minutes, 0 = off
    uint32_t options = 0;
    uint32_t minPin = 4;
    uint32_t maxPin = 32;     // at most kMaxPinLength
    int64_t clockOffset = 0;  // device time - host time, seconds
    uint32_t nextHandle = 1;
    std::map<uint32_t, Object> objects;  // token objects
    std::vector<LogEntry> log;

    void Wipe();  // factory state (keeps the clock and the handle counter)
};

// The state file's text; the backup image's text leaves out the event log,
// which stays with the device (a restore keeps the device's own).
std::string SerializeStorage(const Storage& s, bool withLog = true);
bool ParseStorage(const std::string& text, Storage& s, std::string& error);

// A backup domain: the secret that seals the backup images of its devices,
// and the id that names it in public (derived from the secret, so an id
// cannot be claimed without the secret).
struct BackupDomain {
    static constexpr size_t kSecretSize = 32;
    static constexpr size_t kIdSize = 16;
    Bytes secret;
    Bytes id;
    // A domain from its secret; false for a secret of the wrong size.
    static bool FromSecret(const Bytes& secret, BackupDomain& out);
    // A new domain with a random secret.
    static bool Random(BackupDomain& out);
};

// Backup image, sealed to the domain:
//   "ZERVIMG2", domain id (16), nonce (12), text length (4, LE),
//   the storage text encrypted with AES-256-GCM, the 16-byte tag.
// The 40-byte header is the authenticated data; the key is derived from the
// domain's secret. Empty when sealing fails.
Bytes MakeImage(const Storage& s, const BackupDomain& domain);

// The largest backup image: the buffer the management program offers for a
// backup, and the most a restore takes. The device's capacity is measured in
// it: a token object is refused (CKR_DEVICE_MEMORY) when the image of the
// storage with it would leave less than kImageReserve below this size.
constexpr size_t kMaxBackupImage = 512 * 1024;
// What the image keeps free for the parts that grow without new objects:
// both PINs at their longest (kMaxPinLength bytes, hexadecimal in the text), the
// counters, the clock offset and the handle counter.
constexpr size_t kImageReserve = 2048;
// The size MakeImage gives for this storage.
size_t ImageSize(const Storage& s);

enum class ImageCheck {
    Ok,
    NotAnImage,     // no image of ours at all
    EarlierFormat,  // the plain image of earlier emulators ("ZERVIMG1")
    Truncated,      // shorter or longer than its header says
    OtherDomain,    // sealed to another backup domain
    Damaged,        // the authentication fails: changed or not sealed by this domain
};
// Opens an image of this domain into `s`; otherwise `s` is untouched and
// `error` says why.
ImageCheck ParseImage(const Bytes& image, const BackupDomain& domain, Storage& s, std::string& error);

}  // namespace emu
