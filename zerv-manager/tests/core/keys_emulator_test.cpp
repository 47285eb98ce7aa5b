// Key generation and the object helpers against the device behind a network
// daemon (TLS). What the helpers did is read back by other roads: pkcs11-tool
// lists and uses the keys, OpenSSL checks their signatures and ciphertexts.

#include "crypto_utils.h"
#include "test_world.h"
#include "emulator_process.h"
#include "pkcs11_guards.h"
#include "provider_loader.h"

#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <fstream>
#include <iterator>
#include <memory>

using zerv_test::CommandResult;
using zerv_test::RunShell;

namespace {

using zerv_test::kSoPin;
using zerv_test::kUserPin;

// The one emulated device shared by every test in this file. DeviceEnvironment's SetUp creates it
// before the first test, and its TearDown resets the pointer after the last one.
std::unique_ptr<zerv_test::EmulatorProcess> g_device;
// The working folder made by PrepareWorkDir. File() writes test inputs here and creates empty
// output files here for pkcs11-tool.
std::string g_work;

// The provider reads its configuration once per process: the daemon is
// started and named in the working folder before the first call.
class DeviceEnvironment : public ::testing::Environment {
public:
    // Runs once, before any test. The device is created first because its TLS transport settings
    // go into the working folder's configuration. The provider library is loaded last, after the
    // configuration exists.
    void SetUp() override
    {
        zerv_test::EmulatorOptions options;
        options.serial = "4B4559530001";
        options.hid = false;
        options.tls = true;
        // Initializes the token with one colon-joined argument of SO PIN, user PIN and token
        // label. For example, pins "1234" and "5678" give "1234:5678:keys".
        options.extraArgs = {"--initialize", std::string(kSoPin) + ":" + kUserPin + ":keys"};
        g_device = std::make_unique<zerv_test::EmulatorProcess>(options);
        // The transport text from TlsTransportConfig is pasted in as-is as the value of
        // "transport". Its text must therefore already be valid JSON.
        g_work = zerv_test::PrepareWorkDir("{\"transport\": " + zerv_test::TlsTransportConfig(*g_device) + "}");
        wxDllType handle = nullptr;
        // Fills the global pFunctionList that every later call goes through. If loading fails, the
        // ASSERT ends this SetUp.
        ASSERT_EQ(iLoadLib(&handle, &pFunctionList, zerv_test::ProviderPath().c_str()), kLoadOk);
    }
    void TearDown() override { g_device.reset(); }
};
// gtest takes ownership of the environment. The pointer is kept only so the registration runs
// during static initialization.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new DeviceEnvironment);

// Every run logs in with the user PIN. The module path is put in single quotes, but the arguments
// are passed as raw shell text, so callers quote their own file paths.
CommandResult Tool(const std::string& arguments)
{
    return RunShell("pkcs11-tool --module '" + zerv_test::ProviderPath() + "' --login --pin " + kUserPin + " " +
                    arguments);
}

// The blocks of pkcs11-tool -O, one per object (its heading line and the
// indented lines under it), whose "label:" line is label.
std::vector<std::string> ListedObjects(const std::string& label)
{
    // EXPECT rather than ASSERT: a failed run simply yields no blocks, and the caller's size check
    // reports the failure with the output.
    CommandResult run = Tool("-O");
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<std::string> blocks, matching;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        // A block begins at an unindented heading such as "Secret Key Object; AES length 16".
        // Lines before the first heading are dropped because no block exists yet.
        if (line.find(" Object; ") != std::string::npos && line[0] != ' ')
            blocks.emplace_back();
        if (!blocks.empty())
            blocks.back() += line + "\n";
    }
    // The match takes the whole label line, newline included. A label that is a prefix of another,
    // such as "twin" against "twin two", does not match.
    for (const std::string& block : blocks)
        if (block.find("label:      " + label + "\n") != std::string::npos)
            matching.push_back(block);
    return matching;
}

