/*
 * Emulates a FIDO authenticator: CTAP2 getInfo, clientPIN and reset commands, plus a U2F message
 * handler that answers only the version instruction. Persistent state (variant, PIN hash, retry
 * counter, offered PIN protocols, touch behaviour, reset count) lives in a JSON file at m_path.
 * Each Command loads that file, changes the JSON and writes it back whole, so the file is the only
 * place state survives between calls. The in-memory Crypto holds the key-agreement key pair and
 * the PIN token; reset replaces it, and a wrong PIN regenerates its key. ClientPin agrees a secret
 * with the platform's COSE key and feeds it to PinProtocol to check MACs and decrypt the PIN
 * fields.
 */
#include "authenticator.h"

#include "cbor.h"
#include "pin_hash.h"
#include "util.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fido {

namespace {

// The value pinRetries starts at and returns to after a correct PIN or a reset.
constexpr int kMaxRetries = 8;
// Upper bound on the state file; LoadState rejects anything larger before parsing.
constexpr size_t kMaxStateSize = 64 * 1024;
const char kAaguid[] = "ZervFIDOEmulator";  // 16 bytes

// The first byte of a request selects one of these; any other byte gets kInvalidCommand.
enum Command : uint8_t { kGetInfo = 0x04, kClientPin = 0x06, kReset = 0x07 };
// Values of key 2 in a clientPIN request map.
enum SubCommand { kGetRetries = 1, kGetKeyAgreement = 2, kSetPin = 3, kChangePin = 4, kGetPinToken = 5 };

std::string Sha256(const std::string& data)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Full 32-byte HMAC-SHA-256; PIN protocol 1 truncates it to 16 bytes in Verify.
std::string Hmac(const std::string& key, const std::string& data)
{
    unsigned char md[32];
    unsigned int len = sizeof md;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string Random(size_t n)
{
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(n));
    return out;
}

// AES-256-CBC without padding; the data is a whole number of blocks.
bool Aes(bool encrypt, const std::string& key, const std::string& iv, const std::string& in, std::string& out)
{
    // Rejects empty or partial-block input before touching OpenSSL, since padding is switched off
    // and a partial block could not be processed.
    if (in.empty() || in.size() % 16 != 0)
        return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One spare block of room for CipherFinal; the buffer is cut to n + m afterwards, so a 64-byte
    // input gives a 64-byte output.
    out.assign(in.size() + 16, '\0');
    int n = 0, m = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                               reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n]), &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return ok;
}

// The shared secret and the two operations of a PIN protocol.
struct PinProtocol {
    // Only 1 selects the protocol 1 behaviour; every other value takes the protocol 2 path in each
    // method.
    int version;
    std::string hmacKey, aesKey;

    PinProtocol(int v, const std::string& z) : version(v)
    {
        if (v == 1) {
            hmacKey = aesKey = Sha256(z);
        } else {
            // HKDF-SHA-256 with 32 zero bytes of salt; one block of output each.
            std::string prk = Hmac(std::string(32, '\0'), z);
            hmacKey = Hmac(prk, std::string("CTAP2 HMAC key") + '\x01');
            aesKey = Hmac(prk, std::string("CTAP2 AES key") + '\x01');
        }
    }
    // Protocol 1 uses an all-zero IV. Protocol 2 takes the IV from the first 16 bytes, so at least
    // 32 bytes are required: an 80-byte input is a 16-byte IV plus 64 bytes of ciphertext.
    bool Decrypt(const std::string& in, std::string& out) const
    {
        if (version == 1)
            return Aes(false, aesKey, std::string(16, '\0'), in, out);
        if (in.size() < 32)
            return false;
        return Aes(false, aesKey, in.substr(0, 16), in.substr(16), out);
    }
    // Protocol 2 prepends a fresh random IV to the ciphertext, matching the split that Decrypt
    // makes.
    bool Encrypt(const std::string& in, std::string& out) const
    {
        if (version == 1)
            return Aes(true, aesKey, std::string(16, '\0'), in, out);
        std::string iv = Random(16), body;
        if (!Aes(true, aesKey, iv, in, body))
            return false;
        out = iv + body;
        return true;
    }
    // Protocol 1 compares only the first 16 bytes of the MAC, protocol 2 all 32. A length mismatch
    // fails before the constant-time compare.
    bool Verify(const std::string& message, const std::string& signature) const
    {
        std::string mac = Hmac(hmacKey, message);
        if (version == 1)
            mac.resize(16);
        return signature.size() == mac.size() && CRYPTO_memcmp(mac.data(), signature.data(), mac.size()) == 0;
    }
};

