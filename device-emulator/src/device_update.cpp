// The device's system functions, driven by the update server through the
// raw port: firmware loading and activation, and the backup domain.
// An updated firmware's version and the domain live beside the storage in
// STATE.system.json: they belong to the device, not to its storage, so a
// backup, a restore or a factory reset leaves them as they are.
#include <openssl/sha.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "device.h"
#include "firmware_image.h"

namespace emu {

namespace {

constexpr size_t kDomainIdSize = 16;
constexpr uint32_t kMaxFirmwareImage = 1024 * 1024;

std::string SystemStatePath(const std::string& statePath)
{
    return statePath + ".system.json";
}

} // namespace

void Device::LoadSystemState()
{
    // Every device leaves the factory in a domain of its own.
    uint8_t digest[SHA256_DIGEST_LENGTH];
    std::string seed = "zerv-factory-domain:" + m_id.serial;
    SHA256(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), digest);
    m_backupDomain = Bytes(digest, digest + kDomainIdSize);

    std::string text;
    if (!ReadFile(SystemStatePath(m_statePath), text) || text.empty()) {
        SaveSystemState();
        return;
    }
    try {
        nlohmann::json j = nlohmann::json::parse(text);
        if (j.contains("firmware")) {
            std::sscanf(j["firmware"].get<std::string>().c_str(), "%d.%d", &m_id.firmwareMajor, &m_id.firmwareMinor);
            m_firmwareUpdated = true;
        }
        if (j.contains("backupDomain"))
            m_backupDomain = FromHex(j["backupDomain"].get<std::string>());
    } catch (const std::exception&) {
        // An unreadable file leaves the factory values.
    }
}

void Device::SaveSystemState()
{
    nlohmann::json j = nlohmann::json::object();
    // Until an update runs, the command line's version holds.
    if (m_firmwareUpdated)
        j["firmware"] = std::to_string(m_id.firmwareMajor) + "." + std::to_string(m_id.firmwareMinor);
    j["backupDomain"] = ToHex(m_backupDomain);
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
    Bytes id;
    uint32_t rv = RandomBytes(kDomainIdSize, id);
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    m_backupDomain = id;
    SaveSystemState();
    AddLog("Backup domain created");
    r.set_data(ToString(id));
}

// Answer: data = the current domain's id.
void Device::BackupDomainGet(const Req&, Rsp& r)
{
    r.set_data(ToString(m_backupDomain));
}

// Request: data = the 16-byte id of the domain to join.
void Device::BackupDomainJoin(const Req& q, Rsp& r)
{
    if (!q.has_data()) {
        r.set_rv(CKR_ARGUMENTS_BAD);
        return;
    }
    if (q.data().size() != kDomainIdSize) {
        r.set_rv(CKR_DATA_LEN_RANGE);
        return;
    }
    m_backupDomain = ToBytes(q.data());
    SaveSystemState();
    AddLog("Backup domain joined");
}

} // namespace emu