// One provider scope with a user session on the device, for reading back
// and clearing what the helpers under test made.
struct UserSession {
    // Slot 0 is used. Members are destroyed in reverse order of declaration, so error, utils and
    // session go before finalize, whose guard was made only after C_Initialize succeeded or
    // failed.
    explicit UserSession(CK_FLAGS flags = CKF_SERIAL_SESSION)
    {
        EXPECT_EQ(pFunctionList->C_Initialize(nullptr), CKR_OK);
        finalize = std::make_unique<CFinalizeGuard>();
        EXPECT_EQ(utils.OpenSessionAndLogin(session, error, 0, kUserPin, CKU_USER, flags), CKR_OK) << error;
    }
    std::unique_ptr<CFinalizeGuard> finalize;
    CSessionGuard session;
    CCryptoUtils utils;
    std::string error;
};

// All token objects removed, by the provider's own calls.
void EmptyToken()
{
    // The session is read-write because it destroys objects.
    UserSession s(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    CSessionGuard& session = s.session;
    ASSERT_EQ(pFunctionList->C_FindObjectsInit(session.m_session, nullptr, 0), CKR_OK);
    // A single C_FindObjects call with an empty template gathers at most 512 of the objects this
    // session can see.
    CK_OBJECT_HANDLE handles[512];
    CK_ULONG count = 0;
    pFunctionList->C_FindObjects(session.m_session, handles, 512, &count);
    pFunctionList->C_FindObjectsFinal(session.m_session);
    for (CK_ULONG i = 0; i < count; ++i)
        pFunctionList->C_DestroyObject(session.m_session, handles[i]);
}

class Keys : public ::testing::Test {
protected:
    // Every test starts from an empty token, so label and ID lookups never see objects left by an
    // earlier test.
    void SetUp() override { EmptyToken(); }
    // With the default empty content, this only creates the file and returns its path, for use as
    // an output target.
    std::string File(const std::string& name, const std::string& content = std::string())
    {
        std::string path = g_work + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

// An attribute of the object with this label as the device's state file holds it.
std::string StoredAttribute(const std::string& label, CK_ATTRIBUTE_TYPE type)
{
    // Parsing with exceptions off gives a discarded value on malformed text. That value is not an
    // object, so the result is "(no state)".
    nlohmann::json state = nlohmann::json::parse(zerv_test::ReadFile(g_device->stateFile()), nullptr, false);
    if (!state.is_object() || !state["objects"].is_array())
        return "(no state)";
    for (const auto& object : state["objects"]) {
        const auto& attrs = object["attrs"];
        // Attributes are stored as hex strings keyed by their decimal type number; CKA_LABEL is 3,
        // so the key is "3". The first object whose label matches is used.
        if (attrs.value(std::to_string(CKA_LABEL), std::string()) != zerv_test::ToHex(label))
            continue;
        return zerv_test::FromHex(attrs.value(std::to_string(type), std::string()));
    }
    return "(no such object)";
}

// OpenSSL's verdict on a signature of data by the key of this PEM.
bool OpenSslVerifies(const std::string& pem, const std::string& data, const std::string& signature)
{
    // Reads the PEM from a memory buffer as a SubjectPublicKeyInfo public key. A parse failure
    // returns false, and the verify step is never reached.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Both RSA PKCS#1 v1.5 and DER-encoded ECDSA signatures are checked with the same SHA-256
    // digest-verify calls. The key type decides which scheme applies.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// The public key of the object with this ID, read by the helpers, as PEM.
std::string PublicKeyPem(CK_KEY_TYPE type, const std::string& id)
{
    UserSession s;
    CSessionGuard& session = s.session;
    CCryptoUtils& utils = s.utils;
    std::string& error = s.error;
    CK_OBJECT_HANDLE object = 0;
    // count is the capacity on the way in and the number found on the way out. Exactly one public
    // key is expected under the ID.
    CK_ULONG count = 1;
    EXPECT_EQ(utils.FindObjectsById(session.m_session, CKO_PUBLIC_KEY, &object, count,
                                    reinterpret_cast<const CK_BYTE*>(id.data()), id.size()),
              CKR_OK);
    EXPECT_EQ(count, 1u);
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    CK_RV rv = type == CKK_RSA ? utils.LoadRSAPublicKey(error, session.m_session, object, pk)
                               : utils.LoadECPublicKey(error, session.m_session, object, pk);
    EXPECT_EQ(rv, CKR_OK) << error;
    // mbedtls writes a NUL-terminated PEM into the zero-filled buffer, and the text is cut at the
    // first NUL. An RSA-4096 PEM of roughly 800 characters fits easily.
    std::string pem(4096, '\0');
    EXPECT_EQ(mbedtls_pk_write_pubkey_pem(&pk, reinterpret_cast<unsigned char*>(&pem[0]), pem.size()), 0);
    mbedtls_pk_free(&pk);
    return pem.substr(0, pem.find('\0'));
}

TEST_F(Keys, GeneratedPairsAreListedAndSignWhatOpenSslVerifies)
{
    // family selects the curve group: 0 for the P curves, 1 for secp256k1 and 2 for Brainpool.
    // bits then picks the curve within that group.
    struct Case {
        const char* name;
        CK_KEY_TYPE type;
        int family;  // EC only
        int bits;
        // Kept as std::string so that IDs with embedded zero bytes, built with an explicit length
        // such as "\x01\x00\xff" of size 3, keep all their bytes.
        std::string label, id;
        bool isPrivate, extractable;
    } cases[] = {
        {"RSA 2048", CKK_RSA, 0, 2048, "rsa \xc3\xa9t\xc3\xa9", std::string("\x01\x00\xff", 3), true, false},
        {"RSA 1024, public", CKK_RSA, 0, 1024, "rsa-small", "r1", false, true},
        {"RSA 4096", CKK_RSA, 0, 4096, "rsa-large", "r4", true, false},
        {"P-192", CKK_EC, 0, 192, "ec-p192", "\x0e\x01", true, false},
        {"P-224", CKK_EC, 0, 224, "ec-p224", "\x0e\x02", true, false},
        {"P-256", CKK_EC, 0, 256, "ec-p256", std::string("\x0e\x00\x03", 3), true, true},
        {"P-384", CKK_EC, 0, 384, "ec-p384", "\x0e\x04", false, false},
        {"P-521", CKK_EC, 0, 521, "ec-p521", "\x0e\x05", true, false},
        {"secp256k1", CKK_EC, 1, 256, "ec-k256", "\x0e\x08", true, false},
        {"brainpoolP256r1", CKK_EC, 2, 256, "ec-bp256", "\x0e\x09", true, false},
        {"brainpoolP384r1", CKK_EC, 2, 384, "ec-bp384", "\x0e\x0a", true, false},
        {"brainpoolP512r1", CKK_EC, 2, 512, "ec-bp512", "\x0e\x0b", true, false},
    };
    const std::string data = "what the device signs\n";
    std::string input = File("data.bin", data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCryptoUtils utils;
        // error starts as "unchanged", so the later empty-string check proves that a successful
        // generation clears it.
        std::string error = "unchanged", pem;
        if (c.type == CKK_RSA) {
            ASSERT_EQ(
                utils.GenerateRSAKeyPair(error, 0, kUserPin, c.label, c.id, c.bits, c.isPrivate, c.extractable, pem),
                CKR_OK)
                << error;
            EXPECT_EQ(error, "");
            // An rfind at position 0 returning 0 is a starts-with test.
            EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << pem;
            EXPECT_EQ(pem, PublicKeyPem(CKK_RSA, c.id)) << "the key read back is the one returned";
        } else {
            ASSERT_EQ(utils.GenerateECKeyPair(error, 0, kUserPin, c.label, c.id, c.family, c.bits, true, c.isPrivate,
                                              c.extractable),
                      CKR_OK);
            // The EC generator returns no PEM, so the public key is read back from the device
            // under its ID.
            pem = PublicKeyPem(CKK_EC, c.id);
        }

        std::vector<std::string> listed = ListedObjects(c.label);
        ASSERT_EQ(listed.size(), 2u) << "a public and a private key";
        for (const std::string& block : listed) {
            SCOPED_TRACE(block);
            // pkcs11-tool prints the raw ID bytes as hex; for example, "\x01\x00\xff" is listed as
            // "0100ff".
            EXPECT_NE(block.find("ID:         " + zerv_test::ToHex(c.id) + "\n"), std::string::npos);
            bool isPublic = block.rfind("Public Key Object", 0) == 0;
            if (c.type == CKK_RSA) {
                // A public RSA block shows its size, e.g. "RSA 2048 bits", while the private block
                // is matched only on its "; RSA" heading.
                EXPECT_NE(block.find(isPublic ? "RSA " + std::to_string(c.bits) + " bits" : "; RSA"),
                          std::string::npos);
                EXPECT_NE(block.find(isPublic ? "Usage:      encrypt, verify\n" : "Usage:      decrypt, sign\n"),
                          std::string::npos);
            } else {
                EXPECT_NE(block.find("; EC"), std::string::npos);
                // The device adds derive to an EC private key's usage.
                EXPECT_NE(block.find(isPublic ? "Usage:      verify\n" : "Usage:      sign"), std::string::npos);
                EXPECT_EQ(block.find("decrypt"), std::string::npos);
            }
            if (!isPublic) {
                EXPECT_NE(block.find("Access:     sensitive"), std::string::npos);
                // The phrase "never extractable" is absent exactly when the key was made
                // extractable. Both sides of the comparison are then true.
                EXPECT_EQ(block.find("never extractable") == std::string::npos, c.extractable);
            }
        }
        // A private key that is not private is listed without a login too.
        CommandResult anonymous =
            zerv_test::RunProgram({"pkcs11-tool", "--module", zerv_test::ProviderPath(), "-O", "--type", "privkey"});
        // This run has no --login, so the label must be missing exactly when the key is private.
        EXPECT_EQ(anonymous.output.find("label:      " + c.label + "\n") == std::string::npos, c.isPrivate)
            << anonymous.output;

        std::string signature = File("signature.bin");
        // EC signatures are asked for in OpenSSL's DER format so that EVP_DigestVerify accepts
        // them. RSA uses PKCS#1 v1.5 with SHA-256.
        std::string mechanism = c.type == CKK_RSA ? "SHA256-RSA-PKCS" : "ECDSA-SHA256 --signature-format openssl";
        CommandResult sign = Tool("--sign --id " + zerv_test::ToHex(c.id) + " -m " + mechanism + " -i '" + input +
                                  "' -o '" + signature + "'");
        ASSERT_EQ(sign.status, 0) << sign.output;
        EXPECT_TRUE(OpenSslVerifies(pem, data, zerv_test::ReadFile(signature)));
    }
}

TEST_F(Keys, AesKeysEncryptWhatOpenSslDecrypts)
{
    struct Case {
        int bits;
        std::string label, id;
        bool isPrivate;
        // The OpenSSL CBC cipher matching the key size, called when the decryption starts.
        const EVP_CIPHER* (*cipher)();
    } cases[] = {
        {128, "aes-128", std::string("\x00\xa1", 2), true, EVP_aes_128_cbc},
        {256, "aes 256 \xe2\x82\xac", "a2", false, EVP_aes_256_cbc},
    };
    const std::string data = "sixteen byte blk and some more text to encrypt";
    // A 16-byte IV, one AES block, of 0x07 bytes, passed to pkcs11-tool as hex and to OpenSSL as
    // raw bytes.
    const std::string iv(16, '\x07');
    std::string input = File("plain.bin", data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CCryptoUtils utils;
        std::string error;
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(utils.GenerateSymmetricKey(error, 0, key, kUserPin, c.label, c.id, c.bits, c.isPrivate, true), CKR_OK)
            << error;
        EXPECT_EQ(error, "");
        EXPECT_NE(key, 0u);
        std::vector<std::string> listed = ListedObjects(c.label);
        ASSERT_EQ(listed.size(), 1u);
        // pkcs11-tool gives the AES length in bytes: 128 / 8 = 16 and 256 / 8 = 32.
        EXPECT_NE(listed[0].find("Secret Key Object; AES length " + std::to_string(c.bits / 8)), std::string::npos)
            << listed[0];
        EXPECT_NE(listed[0].find("ID:         " + zerv_test::ToHex(c.id) + "\n"), std::string::npos) << listed[0];
        EXPECT_NE(listed[0].find("Usage:      encrypt, decrypt"), std::string::npos) << listed[0];

        // The key's value as the device stores it; OpenSSL decrypts with it
        // what the device encrypted.
        std::string key16 = StoredAttribute(c.label, CKA_VALUE);
        ASSERT_EQ(key16.size(), static_cast<size_t>(c.bits / 8));
        // A CK_BBOOL attribute is stored as one byte, 0x01 for true and 0x00 for false.
        EXPECT_EQ(StoredAttribute(c.label, CKA_PRIVATE), std::string(1, c.isPrivate ? '\x01' : '\x00'));
        EXPECT_EQ(StoredAttribute(c.label, CKA_EXTRACTABLE), std::string(1, '\x01'));
        std::string cipherText = File("cipher.bin");
        CommandResult encrypt = Tool("--encrypt --id " + zerv_test::ToHex(c.id) + " -m AES-CBC-PAD --iv " +
                                     zerv_test::ToHex(iv) + " -i '" + input + "' -o '" + cipherText + "'");
        ASSERT_EQ(encrypt.status, 0) << encrypt.output;
        std::string encrypted = zerv_test::ReadFile(cipherText);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // The 46-byte text pads to 48 bytes of ciphertext. The extra 32 bytes give room for Final
        // to write after the n bytes from Update.
        std::string plain(encrypted.size() + 32, '\0');
        int n = 0, tail = 0;
        ASSERT_EQ(EVP_DecryptInit_ex(ctx, c.cipher(), nullptr, reinterpret_cast<const unsigned char*>(key16.data()),
                                     reinterpret_cast<const unsigned char*>(iv.data())),
                  1);
        EXPECT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&plain[0]), &n,
                                    reinterpret_cast<const unsigned char*>(encrypted.data()),
                                    static_cast<int>(encrypted.size())),
                  1);
        // Final checks and strips the PKCS padding. A wrong key or IV would normally fail here or
        // return a different text.
        EXPECT_EQ(EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&plain[n]), &tail), 1);
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_EQ(plain.substr(0, n + tail), data);
    }
}