// The reply is a status byte, followed by the CBOR body when there is one.
std::string Answer(uint8_t status, const Cbor* body = nullptr)
{
    std::string out(1, static_cast<char>(status));
    if (body)
        out += Encode(*body);
    return out;
}

}  // namespace

// key is the P-256 key-agreement pair. token is 32 random bytes drawn once per Crypto, so
// Regenerate changes the key but keeps the token, while a new Crypto changes both.
struct Authenticator::Crypto {
    EVP_PKEY* key = nullptr;
    std::string token = Random(32);
    Crypto() { Regenerate(); }
    ~Crypto() { EVP_PKEY_free(key); }
    void Regenerate()
    {
        EVP_PKEY_free(key);
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    }
    Cbor PublicKey() const
    {
        // Uncompressed point: a format byte, then x and then y, so x starts at offset 1 and y at
        // offset 33.
        unsigned char point[65] = {};
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
        Cbor cose = Cbor::NewMap();
        cose.Add(Cbor::Number(1), Cbor::Number(2));    // kty: EC2
        cose.Add(Cbor::Number(3), Cbor::Number(-25));  // alg: ECDH-ES + HKDF-256
        cose.Add(Cbor::Number(-1), Cbor::Number(1));   // crv: P-256
        cose.Add(Cbor::Number(-2), Cbor::ByteString(std::string(reinterpret_cast<char*>(point + 1), 32)));
        cose.Add(Cbor::Number(-3), Cbor::ByteString(std::string(reinterpret_cast<char*>(point + 33), 32)));
        return cose;
    }
    // The x coordinate of the shared point with the platform's COSE key.
    bool Agree(const Cbor& cose, std::string& z) const
    {
        // Checks the map shape and that x and y are exactly 32 bytes each, then rebuilds the
        // uncompressed point that OpenSSL imports as the peer key.
        const Cbor* x = cose.Find(-2);
        const Cbor* y = cose.Find(-3);
        if (cose.type != Cbor::Map || !x || !y || x->type != Cbor::Bytes || y->type != Cbor::Bytes ||
            x->string.size() != 32 || y->string.size() != 32)
            return false;
        std::string octets = "\x04" + x->string + y->string;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, &octets[0], octets.size()),
            OSSL_PARAM_construct_end()};
        EVP_PKEY* peer = nullptr;
        EVP_PKEY_CTX* build = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        bool ok = build && EVP_PKEY_fromdata_init(build) == 1 &&
                  EVP_PKEY_fromdata(build, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
        EVP_PKEY_CTX_free(build);
        // The derivation checks first that the peer's point is on the curve.
        EVP_PKEY_CTX* derive = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
        size_t len = 32;
        z.assign(32, '\0');
        // Succeeds only if the derived secret is exactly 32 bytes; z is pre-sized so the
        // derivation writes into it directly.
        ok = derive && EVP_PKEY_derive_init(derive) == 1 && EVP_PKEY_derive_set_peer(derive, peer) == 1 &&
             EVP_PKEY_derive(derive, reinterpret_cast<unsigned char*>(&z[0]), &len) == 1 && len == 32;
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_free(peer);
        // Clears errors left by a rejected peer key so they do not show up in later OpenSSL calls.
        ERR_clear_error();
        return ok;
    }
};

Authenticator::Authenticator(std::string statePath, const AuthenticatorSetup& setup)
    : m_path(std::move(statePath)), m_crypto(new Crypto)
{
    // An existing state file is kept unchanged, so setup applies only when the file is first
    // created.
    if (access(m_path.c_str(), F_OK) == 0)
        return;
    nlohmann::json state = {{"variant", setup.u2fOnly ? "u2f" : "ctap2"},
                            {"pinRetries", kMaxRetries},
                            {"pinProtocols", setup.protocols},
                            {"touch", setup.touch},
                            {"lastPinProtocol", 0},
                            {"resets", 0},
                            {"wrongPinStatus", setup.wrongPinStatus}};
    // Without a setup PIN there is no pinHash, and getInfo reports clientPin as false.
    if (!setup.pin.empty())
        state["pinHash"] = StatePinHash(setup.pin);
    SaveState(state);
}

Authenticator::~Authenticator() = default;

nlohmann::json Authenticator::LoadState()
{
    std::ifstream in(m_path, std::ios::binary);
    // Reads one byte past the limit: a file of exactly kMaxStateSize passes, while a larger one is
    // caught. A missing file reads as empty and then fails to parse.
    std::string text(kMaxStateSize + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxStateSize)
        throw std::runtime_error("state file too large");
    nlohmann::json state = nlohmann::json::parse(text);
    if (!state.is_object())
        throw std::runtime_error("state file holds no object");
    return state;
}

