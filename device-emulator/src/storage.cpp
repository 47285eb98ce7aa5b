#include "storage.h"

#include <openssl/sha.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace emu {

using nlohmann::json;

const Bytes* Object::Get(uint32_t type) const
{
    auto it = attrs.find(type);
    return it == attrs.end() ? nullptr : &it->second;
}

Bytes Object::GetOr(uint32_t type, const Bytes& fallback) const
{
    const Bytes* b = Get(type);
    return b ? *b : fallback;
}

bool Object::Bool(uint32_t type, bool fallback) const
{
    const Bytes* b = Get(type);
    if (!b || b->empty())
        return fallback;
    return (*b)[0] != 0;
}

uint32_t Object::Ulong(uint32_t type, uint32_t fallback) const
{
    const Bytes* b = Get(type);
    if (!b || b->empty())
        return fallback;
    return static_cast<uint32_t>(ReadLEWord(b->data(), b->size() >= 4 ? 4 : b->size()));
}

void Object::SetUlong(uint32_t type, uint32_t v)
{
    Bytes b;
    AppendLE32(b, v);
    attrs[type] = b;
}

void Storage::Wipe()
{
    int64_t offset = clockOffset;
    uint32_t handle = nextHandle;
    std::vector<LogEntry> keptLog = log;
    *this = Storage();
    clockOffset = offset;
    nextHandle = handle;
    log = keptLog;
}

static json ObjectToJson(const Object& o)
{
    json attrs = json::object();
    for (const auto& [type, value] : o.attrs)
        attrs[std::to_string(type)] = ToHex(value);
    return json{{"handle", o.handle}, {"attrs", attrs}};
}

std::string SerializeStorage(const Storage& s)
{
    json j;
    j["format"] = "zerv-emulator-storage-1";
    j["initialized"] = s.initialized;
    j["label"] = ToHex(s.label);
    j["soPin"] = ToHex(s.soPin);
    j["userPin"] = ToHex(s.userPin);
    j["userPinInitialized"] = s.userPinInitialized;
    j["userFailures"] = s.userFailures;
    j["soFailures"] = s.soFailures;
    j["userLocked"] = s.userLocked;
    j["userMaxFail"] = s.userMaxFail;
    j["soMaxFail"] = s.soMaxFail;
    j["sessionTimeout"] = s.sessionTimeout;
    j["options"] = s.options;
    j["minPin"] = s.minPin;
    j["maxPin"] = s.maxPin;
    j["clockOffset"] = s.clockOffset;
    j["nextHandle"] = s.nextHandle;
    json objects = json::array();
    for (const auto& [h, o] : s.objects)
        objects.push_back(ObjectToJson(o));
    j["objects"] = objects;
    json log = json::array();
    for (const auto& e : s.log)
        log.push_back(json{{"time", e.time}, {"text", e.text}});
    j["log"] = log;
    return j.dump(1);
}

bool ParseStorage(const std::string& text, Storage& out, std::string& error)
{
    try {
        json j = json::parse(text);
        if (!j.is_object() || j.value("format", "") != "zerv-emulator-storage-1") {
            error = "not an emulator storage";
            return false;
        }
        Storage s;
        s.initialized = j.at("initialized").get<bool>();
        s.label = FromHex(j.at("label").get<std::string>());
        s.label.resize(32, ' ');
        s.soPin = FromHex(j.at("soPin").get<std::string>());
        s.userPin = FromHex(j.at("userPin").get<std::string>());
        s.userPinInitialized = j.at("userPinInitialized").get<bool>();
        s.userFailures = j.at("userFailures").get<uint32_t>();
        s.soFailures = j.at("soFailures").get<uint32_t>();
        s.userLocked = j.at("userLocked").get<bool>();
        s.userMaxFail = j.at("userMaxFail").get<uint32_t>();
        s.soMaxFail = j.at("soMaxFail").get<uint32_t>();
        s.sessionTimeout = j.at("sessionTimeout").get<uint32_t>();
        s.options = j.at("options").get<uint32_t>();
        s.minPin = j.at("minPin").get<uint32_t>();
        s.maxPin = j.at("maxPin").get<uint32_t>();
        s.clockOffset = j.at("clockOffset").get<int64_t>();
        s.nextHandle = j.at("nextHandle").get<uint32_t>();
        for (const auto& jo : j.at("objects")) {
            Object o;
            o.handle = jo.at("handle").get<uint32_t>();
            for (const auto& [k, v] : jo.at("attrs").items())
                o.attrs[static_cast<uint32_t>(std::stoul(k))] = FromHex(v.get<std::string>());
            if (o.handle >= s.nextHandle)
                s.nextHandle = o.handle + 1;
            s.objects[o.handle] = std::move(o);
        }
        for (const auto& je : j.at("log"))
            s.log.push_back(LogEntry{je.at("time").get<int64_t>(), je.at("text").get<std::string>()});
        out = std::move(s);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

static const char kMagic[8] = {'Z', 'E', 'R', 'V', 'I', 'M', 'G', '1'};

Bytes MakeImage(const Storage& s)
{
    std::string text = SerializeStorage(s);
    Bytes image(kMagic, kMagic + 8);
    AppendLE32(image, static_cast<uint32_t>(text.size()));
    image.insert(image.end(), text.begin(), text.end());
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(image.data(), image.size(), digest);
    image.insert(image.end(), digest, digest + sizeof(digest));
    return image;
}

bool ParseImage(const Bytes& image, Storage& s, std::string& error)
{
    if (image.size() < 12 + SHA256_DIGEST_LENGTH || memcmp(image.data(), kMagic, 8) != 0) {
        error = "not a backup image";
        return false;
    }
    uint32_t len = ReadLE32(image.data() + 8);
    if (size_t(len) + 12 + SHA256_DIGEST_LENGTH != image.size()) {
        error = "backup image length mismatch";
        return false;
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(image.data(), 12 + len, digest);
    if (memcmp(digest, image.data() + 12 + len, SHA256_DIGEST_LENGTH) != 0) {
        error = "backup image integrity check failed";
        return false;
    }
    return ParseStorage(std::string(image.begin() + 12, image.begin() + 12 + len), s, error);
}

} // namespace emu