TEST_F(Keys, RefusedSizesAndCurvesGenerateNothing)
{
    struct Case {
        const char* name;
        bool aes;
        int family, bits;
        CK_RV result;
        const char* error;
    } cases[] = {
        {"AES 192", true, 0, 192, CKR_ARGUMENTS_BAD, "Failed to generate key - invalid key size."},
        {"AES 0", true, 0, 0, CKR_ARGUMENTS_BAD, "Failed to generate key - invalid key size."},
        {"FIPS family, 512 bits", false, 0, 512, CKR_GENERAL_ERROR, ""},
        {"Koblitz family, 384 bits", false, 1, 384, CKR_GENERAL_ERROR, ""},
        {"Brainpool family, 521 bits", false, 2, 521, CKR_GENERAL_ERROR, ""},
        {"Curve25519 family", false, 3, 255, CKR_GENERAL_ERROR, ""},
        {"Curve448 family", false, 4, 448, CKR_GENERAL_ERROR, ""},
        {"family 5", false, 5, 256, CKR_GENERAL_ERROR, ""},
        {"negative family", false, -1, 256, CKR_GENERAL_ERROR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCryptoUtils utils;
        std::string error;
        CK_OBJECT_HANDLE key = 99;
        CK_RV rv =
            c.aes ? utils.GenerateSymmetricKey(error, 0, key, kUserPin, "refused", "x", c.bits, true, false)
                  : utils.GenerateECKeyPair(error, 0, kUserPin, "refused", "x", c.family, c.bits, true, true, false);
        // AES size refusals return CKR_ARGUMENTS_BAD with the size text. EC curve refusals return
        // CKR_GENERAL_ERROR and leave error empty.
        EXPECT_EQ(rv, c.result);
        EXPECT_EQ(error, c.error);
        // A refusal must leave no object under the label "refused".
        EXPECT_TRUE(ListedObjects("refused").empty());
    }
    // A wrong PIN leaves the login's text and the device's value.
    CCryptoUtils utils;
    std::string error, pem;
    // The login's CKR_PIN_INCORRECT is passed through, with the login's text as the error and no
    // PEM.
    EXPECT_EQ(utils.GenerateRSAKeyPair(error, 0, "999999", "refused", "x", 2048, true, false, pem), CKR_PIN_INCORRECT);
    EXPECT_EQ(error, "Zerv Login failed.");
    EXPECT_EQ(pem, "");
}

// Two data-free keys to act on: AES keys are quick to make.
void MakeKey(const std::string& label, const std::string& id)
{
    // A failed ASSERT in this void helper returns from the helper only. The calling test goes on
    // and fails later on its own checks.
    CCryptoUtils utils;
    std::string error;
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(utils.GenerateSymmetricKey(error, 0, key, kUserPin, label, id, 128, true, false), CKR_OK) << error;
}

// The object helpers' work in a read-write user session of its own, as the
// object browser runs them; a refused login ends it with the login's error.
CK_RV InUserSession(CCryptoUtils& utils, std::string& error, const std::string& pin,
                    const std::function<CK_RV(CK_SESSION_HANDLE)>& work)
{
    // The guards are declared after C_Initialize and in this order, so the session closes before
    // finalization on every return. A refused login returns its code with the login's error.
    CK_RV rv = pFunctionList->C_Initialize(nullptr);
    if (rv != CKR_OK)
        return rv;
    CFinalizeGuard finalize;
    CSessionGuard session;
    rv = utils.OpenSessionAndLogin(session, error, 0, pin, CKU_USER, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    if (rv != CKR_OK)
        return rv;
    return work(session.m_session);
}

TEST_F(Keys, ObjectHelpersActOnExactlyTheObjectOfTheirRawId)
{
    // IDs that differ only where a hexadecimal or text rendering would blur them.
    const std::string binary("\x00\x41\xff", 3), prefix("\x00\x41", 2), text = "0041ff";
    MakeKey("binary", binary);
    MakeKey("prefix", prefix);
    MakeKey("text", text);
    MakeKey("twin one", "twin");
    MakeKey("twin two", "twin");
    // A second key with the same label and ID: the two cannot be told apart by class, key type, ID
    // or label.
    MakeKey("twin two", "twin");  // shows exactly as the one before

    CCryptoUtils utils;
    std::string error;
    std::vector<TokenObject> objects;
    ASSERT_EQ(
        InUserSession(utils, error, kUserPin,
                      [&](CK_SESSION_HANDLE session) {
                          // Results of all four classes are appended to one vector. Only secret
                          // keys exist here, because SetUp emptied the token and MakeKey makes AES
                          // keys.
                          for (CK_OBJECT_CLASS c : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_SECRET_KEY}) {
                              CK_RV rv = utils.ListObjectsInSession(error, session, c, objects);
                              if (rv != CKR_OK)
                                  return rv;
                          }
                          return static_cast<CK_RV>(CKR_OK);
                      }),
        CKR_OK)
        << error;
    std::map<std::string, TokenObject> byLabel;
    for (const TokenObject& o : objects)
        byLabel[o.label] = o;
    // Keying by label merges the two "twin two" keys, so the six keys give five entries.
    ASSERT_EQ(byLabel.size(), 5u);
    EXPECT_EQ(byLabel["binary"].id, binary);
    // An ID with unprintable bytes is shown as 0x-prefixed hex, while the printable "0041ff" is
    // shown as it is.
    EXPECT_EQ(byLabel["binary"].idText, "0x0041ff");
    EXPECT_EQ(byLabel["text"].idText, "0041ff") << "the bytes are shown so that they are not taken for the text";
    EXPECT_EQ(byLabel["binary"].keyType, "AES");
    EXPECT_EQ(byLabel["binary"].objectClass, static_cast<CK_OBJECT_CLASS>(CKO_SECRET_KEY));

    // The objects as the browser shows them, after the changes before.
    TokenObject renamed = byLabel["binary"];
    renamed.label = "renamed \xc3\xbc";
    TokenObject noSuchId = renamed, otherClass = renamed, told = byLabel["twin one"];
    // Differs from the binary ID only in its last byte: 0xfe instead of 0xff.
    noSuchId.id = std::string("\x00\x41\xfe", 3);
    otherClass.objectClass = CKO_PRIVATE_KEY;
    // How "twin one" will look after the case that renames it to "twin three".
    told.label = "twin three";
    enum class Act { kRename, kReidentify, kDelete };
    const std::string alike = "More than one object has this class, key type, ID and label - nothing was changed.";
    const std::vector<std::string> afterDelete = {"prefix", "renamed \xc3\xbc", "twin one", "twin two", "twin two"},
                                   afterTwin = {"prefix", "renamed \xc3\xbc", "twin three", "twin two", "twin two"};
    struct Case {
        const char* name;
        TokenObject shown;
        Act act;
        std::string value;  // the new label or ID
        std::string pin;
        CK_RV result;
        std::string error;
        // Sorted, because the check sorts what pkcs11-tool lists before comparing.
        std::vector<std::string> labels;  // the secret keys' labels afterwards, as pkcs11-tool sees them
    } cases[] = {
        {"rename the binary ID",
         byLabel["binary"],
         Act::kRename,
         "renamed \xc3\xbc",
         kUserPin,
         CKR_OK,
         "",
         {"prefix", "renamed \xc3\xbc", "text", "twin one", "twin two", "twin two"}},
        {"re-identify the prefix",
         byLabel["prefix"],
         Act::kReidentify,
         std::string("\x7f\x00", 2),
         kUserPin,
         CKR_OK,
         "",
         {"prefix", "renamed \xc3\xbc", "text", "twin one", "twin two", "twin two"}},
        {"delete the text ID", byLabel["text"], Act::kDelete, "", kUserPin, CKR_OK, "", afterDelete},
        {"delete: none has the ID", noSuchId, Act::kDelete, "", kUserPin, CKR_FUNCTION_FAILED, "Failed to find object",
         afterDelete},
        {"rename: another class", otherClass, Act::kRename, "wrong", kUserPin, CKR_FUNCTION_FAILED,
         "Failed to find object", afterDelete},
        {"rename: the label it had is gone", byLabel["binary"], Act::kRename, "wrong", kUserPin, CKR_FUNCTION_FAILED,
         "Failed to find object", afterDelete},
        {"rename one of two keys with one ID, told apart by its label", byLabel["twin one"], Act::kRename, "twin three",
         kUserPin, CKR_OK, "", afterTwin},
        {"rename: two show alike", byLabel["twin two"], Act::kRename, "both?", kUserPin, CKR_FUNCTION_FAILED, alike,
         afterTwin},
        {"re-identify: two show alike", byLabel["twin two"], Act::kReidentify, "new", kUserPin, CKR_FUNCTION_FAILED,
         alike, afterTwin},
        {"delete: two show alike", byLabel["twin two"], Act::kDelete, "", kUserPin, CKR_FUNCTION_FAILED, alike,
         afterTwin},
        {"rename to show as another does", told, Act::kRename, "twin two", kUserPin, CKR_FUNCTION_FAILED,
         "Another object already has this class, key type, ID and label - nothing was changed.", afterTwin},
        {"delete one of two keys with one ID, told apart by its label",
         told,
         Act::kDelete,
         "",
         kUserPin,
         CKR_OK,
         "",
         {"prefix", "renamed \xc3\xbc", "twin two", "twin two"}},
        {"wrong PIN",
         renamed,
         Act::kDelete,
         "",
         "000000",
         CKR_PIN_INCORRECT,
         "Zerv Login failed.",
         {"prefix", "renamed \xc3\xbc", "twin two", "twin two"}},
    };
    // The cases run in order, and each sees what the earlier ones left. For example, "the label it
    // had is gone" still names "binary", which the first case renamed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string e;
        // Each case gets its own session and login. The helpers locate the object by the class,
        // key type, raw ID and label of the shown entry.
        CK_RV rv = InUserSession(utils, e, c.pin, [&](CK_SESSION_HANDLE session) {
            switch (c.act) {
            case Act::kRename: return utils.RenameObjectInSession(e, session, c.shown, c.value);
            case Act::kReidentify: return utils.ReidentifyObjectInSession(e, session, c.shown, c.value);
            default: return utils.DeleteObjectInSession(e, session, c.shown);
            }
        });
        EXPECT_EQ(rv, c.result);
        EXPECT_EQ(e, c.error);
        CommandResult run = Tool("-O --type secrkey");
        std::vector<std::string> labels;
        for (size_t at = run.output.find("label:      "); at != std::string::npos;
             at = run.output.find("label:      ", at + 1)) {
            // 12 is the length of "label:      ": six characters of "label:" plus six spaces.
            size_t start = at + 12;
            labels.push_back(run.output.substr(start, run.output.find('\n', start) - start));
        }
        std::sort(labels.begin(), labels.end());
        EXPECT_EQ(labels, c.labels) << run.output;
    }
    // pkcs11-tool sees the new binary ID on the renamed key's neighbour.
    std::vector<std::string> prefixBlock = ListedObjects("prefix");
    ASSERT_EQ(prefixBlock.size(), 1u);
    // The re-identified key's new ID "\x7f\x00" appears as 7f00 in pkcs11-tool's listing.
    EXPECT_NE(prefixBlock[0].find("ID:         7f00\n"), std::string::npos) << prefixBlock[0];
}

