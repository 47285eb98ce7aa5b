// The device's persistent storage: token, PINs, settings, token objects and
// event log. Serialized as JSON for the state file; the backup image is the
// same text framed with a magic, a length and a SHA-256 over it.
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
    void Default(uint32_t type, const Bytes& v) { if (!Has(type)) attrs[type] = v; }
    void DefaultBool(uint32_t type, bool v) { if (!Has(type)) SetBool(type, v); }
};

struct LogEntry {
    int64_t time = 0;   // UTC seconds
    std::string text;
};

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
    uint32_t maxPin = 32;
    int64_t clockOffset = 0;      // device time - host time, seconds
    uint32_t nextHandle = 1;
    std::map<uint32_t, Object> objects;  // token objects
    std::vector<LogEntry> log;

    void Wipe();  // factory state (keeps the clock and the handle counter)
};

std::string SerializeStorage(const Storage& s);
bool ParseStorage(const std::string& text, Storage& s, std::string& error);

// Backup image: "ZERVIMG1", 4-byte LE length, the storage text, SHA-256 of all before.
Bytes MakeImage(const Storage& s);
bool ParseImage(const Bytes& image, Storage& s, std::string& error);

} // namespace emu