void Authenticator::SaveState(const nlohmann::json& state)
{
    // Written as indented JSON with a trailing newline; a failed write throws, and Command turns
    // that into kOther.
    if (!emu::WriteFileAtomic(m_path, state.dump(2) + "\n"))
        throw std::runtime_error("cannot write " + m_path);
}

bool Authenticator::ctap2()
{
    try {
        // Only variant "u2f" gives false; an unreadable state file counts as CTAP2.
        return LoadState().value("variant", "ctap2") != "u2f";
    } catch (const std::exception&) {
        return true;
    }
}

std::string Authenticator::Command(const std::string& request, const std::function<void(uint8_t)>& keepalive)
{
    // An empty request is answered without reading the state file.
    if (request.empty())
        return Answer(kInvalidLength);
    nlohmann::json state;
    try {
        state = LoadState();
    } catch (const std::exception&) {
        return Answer(kOther);
    }
    uint8_t command = static_cast<uint8_t>(request[0]);
    std::string answer;
    // getInfo reads the state but returns before the save at the end, so it never writes the file.
    if (command == kGetInfo) {
        Cbor versions = Cbor::NewArray();
        versions.items = {Cbor::TextString("U2F_V2"), Cbor::TextString("FIDO_2_0")};
        Cbor options = Cbor::NewMap();
        options.Add(Cbor::TextString("rk"), Cbor::Boolean(true));
        options.Add(Cbor::TextString("up"), Cbor::Boolean(true));
        options.Add(Cbor::TextString("plat"), Cbor::Boolean(false));
        options.Add(Cbor::TextString("clientPin"), Cbor::Boolean(state.contains("pinHash")));
        Cbor protocols = Cbor::NewArray();
        // Falls back to protocols 2 then 1 when the state file has no list.
        for (int p : state.value("pinProtocols", std::vector<int>{2, 1}))
            protocols.items.push_back(Cbor::Number(p));
        Cbor info = Cbor::NewMap();
        info.Add(Cbor::Number(1), versions);
        info.Add(Cbor::Number(3), Cbor::ByteString(std::string(kAaguid, 16)));
        info.Add(Cbor::Number(4), options);
        info.Add(Cbor::Number(5), Cbor::Number(1200));
        info.Add(Cbor::Number(6), protocols);
        return Answer(kOk, &info);
    }
    if (command == kClientPin) {
        // State is saved after ClientPin even when it returns an error, so a decremented retry
        // counter and lastPinProtocol persist.
        answer = ClientPin(request.substr(1), state);
    } else if (command == kReset) {
        // "given" completes the reset, "timeout" gives kUserActionTimeout, and any other value
        // gives kOperationDenied. The refusal paths return before saving.
        std::string touch = state.value("touch", "given");
        if (touch != "given") {
            keepalive(2);  // waiting for the user's touch, which does not come
            return Answer(touch == "timeout" ? kUserActionTimeout : kOperationDenied);
        }
        keepalive(2);
        state.erase("pinHash");
        state["pinRetries"] = kMaxRetries;
        state["resets"] = state.value("resets", 0) + 1;
        // A new Crypto brings a new key-agreement key and a new PIN token, so tokens handed out
        // earlier no longer match.
        m_crypto.reset(new Crypto);
        answer = Answer(kOk);
    } else {
        return Answer(kInvalidCommand);
    }
    try {
        SaveState(state);
    } catch (const std::exception&) {
        return Answer(kOther);
    }
    return answer;
}