TEST_F(Keys, AttributeReadsAndTypeNames)
{
    MakeKey("typed", "t");
    UserSession s;
    CSessionGuard& session = s.session;
    CCryptoUtils& utils = s.utils;
    std::string& error = s.error;
    CK_OBJECT_HANDLE handles[4];
    CK_ULONG count = 4;
    ASSERT_EQ(utils.FindObjectsByLabel(session.m_session, CKO_SECRET_KEY, handles, count, "typed"), CKR_OK);
    ASSERT_EQ(count, 1u);
    std::string name;
    EXPECT_EQ(GetKeyTypeName(utils, error, session.m_session, handles[0], name), CKR_OK);
    EXPECT_EQ(name, "AES");
    // Seeded with three bytes, so the size check proves the attribute read replaces the contents
    // rather than appending to them.
    std::vector<CK_BYTE> value{1, 2, 3};
    EXPECT_EQ(utils.GetAttribute(error, session.m_session, handles[0], CKA_VALUE_LEN, value), CKR_OK);
    ASSERT_EQ(value.size(), sizeof(CK_ULONG)) << "a CK_ULONG value has the platform's size";
    CK_ULONG length = 0;
    // The bytes are copied in the platform's own byte order, as the device returned a CK_ULONG.
    std::memcpy(&length, value.data(), sizeof length);
    // 16 bytes for the 128-bit key that MakeKey creates.
    EXPECT_EQ(length, 16u);
    std::string label, idText;
    EXPECT_EQ(utils.GetIdAndLabel(error, session.m_session, handles[0], label, idText), CKR_OK);
    EXPECT_EQ(label, "typed");
    // The printable ID "t" is shown as text, without hex.
    EXPECT_EQ(idText, "t");
    count = 4;
    EXPECT_EQ(utils.FindObjectsByLabel(session.m_session, CKO_SECRET_KEY, handles, count, "typ"), CKR_OK);
    // "typ" is a prefix of "typed", yet nothing is found.
    EXPECT_EQ(count, 0u) << "labels match whole";
    // 0x01 becomes %01, while 'A' and '-' stay as they are. In the next line the space becomes
    // %20, and '~', '.' and '_' are kept.
    EXPECT_EQ(PercentEncode(std::string("\x01\x41\x2d", 3)), "%01A-");
    EXPECT_EQ(PercentEncode("a b~._"), "a%20b~._");
}

}  // namespace
