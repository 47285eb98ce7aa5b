/*
 * Implements the storage's attribute accessors, the factory wipe, the JSON text of the state file
 * and the sealed backup image. Each object attribute is a raw byte string keyed by a numeric type:
 * booleans are one byte and ulongs are four little-endian bytes. SerializeStorage writes every
 * field as JSON with byte fields in hex, and ParseStorage reads them into a fresh Storage that
 * replaces the output only once every field has parsed. MakeImage seals the log-free text under a
 * key derived from a BackupDomain's secret. ParseImage checks the magic, length and domain id
 * before it opens and parses that text.
 */
#include "storage.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "crypto.h"

namespace emu {

using nlohmann::json;

// Returns a pointer into the map, or null when the type is absent. The pointer stays valid until
// that attribute is erased or the object is destroyed.
const Bytes* Object::Get(uint32_t type) const
{
    auto it = attrs.find(type);
    return it == attrs.end() ? nullptr : &it->second;
}

// Copies the stored value, or the fallback when the type is absent. An empty stored value is
// returned as it is, not replaced by the fallback.
Bytes Object::GetOr(uint32_t type, const Bytes& fallback) const
{
    const Bytes* b = Get(type);
    return b ? *b : fallback;
}

// Any nonzero first byte counts as true, and later bytes are ignored. An absent or empty value
// gives the fallback.
bool Object::Bool(uint32_t type, bool fallback) const
{
    const Bytes* b = Get(type);
    if (!b || b->empty())
        return fallback;
    return (*b)[0] != 0;
}

// Reads at most four bytes, little-endian, so a shorter value is zero-extended: bytes {0x2C, 0x01}
// give 300. Bytes past the fourth are ignored.
uint32_t Object::Ulong(uint32_t type, uint32_t fallback) const
{
    const Bytes* b = Get(type);
    if (!b || b->empty())
        return fallback;
    return static_cast<uint32_t>(ReadLEWord(b->data(), b->size() >= 4 ? 4 : b->size()));
}

// Always stores exactly four bytes and replaces any earlier value, so Ulong reads it back
// unchanged.
void Object::SetUlong(uint32_t type, uint32_t v)
{
    Bytes b;
    AppendLE32(b, v);
    attrs[type] = b;
}

// Resets every member to its default but carries over the clock offset, the handle counter and
// also the event log. The handle counter therefore keeps counting from where it was.
void Storage::Wipe()
{
    int64_t offset = clockOffset;
    uint32_t handle = nextHandle;
    // These copies are taken before the assignment below overwrites every member.
    std::vector<LogEntry> keptLog = log;
    *this = Storage();
    clockOffset = offset;
    nextHandle = handle;
    log = keptLog;
}

// Attribute types become decimal string keys because JSON object keys must be strings;
// ParseStorage turns them back with stoul. ownerSession is not written, so a loaded object has 0
// there.
static json ObjectToJson(const Object& o)
{
    json attrs = json::object();
    for (const auto& [type, value] : o.attrs)
        attrs[std::to_string(type)] = ToHex(value);
    return json{{"handle", o.handle}, {"attrs", attrs}};
}

// With withLog false the log is still written, as an empty array rather than a missing key.
// ParseStorage requires that key, so it still accepts the text.
std::string SerializeStorage(const Storage& s, bool withLog)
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
    if (withLog)
        for (const auto& e : s.log)
            log.push_back(json{{"time", e.time}, {"text", e.text}});
    j["log"] = log;
    return j.dump(1);
}

// Every field is read with at() and get(), so a missing key or a wrong JSON type throws and lands
// in the catch. FromHex and stoul also throw on bad hex or a non-numeric attribute key. In all
// these cases out is left untouched.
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
        // Pads a short label with spaces to 32 bytes and cuts a longer one to 32.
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
            // Keeps the counter above every loaded handle. Objects 3 and 7 with a stored
            // nextHandle of 5 end with nextHandle 8.
            if (o.handle >= s.nextHandle)
                s.nextHandle = o.handle + 1;
            // A repeated handle overwrites the earlier object.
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

// The id is the first kIdSize bytes of SHA-256 over a fixed label followed by the secret. The
// label keeps this hash apart from other uses of the same secret.
bool BackupDomain::FromSecret(const Bytes& secret, BackupDomain& out)
{
    if (secret.size() != kSecretSize)
        return false;
    static const char kLabel[] = "zerv-backup-domain-id";
    Bytes input(kLabel, kLabel + sizeof(kLabel) - 1);
    input.insert(input.end(), secret.begin(), secret.end());
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(input.data(), input.size(), digest);
    // The concatenated buffer holds the secret, so it is wiped before it is freed.
    OPENSSL_cleanse(input.data(), input.size());
    out.secret = secret;
    out.id.assign(digest, digest + kIdSize);
    return true;
}

bool BackupDomain::Random(BackupDomain& out)
{
    Bytes secret;
    // FromSecret runs only when the random bytes were obtained. The local copy of the secret is
    // wiped in both cases, while out keeps its own copy.
    bool ok = RandomBytes(kSecretSize, secret) == CKR_OK && FromSecret(secret, out);
    OPENSSL_cleanse(secret.data(), secret.size());
    return ok;
}