std::string Authenticator::ClientPin(const std::string& params, nlohmann::json& state)
{
    Cbor request;
    if (!Decode(params, request) || request.type != Cbor::Map)
        return Answer(kInvalidCbor);
    const Cbor* sub = request.Find(2);
    const Cbor* protocol = request.Find(1);
    if (!sub || sub->type != Cbor::Int)
        return Answer(kMissingParameter);
    // Every subcommand except getRetries needs a protocol from the offered list, and records it as
    // lastPinProtocol.
    if (sub->integer != kGetRetries) {
        std::vector<int> offered = state.value("pinProtocols", std::vector<int>{2, 1});
        if (!protocol || protocol->type != Cbor::Int)
            return Answer(kMissingParameter);
        if (std::find(offered.begin(), offered.end(), protocol->integer) == offered.end())
            return Answer(kInvalidParameter);
        state["lastPinProtocol"] = protocol->integer;
    }
    int retries = state.value("pinRetries", kMaxRetries);
    auto bytes = [&](int key, std::string& out) {
        const Cbor* v = request.Find(key);
        if (!v || v->type != Cbor::Bytes)
            return false;
        out = v->string;
        return true;
    };
    switch (sub->integer) {
    case kGetRetries: {
        Cbor body = Cbor::NewMap();
        body.Add(Cbor::Number(3), Cbor::Number(retries));
        return Answer(kOk, &body);
    }
    case kGetKeyAgreement: {
        Cbor body = Cbor::NewMap();
        body.Add(Cbor::Number(1), m_crypto->PublicKey());
        return Answer(kOk, &body);
    }
    case kSetPin:
    case kChangePin:
    case kGetPinToken: break;
    default: return Answer(kInvalidParameter);
    }
    const Cbor* platformKey = request.Find(3);
    std::string z, newPinEnc, pinHashEnc, pinAuth;
    // setPin and changePin need newPinEnc (key 5) and pinAuth (key 4); changePin and getPinToken
    // need pinHashEnc (key 6). Every PIN-using subcommand needs the platform key (key 3).
    bool wantsNew = sub->integer != kGetPinToken, wantsOld = sub->integer != kSetPin;
    if (!platformKey || (wantsNew && (!bytes(5, newPinEnc) || !bytes(4, pinAuth))) ||
        (wantsOld && !bytes(6, pinHashEnc)))
        return Answer(kMissingParameter);
    if (!m_crypto->Agree(*platformKey, z))
        return Answer(kInvalidParameter);
    // protocol is non-null here, because only getRetries may omit it and that case has already
    // returned.
    PinProtocol shared(static_cast<int>(protocol->integer), z);

    // setPin works only while no PIN exists, and its MAC covers newPinEnc alone.
    if (sub->integer == kSetPin) {
        if (state.contains("pinHash"))
            return Answer(kPinAuthInvalid);
        if (!shared.Verify(newPinEnc, pinAuth))
            return Answer(kPinAuthInvalid);
    } else {
        if (!state.contains("pinHash"))
            return Answer(kPinNotSet);
        if (retries <= 0)
            return Answer(kPinBlocked);
        // changePin's MAC covers newPinEnc followed by pinHashEnc; getPinToken carries no MAC.
        if (wantsNew && !shared.Verify(newPinEnc + pinHashEnc, pinAuth))
            return Answer(kPinAuthInvalid);
        // The counter is decremented before the PIN is checked. From 1 retry a wrong PIN leaves 0
        // and answers kPinBlocked, while a right one restores kMaxRetries.
        state["pinRetries"] = --retries;
        std::string given;
        // The decrypted value must be 16 bytes, and its hex form must equal the stored pinHash.
        if (!shared.Decrypt(pinHashEnc, given) || given.size() != 16 ||
            emu::ToHex(given) != state["pinHash"].get<std::string>()) {
            // A wrong PIN replaces the key-agreement key, so the platform must fetch a new one
            // before retrying.
            m_crypto->Regenerate();
            // The state's wrongPinStatus picks kPinAuthInvalid only when it holds exactly that
            // code; any other value gives kPinInvalid.
            Status wrong = state.value("wrongPinStatus", static_cast<int>(kPinInvalid)) == kPinAuthInvalid
                               ? kPinAuthInvalid
                               : kPinInvalid;
            return Answer(retries <= 0 ? kPinBlocked : wrong);
        }
        state["pinRetries"] = kMaxRetries;
    }
    if (sub->integer == kGetPinToken) {
        std::string encrypted;
        if (!shared.Encrypt(m_crypto->token, encrypted))
            return Answer(kOther);
        Cbor body = Cbor::NewMap();
        body.Add(Cbor::Number(2), Cbor::ByteString(encrypted));
        return Answer(kOk, &body);
    }
    std::string padded;
    // The new PIN must decrypt to at least 64 bytes and is cut at the first NUL: "1234" followed
    // by 60 NULs yields the 4-byte PIN "1234", while a shorter or longer result is rejected.
    if (!shared.Decrypt(newPinEnc, padded) || padded.size() < 64)
        return Answer(kPinPolicyViolation);
    std::string pin = padded.substr(0, padded.find('\0'));
    if (pin.size() < 4 || pin.size() > 63)
        return Answer(kPinPolicyViolation);
    state["pinHash"] = StatePinHash(pin);
    state["pinRetries"] = kMaxRetries;
    return Answer(kOk);
}

std::string Authenticator::Message(const std::string& apdu)
{
    const std::string ok("\x90\x00", 2);
    // Only instruction byte 0x03 in an APDU of at least 4 bytes is answered, with the version
    // string and status 90 00; everything else gets 6D 00.
    if (apdu.size() >= 4 && apdu[1] == 0x03)
        return "U2F_V2" + ok;           // VERSION
    return std::string("\x6D\x00", 2);  // instruction not supported
}

}  // namespace fido