namespace {

const char kMagic[8] = {'Z', 'E', 'R', 'V', 'I', 'M', 'G', '2'};
const char kPlainMagic[8] = {'Z', 'E', 'R', 'V', 'I', 'M', 'G', '1'};
// 8 magic bytes, the 16-byte domain id, the GCM nonce and the 4-byte text length.
constexpr size_t kHeaderSize = 8 + BackupDomain::kIdSize + kGcmNonceSize + 4;

// The image key: one use of the domain's secret, apart from any other.
bool ImageKey(const BackupDomain& domain, Bytes& key)
{
    static const char kInfo[] = "zerv-backup-image";
    // HKDF-SHA256 over the domain's secret and id, with its own info string, gives a 32-byte
    // AES-256 key.
    return HkdfSha256(domain.secret, domain.id, Bytes(kInfo, kInfo + sizeof(kInfo) - 1), 32, key) == CKR_OK;
}

}  // namespace

// Gives the size without encrypting, since GCM adds no bytes to the text: a 1000-byte text makes
// 1000 + header + tag. The serialized copy is wiped because it holds the PINs.
size_t ImageSize(const Storage& s)
{
    std::string text = SerializeStorage(s, false);
    OPENSSL_cleanse(text.data(), text.size());
    return kHeaderSize + text.size() + kGcmTagSize;
}

// The header is built first and passed whole as the authenticated data, which binds the id, nonce
// and length to the ciphertext. The plaintext and key are cleansed whether or not sealing worked.
// On any failure the result is empty.
Bytes MakeImage(const Storage& s, const BackupDomain& domain)
{
    std::string text = SerializeStorage(s, false);
    Bytes plain(text.begin(), text.end());
    OPENSSL_cleanse(text.data(), text.size());
    Bytes key, nonce, sealed;
    Bytes image(kMagic, kMagic + 8);
    image.insert(image.end(), domain.id.begin(), domain.id.end());
    // The id size is checked because the header offsets used by ParseImage assume exactly kIdSize
    // bytes.
    bool ok = domain.id.size() == BackupDomain::kIdSize && ImageKey(domain, key) &&
              RandomBytes(kGcmNonceSize, nonce) == CKR_OK;
    if (ok) {
        image.insert(image.end(), nonce.begin(), nonce.end());
        // The plaintext length lets ParseImage reject a cut or padded image before it decrypts
        // anything.
        AppendLE32(image, static_cast<uint32_t>(plain.size()));
        ok = AesGcmSeal(key, nonce, image, plain, sealed) == CKR_OK;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok)
        return Bytes();
    image.insert(image.end(), sealed.begin(), sealed.end());
    return image;
}

// Runs the cheap checks first: the earlier magic, this format's magic, the length and the domain
// id. Only after these does it derive the key and open the GCM seal. s is written only through
// ParseStorage, after authentication has passed.
ImageCheck ParseImage(const Bytes& image, const BackupDomain& domain, Storage& s, std::string& error)
{
    // The earlier format is tested before the general magic check so that it gets its own result.
    if (image.size() >= 8 && memcmp(image.data(), kPlainMagic, 8) == 0) {
        error =
            "a plain backup image of an earlier emulator (ZERVIMG1); only images sealed to the backup "
            "domain (ZERVIMG2) are restored";
        return ImageCheck::EarlierFormat;
    }
    if (image.size() < 8 || memcmp(image.data(), kMagic, 8) != 0) {
        error = "not a backup image";
        return ImageCheck::NotAnImage;
    }
    // The first test keeps the read of the length word inside the buffer. The stored length plus
    // header and tag must then equal the image size exactly, so an image with bytes missing or
    // bytes added is rejected.
    if (image.size() < kHeaderSize + kGcmTagSize ||
        size_t(ReadLE32(image.data() + kHeaderSize - 4)) + kHeaderSize + kGcmTagSize != image.size()) {
        error = "the backup image is truncated or its length is wrong";
        return ImageCheck::Truncated;
    }
    Bytes id(image.begin() + 8, image.begin() + 8 + BackupDomain::kIdSize);
    // A mismatch gives a distinct error before any decryption. The id is public, so a match proves
    // nothing until the seal opens.
    if (id != domain.id) {
        error = "the backup image belongs to backup domain " + ToHex(id) + ", this device is in " + ToHex(domain.id);
        return ImageCheck::OtherDomain;
    }
    Bytes header(image.begin(), image.begin() + kHeaderSize);
    Bytes nonce(image.begin() + 8 + BackupDomain::kIdSize, image.begin() + 8 + BackupDomain::kIdSize + kGcmNonceSize);
    Bytes sealed(image.begin() + kHeaderSize, image.end());
    Bytes key, plain;
    // The same header is the authenticated data, so a changed id, nonce or length also fails here.
    bool opened = ImageKey(domain, key) && AesGcmOpen(key, nonce, header, sealed, plain);
    OPENSSL_cleanse(key.data(), key.size());
    if (!opened) {
        error = "the backup image fails its authentication (changed, or not sealed by this domain)";
        return ImageCheck::Damaged;
    }
    std::string text(plain.begin(), plain.end());
    OPENSSL_cleanse(plain.data(), plain.size());
    // ParseStorage leaves s untouched when it fails, as the header promises.
    bool parsed = ParseStorage(text, s, error);
    OPENSSL_cleanse(text.data(), text.size());
    if (!parsed) {
        // Authentic, so sealed by this domain, yet no storage we can read.
        error = "the backup image holds no readable storage: " + error;
        return ImageCheck::Damaged;
    }
    return ImageCheck::Ok;
}

}  // namespace emu
