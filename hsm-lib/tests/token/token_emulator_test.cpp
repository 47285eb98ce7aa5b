// Slot, token, session and vendor functions against the device emulator, over
// TLS and over USB HID (the hidapi shim is preloaded by ctest).

#include "context.h"
#include "emulator_process.h"
#include "test_world.h"
#include "vendor_exports.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace zerv_test;

namespace {

// PKCS#11 takes non-const PIN and label pointers; the string must outlive the call.
CK_UTF8CHAR_PTR Utf8(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

// Token and slot text fields are fixed width and not NUL-terminated, so the full width is copied,
// padding included.
std::string Text(const CK_UTF8CHAR* bytes, size_t size)
{
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// Pads with blanks to the fixed field width; `s` must not be longer than `size`, or the
// subtraction wraps.
std::string Padded(const std::string& s, size_t size) { return s + std::string(size - s.size(), ' '); }

// Public keys and ECDSA checks on one curve, with OpenSSL.
struct EcCurve {
    // The group is owned by this object and freed in the destructor.
    explicit EcCurve(int nid) : group(EC_GROUP_new_by_curve_name(nid)) {}
    ~EcCurve() { EC_GROUP_free(group); }
    EC_GROUP* group;

    // The compressed public key of a private key.
    std::vector<uint8_t> PublicOf(const std::vector<uint8_t>& secret) const
    {
        // Computes Q = d·G and writes it in compressed form: one prefix byte and a 32-byte x,
        // which makes 33 bytes for the 256-bit curves it is used with.
        BIGNUM* d = BN_bin2bn(secret.data(), static_cast<int>(secret.size()), nullptr);
        EC_POINT* q = EC_POINT_new(group);
        EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr);
        std::vector<uint8_t> out(33);
        EC_POINT_point2oct(group, q, POINT_CONVERSION_COMPRESSED, out.data(), out.size(), nullptr);
        EC_POINT_free(q);
        BN_free(d);
        return out;
    }

    // `pub` is an encoded point; the signature is DER, or r || s when `raw`.
    bool Verifies(const std::vector<uint8_t>& pub, const uint8_t* hash, size_t hashLen, const std::vector<uint8_t>& sig,
                  bool raw = false) const
    {
        // A raw signature is split into equal halves r and s; a 64-byte one gives two 32-byte
        // halves, which are DER-encoded because ECDSA_verify only takes DER.
        std::vector<uint8_t> der = sig;
        if (raw) {
            ECDSA_SIG* rs = ECDSA_SIG_new();
            size_t half = sig.size() / 2;
            ECDSA_SIG_set0(rs, BN_bin2bn(sig.data(), static_cast<int>(half), nullptr),
                           BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr));
            unsigned char* out = nullptr;
            int n = i2d_ECDSA_SIG(rs, &out);
            // If i2d fails, n is negative and `der` ends up empty, so the verification below
            // fails.
            der.assign(out, out + std::max(n, 0));
            OPENSSL_free(out);
            ECDSA_SIG_free(rs);
        }
        EC_KEY* key = EC_KEY_new();
        EC_KEY_set_group(key, group);
        EC_POINT* q = EC_POINT_new(group);
        // Each step must succeed: a point that does not decode onto this curve gives false, as a
        // bad signature does.
        bool ok = EC_POINT_oct2point(group, q, pub.data(), pub.size(), nullptr) == 1 &&
                  EC_KEY_set_public_key(key, q) == 1 &&
                  ECDSA_verify(0, hash, static_cast<int>(hashLen), der.data(), static_cast<int>(der.size()), key) == 1;
        EC_POINT_free(q);
        EC_KEY_free(key);
        return ok;
    }
};

// One emulated device per test, reached over the front the parameter names.
class TokenOnEmulator : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        EmulatorOptions options;
        // The serial and firmware are read back in SlotAndTokenInfo: padded to 16 bytes, and as
        // version 1.6.
        options.serial = "0A1B2C3D4E5F";
        options.firmware = "1.6";
        options.hid = GetParam() == "hid";
        options.tls = !options.hid;
        device = std::make_unique<EmulatorProcess>(options);
        if (options.hid) {
            // Over HID the provider finds the emulator through the preloaded shim, so the config
            // has no transport member; over TLS it names the emulator's endpoint.
            UseHidEmulators({device.get()});
            PrepareWorkDir("{}");
        } else {
            PrepareWorkDir("{\"transport\": " + TlsTransportConfig(*device) + "}");
        }
        // Drops the context left from the previous test, so the C_Initialize below reads the
        // configuration just written.
        CContext::DropUninitialized();
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_ULONG count = 0;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        // Exactly one token-present slot, slot 0, which every helper uses.
        ASSERT_EQ(count, 1u);
    }

    void TearDown() override { C_Finalize(nullptr); }

    void InitToken(const std::string& label = "emulated token")
    {
        // Padded to the 32-byte label field; labels over 32 characters break Padded.
        std::string padded = Padded(label, 32);
        ASSERT_EQ(C_InitToken(0, Utf8(kSoPin), kSoPin.size(), Utf8(padded)), CKR_OK);
    }

    CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE session = 0;
        // On failure the handle stays 0 and the EXPECT records why.
        EXPECT_EQ(C_OpenSession(0, flags, nullptr, nullptr, &session), CKR_OK);
        return session;
    }

    CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const std::string& pin)
    {
        return C_Login(session, user, Utf8(pin), pin.size());
    }

    // An initialised token with a user PIN and an open RW session, nobody logged
    // in. Callers check HasFatalFailure() after it.
    CK_SESSION_HANDLE ReadyToken()
    {
        InitToken();
        // The ASSERT in InitToken only returns from InitToken, so the fatal failure has to be
        // checked again here before going on.
        if (HasFatalFailure())
            return CK_INVALID_HANDLE;
        CK_SESSION_HANDLE session = Open();
        EXPECT_EQ(Login(session, CKU_SO, kSoPin), CKR_OK);
        EXPECT_EQ(C_InitPIN(session, Utf8(kUserPin), kUserPin.size()), CKR_OK);
        EXPECT_EQ(C_Logout(session), CKR_OK);
        return session;
    }

    CK_TOKEN_INFO TokenInfo()
    {
        CK_TOKEN_INFO info;
        // Zeroed first so that a failed call leaves defined flags, which the callers' flag checks
        // then read as clear.
        memset(&info, 0, sizeof info);
        EXPECT_EQ(C_GetTokenInfo(0, &info), CKR_OK);
        return info;
    }

    CK_STATE State(CK_SESSION_HANDLE session)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
        return info.state;
    }

    CK_OBJECT_HANDLE CreateData(CK_SESSION_HANDLE session, const std::string& label, const std::string& value,
                                bool isPrivate)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_PRIVATE, &priv, 1},
                               {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                               {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE object = 0;
        EXPECT_EQ(C_CreateObject(session, tmpl, 5, &object), CKR_OK);
        return object;
    }

    // Label -> value of every data object the session sees.
    std::vector<std::pair<std::string, std::string>> DataObjects(CK_SESSION_HANDLE session)
    {
        // Sees up to 64 data objects in one C_FindObjects call, with labels up to 64 and values up
        // to 256 bytes; anything longer makes C_GetAttributeValue fail.
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE byClass{CKA_CLASS, &cls, sizeof cls};
        EXPECT_EQ(C_FindObjectsInit(session, &byClass, 1), CKR_OK);
        CK_OBJECT_HANDLE handles[64];
        CK_ULONG count = 0;
        EXPECT_EQ(C_FindObjects(session, handles, 64, &count), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        std::vector<std::pair<std::string, std::string>> out;
        for (CK_ULONG i = 0; i < count; ++i) {
            char label[64], value[256];
            CK_ATTRIBUTE read[] = {{CKA_LABEL, label, sizeof label}, {CKA_VALUE, value, sizeof value}};
            EXPECT_EQ(C_GetAttributeValue(session, handles[i], read, 2), CKR_OK);
            out.emplace_back(std::string(label, read[0].ulValueLen), std::string(value, read[1].ulValueLen));
        }
        // Sorted by label so the result compares equal to a sorted list, whatever order the token
        // returns handles in.
        std::sort(out.begin(), out.end());
        return out;
    }

    // A P-256 token key pair with this id; returns the public point (without
    // the attribute's OCTET STRING header).
    std::vector<uint8_t> GenerateP256(CK_SESSION_HANDLE session, const std::string& id)
    {
        CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        const uint8_t p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        CK_BBOOL yes = CK_TRUE;
        // Both halves carry the same CKA_ID, which lets SignWith find the private key again, even
        // after a restore.
        CK_ATTRIBUTE pubTemplate[] = {{CKA_EC_PARAMS, const_cast<uint8_t*>(p256), sizeof p256},
                                      {CKA_TOKEN, &yes, 1},
                                      {CKA_VERIFY, &yes, 1},
                                      {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        CK_ATTRIBUTE privTemplate[] = {{CKA_TOKEN, &yes, 1},
                                       {CKA_PRIVATE, &yes, 1},
                                       {CKA_SIGN, &yes, 1},
                                       {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        EXPECT_EQ(C_GenerateKeyPair(session, &mechanism, pubTemplate, 4, privTemplate, 4, &pub, &priv), CKR_OK);
        uint8_t point[80];
        CK_ATTRIBUTE read{CKA_EC_POINT, point, sizeof point};
        EXPECT_EQ(C_GetAttributeValue(session, pub, &read, 1), CKR_OK);
        // A 67-byte value is a 2-byte header and a 65-byte point; the copy skips the header, and
        // min keeps it within 67 bytes.
        EXPECT_EQ(read.ulValueLen, 67u);
        return std::vector<uint8_t>(point + 2, point + std::min<CK_ULONG>(read.ulValueLen, 67));
    }

    // One C_FindObjects call, so at most 64 handles; a null template with count 0 matches every
    // object the session sees.
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count)
    {
        EXPECT_EQ(C_FindObjectsInit(session, tmpl, count), CKR_OK);
        CK_OBJECT_HANDLE handles[64];
        CK_ULONG found = 0;
        EXPECT_EQ(C_FindObjects(session, handles, 64, &found), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        return std::vector<CK_OBJECT_HANDLE>(handles, handles + found);
    }

    // An ECDSA signature (r || s) of `hash` by the private key with this id.
    std::vector<uint8_t> SignWith(CK_SESSION_HANDLE session, const std::string& id, const uint8_t* hash, size_t len)
    {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE byId[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        std::vector<CK_OBJECT_HANDLE> keys = Find(session, byId, 2);
        // Exactly one key must match; zero or several means the id is wrong or a restore
        // duplicated the key.
        if (keys.size() != 1) {
            ADD_FAILURE() << keys.size() << " private keys with id " << id;
            return {};
        }
        CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
        EXPECT_EQ(C_SignInit(session, &mechanism, keys[0]), CKR_OK);
        // 128 bytes is room for any ECDSA r || s here; the vector is cut to the length the token
        // reports, 64 bytes for P-256.
        std::vector<uint8_t> sig(128);
        CK_ULONG sigLen = sig.size();
        EXPECT_EQ(C_Sign(session, const_cast<uint8_t*>(hash), len, sig.data(), &sigLen), CKR_OK);
        sig.resize(sigLen);
        return sig;
    }

    std::unique_ptr<EmulatorProcess> device;
};

// The parameter text becomes the test name suffix, so the test names end in /tls and /hid.
INSTANTIATE_TEST_SUITE_P(Fronts, TokenOnEmulator, ::testing::Values("tls", "hid"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(TokenOnEmulator, SlotAndTokenInfo)
{
    CK_SLOT_INFO slot;
    ASSERT_EQ(C_GetSlotInfo(0, &slot), CKR_OK);
    EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT);
    // The slot description shows the front: "Zerv USB" over HID, "Zerv" over TLS.
    EXPECT_EQ(Text(slot.slotDescription, 64), Padded(GetParam() == "hid" ? "Zerv USB" : "Zerv", 64));
    EXPECT_EQ(Text(slot.manufacturerID, 32), Padded("USB", 32));

    ASSERT_NO_FATAL_FAILURE(InitToken("info test"));
    CK_TOKEN_INFO info = TokenInfo();
    EXPECT_EQ(Text(info.label, 32), Padded("info test", 32));
    EXPECT_EQ(Text(info.manufacturerID, 32), Padded("Ostrane", 32));
    EXPECT_EQ(Text(info.serialNumber, 16), Padded("0A1B2C3D4E5F", 16));
    EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_TRUE(info.flags & CKF_LOGIN_REQUIRED);
    EXPECT_EQ(info.firmwareVersion.major, 1);
    EXPECT_EQ(info.firmwareVersion.minor, 6);
    EXPECT_GT(info.ulTotalPublicMemory, 0u);
    EXPECT_GE(info.ulMaxPinLen, info.ulMinPinLen);

    CK_MECHANISM_INFO mech;
    ASSERT_EQ(C_GetMechanismInfo(0, CKM_RSA_PKCS_KEY_PAIR_GEN, &mech), CKR_OK);
    // The Zerv product lets RSA key generation reach 4096 bits; compare the Tolvik case at the
    // end.
    EXPECT_EQ(mech.ulMaxKeySize, 4096u);
}

TEST_P(TokenOnEmulator, InitTokenAndPins)
{
    // No --initialize option is given to this emulator, so the token starts uninitialised.
    EXPECT_FALSE(TokenInfo().flags & CKF_TOKEN_INITIALIZED);
    CK_SESSION_HANDLE session = ReadyToken();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(TokenInfo().flags & CKF_USER_PIN_INITIALIZED);

    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    std::string newPin = "24682468";
    ASSERT_EQ(C_SetPIN(session, Utf8(kUserPin), kUserPin.size(), Utf8(newPin), newPin.size()), CKR_OK);
    ASSERT_EQ(C_Logout(session), CKR_OK);
    // After C_SetPIN the old PIN is wrong; the new one works.
    EXPECT_EQ(Login(session, CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(session, CKU_USER, newPin), CKR_OK);
    ASSERT_EQ(C_Logout(session), CKR_OK);

    // The SO sets a new user PIN; a wrong SO PIN is refused.
    EXPECT_EQ(Login(session, CKU_SO, "00000000"), CKR_PIN_INCORRECT);
    ASSERT_EQ(Login(session, CKU_SO, kSoPin), CKR_OK);
    // C_InitPIN by the SO puts the user PIN back to kUserPin whatever the user changed it to.
    ASSERT_EQ(C_InitPIN(session, Utf8(kUserPin), kUserPin.size()), CKR_OK);
    ASSERT_EQ(C_Logout(session), CKR_OK);
    EXPECT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
}

TEST_P(TokenOnEmulator, SessionsAndLogin)
{
    ReadyToken();
    ASSERT_FALSE(HasFatalFailure());
    CK_SESSION_HANDLE rw = Open();
    CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    // Both sessions stay open at once and must get distinct handles.
    EXPECT_NE(rw, ro);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);

    ASSERT_EQ(Login(ro, CKU_USER, kUserPin), CKR_OK);  // login is per token: both sessions see it
    EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(Login(rw, CKU_USER, kUserPin), CKR_USER_ALREADY_LOGGED_IN);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);

    ASSERT_EQ(C_CloseSession(ro), CKR_OK);
    // A second close of the same handle is refused; the handle is not reused at once.
    EXPECT_EQ(C_CloseSession(ro), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(ro, &info), CKR_SESSION_HANDLE_INVALID);

    // After CloseAllSessions the handle is gone.
    ASSERT_EQ(C_CloseAllSessions(0), CKR_OK);
    EXPECT_EQ(C_GetSessionInfo(rw, &info), CKR_SESSION_HANDLE_INVALID);
    // A session opened after C_CloseAllSessions starts public again: the close-all also ended the
    // login.
    CK_SESSION_HANDLE again = Open();
    EXPECT_EQ(State(again), CKS_RW_PUBLIC_SESSION);
}

TEST_P(TokenOnEmulator, TokenSettings)
{
    CK_SESSION_HANDLE session = ReadyToken();
    ASSERT_FALSE(HasFatalFailure());
    // Settings are the SO's.
    EXPECT_EQ(u32SetSessionTimeout(0, 30), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(session, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(u32SetMaxLoginFailCnt(0, CKU_USER, 3), CKR_OK);
    ASSERT_EQ(u32SetMaxLoginFailCnt(0, CKU_SO, 0x105), CKR_OK);  // the low byte: 5
    ASSERT_EQ(u32SetSessionTimeout(0, 30), CKR_OK);
    ASSERT_EQ(u32SetPasswordLengths(0, 6, 20), CKR_OK);
    ASSERT_EQ(u32SetBitOptions(0, 0x10004), CKR_OK);

    uint8_t bytes[8] = {1, 8, 0, 0, 0, 0x5A, 0, 0};
    ASSERT_EQ(u32GetTokenConfig(0, reinterpret_cast<TokenConfigRecord*>(bytes)), CKR_OK);
    // The record must come back with 3, 5 (the low byte of 0x105), 30 and 4 (from 0x10004) in the
    // bytes shown, while the first two bytes and the 0x5A come out as they went in.
    const uint8_t expected[8] = {1, 8, 3, 5, 30, 0x5A, 4, 0};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), std::vector<uint8_t>(expected, expected + 8));
    CK_TOKEN_INFO info = TokenInfo();
    EXPECT_EQ(info.ulMinPinLen, 6u);
    EXPECT_EQ(info.ulMaxPinLen, 20u);
    ASSERT_EQ(C_Logout(session), CKR_OK);

    // The user limit of 3 takes effect: the third wrong PIN locks the user out.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(Login(session, CKU_USER, "99999999"), CKR_OK);
    EXPECT_TRUE(TokenInfo().flags & CKF_USER_PIN_LOCKED);
    EXPECT_EQ(Login(session, CKU_USER, kUserPin), CKR_PIN_LOCKED);
}

TEST_P(TokenOnEmulator, FactoryResetNeedsTheButton)
{
    CK_SESSION_HANDLE session = ReadyToken();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    CreateData(session, "kept", "until the reset", true);

    device->control("button released");
    // While the button is released the reset is refused, and the token and its object are left as
    // they were.
    EXPECT_EQ(u32FactoryReset(0), CKR_ZERV_BUTTON_NOT_PRESSED);
    EXPECT_TRUE(TokenInfo().flags & CKF_TOKEN_INITIALIZED);
    EXPECT_EQ(DataObjects(session).size(), 1u);

    device->control("button pressed");
    ASSERT_EQ(u32FactoryReset(0), CKR_OK);
    EXPECT_FALSE(TokenInfo().flags & CKF_TOKEN_INITIALIZED);
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);  // the reset closed it
}

TEST_P(TokenOnEmulator, BackupRestoredOntoAWipedDevice)
{
    CK_SESSION_HANDLE session = ReadyToken();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    // Enough objects for the image to take several messages each way.
    std::vector<std::pair<std::string, std::string>> created;
    // 12 objects of 200 bytes, every other one private; the user is logged in, so DataObjects sees
    // all of them.
    for (int i = 0; i < 12; ++i) {
        std::string label = "object" + std::to_string(10 + i);
        std::string value(200, static_cast<char>('a' + i));
        CreateData(session, label, value, i % 2 == 0);
        created.emplace_back(label, value);
    }
    std::sort(created.begin(), created.end());
    ASSERT_EQ(DataObjects(session), created);
    std::vector<uint8_t> point = GenerateP256(session, "backed-up key");
    size_t objects = Find(session, nullptr, 0).size();
    // 14 is the 12 data objects plus the public and private halves of the key.
    EXPECT_EQ(objects, 14u);

    std::vector<uint8_t> image(512 * 1024);
    uint32_t len = static_cast<uint32_t>(image.size());
    ASSERT_EQ(u32BackupStorage(0, image.data(), &len), CKR_OK);
    // The values alone take 12 × 200 = 2400 bytes, so a shorter image cannot hold them all.
    ASSERT_GT(len, 2400u);
    image.resize(len);
    size_t backupRequests = 0;
    for (const std::string& request : device->tracedRequests())
        backupRequests += request.size() > 1 && request[0] == 0x08 && request[1] == zerv_FN_BACKUP_STORAGE;
    EXPECT_GE(backupRequests, 2u);

    // The wipe must clear the token; otherwise the checks after the restore would prove nothing.
    ASSERT_EQ(u32FactoryReset(0), CKR_OK);
    ASSERT_FALSE(TokenInfo().flags & CKF_TOKEN_INITIALIZED);

    ASSERT_EQ(u32RestoreStorage(0, image.data(), len), CKR_OK);
    CK_TOKEN_INFO info = TokenInfo();
    EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
    // The label is ReadyToken's default, restored from the image.
    EXPECT_EQ(Text(info.label, 32), Padded("emulated token", 32));
    CK_SESSION_HANDLE restored = Open();
    ASSERT_EQ(Login(restored, CKU_USER, kUserPin), CKR_OK);  // the PINs came back too
    EXPECT_EQ(DataObjects(restored), created);
    EXPECT_EQ(Find(restored, nullptr, 0).size(), objects);

    // The key pair is back whole: its private half signs for the public point read before.
    uint8_t hash[32];
    for (size_t i = 0; i < sizeof hash; ++i)
        hash[i] = static_cast<uint8_t>(i * 3);
    EcCurve p256(NID_X9_62_prime256v1);
    // `raw` is true because SignWith returns r || s rather than DER.
    EXPECT_TRUE(p256.Verifies(point, hash, sizeof hash, SignWith(restored, "backed-up key", hash, sizeof hash), true));
}

TEST_P(TokenOnEmulator, BackupAndRestoreHonourTheButtonOption)
{
    CK_SESSION_HANDLE session = ReadyToken();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Login(session, CKU_SO, kSoPin), CKR_OK);
    // With option 1 set, the first backup still succeeds while the button is in the emulator's
    // starting state; once it is released, both backup and restore are refused.
    ASSERT_EQ(u32SetBitOptions(0, 1), CKR_OK);
    std::vector<uint8_t> image(512 * 1024);
    uint32_t len = static_cast<uint32_t>(image.size());
    ASSERT_EQ(u32BackupStorage(0, image.data(), &len), CKR_OK);

    device->control("button released");
    uint32_t again = static_cast<uint32_t>(image.size());
    EXPECT_EQ(u32BackupStorage(0, image.data(), &again), CKR_ZERV_BUTTON_NOT_PRESSED);
    // A refused backup reports a length of 0 through `again`.
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(u32RestoreStorage(0, image.data(), len), CKR_ZERV_BUTTON_NOT_PRESSED);
}

TEST_P(TokenOnEmulator, EventLog)
{
    CK_SESSION_HANDLE session = ReadyToken();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Login(session, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(u32SetSessionTimeout(0, 15), CKR_OK);

    // A null buffer with a length of 0 is a size query: the call returns false but sets `len` to
    // the size of the log.
    uint32_t len = 0;
    EXPECT_FALSE(bReadLogEntries(0, nullptr, &len));
    ASSERT_GT(len, 0u);
    std::vector<uint8_t> buffer(len);
    ASSERT_TRUE(bReadLogEntries(0, buffer.data(), &len));

    // The emulator's default UTF-8 text, one entry a line, each starting with
    // its 14-digit time; the provider passes the bytes on unchanged.
    std::string text(buffer.begin(), buffer.end());
    // The whole entry must match: 14 digits, a colon, then at least one character.
    std::regex line("^\\d{14}:.+$");
    size_t lines = 0;
    bool sawTimeout = false;
    // Splits on '\n'; a last entry without a newline is still taken, because npos takes the rest
    // of the text, and empty lines are skipped.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!entry.empty()) {
            EXPECT_TRUE(std::regex_match(entry, line)) << entry;
            // A "15" in any entry is taken as the log recording the 15-second session timeout set
            // above.
            sawTimeout |= entry.find("15") != std::string::npos;
            ++lines;
        }
        start = end == std::string::npos ? text.size() : end + 1;
    }
    EXPECT_GE(lines, 2u);
    EXPECT_TRUE(sawTimeout) << text;
}

TEST_P(TokenOnEmulator, BitcoinKey)
{
    CK_SESSION_HANDLE session = ReadyToken();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_HANDLE key = 0;
    // Before any import the token reports that it holds no such key.
    EXPECT_EQ(u32HasBitcoinKey(session, &key), CKR_ZERV_NO_BITCOIN_KEY);

    std::vector<uint8_t> secret(32);
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(u32ImportBitcoinKey(session, secret.data(), 32), CKR_OK);
    // A second import of the same secret is refused: the token holds one such key.
    EXPECT_EQ(u32ImportBitcoinKey(session, secret.data(), 32), CKR_ZERV_BITCOIN_KEY_EXISTS);
    ASSERT_EQ(u32HasBitcoinKey(session, &key), CKR_OK);
    EXPECT_NE(key, 0u);

    EcCurve curve(NID_secp256k1);
    std::vector<uint8_t> pub(65);
    uint32_t pubLen = static_cast<uint32_t>(pub.size());
    // A path of zero elements; the one-element array is only there to give a valid pointer.
    uint32_t none[1] = {0};
    ASSERT_EQ(u32GetBitcoinPub(session, none, 0, pub.data(), &pubLen), CKR_OK);
    pub.resize(pubLen);
    // The empty path must give the compressed public key of the secret itself, as computed with
    // OpenSSL.
    EXPECT_EQ(pub, curve.PublicOf(secret)) << "the empty path names the key itself";

    // A hardened path: the caller's array is not changed, and the signature
    // made along it verifies with the public key of that same path.
    uint32_t path[3] = {0x8000002C, 0x80000000, 7};
    std::vector<uint8_t> child(65);
    uint32_t childLen = static_cast<uint32_t>(child.size());
    ASSERT_EQ(u32GetBitcoinPub(session, path, 3, child.data(), &childLen), CKR_OK);
    child.resize(childLen);
    // The path array must come back unchanged after the call.
    EXPECT_EQ(path[0], 0x8000002Cu);
    EXPECT_EQ(path[2], 7u);
    // A key along the path must differ from the root key.
    EXPECT_NE(child, pub);

    uint8_t hash[32];
    for (size_t i = 0; i < sizeof hash; ++i)
        hash[i] = static_cast<uint8_t>(0xF0 ^ i);
    std::vector<uint8_t> sig(80);
    uint32_t sigLen = static_cast<uint32_t>(sig.size());
    ASSERT_EQ(u32SignBitcoinHash(session, hash, sizeof hash, path, 3, sig.data(), &sigLen), CKR_OK);
    sig.resize(sigLen);
    EXPECT_TRUE(curve.Verifies(child, hash, sizeof hash, sig));
    // The same signature must fail against the root key, so the check also tells which key signed.
    EXPECT_FALSE(curve.Verifies(pub, hash, sizeof hash, sig));

    // An answer that claims success without the key or the signature fails,
    // and the caller's length stays as it was.
    for (uint32_t function : {63u, 64u}) {
        SCOPED_TRACE(function);
        const std::string fault = "fault on " + std::to_string(function) + " 1 drop";
        // The emulator confirms the fault by echoing it after "ok".
        ASSERT_EQ(device->control(fault), "ok " + fault + " 1");
        std::vector<uint8_t> out(80);
        uint32_t outLen = static_cast<uint32_t>(out.size());
        CK_RV rv = function == 63u ? u32GetBitcoinPub(session, path, 3, out.data(), &outLen)
                                   : u32SignBitcoinHash(session, hash, sizeof hash, path, 3, out.data(), &outLen);
        EXPECT_EQ(rv, static_cast<CK_RV>(CKR_FUNCTION_FAILED));
        // On failure the caller's length is left at the buffer size it passed in.
        EXPECT_EQ(outLen, out.size());
        // "ok fault none" shows the fault was used up by this call's answer rather than still
        // pending.
        EXPECT_EQ(device->control("fault"), "ok fault none") << "the fault never hit its answer";
        // A refused answer may cost the link, and its sessions: a new one.
        session = Open();
        CK_RV login = Login(session, CKU_USER, kUserPin);
        EXPECT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << std::hex << login;
    }
}

// Two HID devices of different products: the mechanism table follows the product.
TEST(TokenOnHidEmulators, MechanismInfoFollowsTheProduct)
{
    EmulatorOptions zervOptions, tolvikOptions;
    zervOptions.serial = "00000000000A";
    tolvikOptions.serial = "00000000000B";
    // The two emulators differ in serial, and the second names another product; the slots are told
    // apart by description.
    tolvikOptions.product = "Tolvik";
    EmulatorProcess zerv(zervOptions), tolvik(tolvikOptions);
    UseHidEmulators({&zerv, &tolvik});
    PrepareWorkDir("{}");
    CContext::DropUninitialized();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // Room for 4 slots; exactly 2 must be reported, one per emulator.
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 2u);

    int seen = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SLOT_INFO slot;
        ASSERT_EQ(C_GetSlotInfo(slots[i], &slot), CKR_OK);
        std::string description = Text(slot.slotDescription, 64);
        bool isTolvik = description == Padded("Tolvik USB", 64);
        EXPECT_TRUE(isTolvik || description == Padded("Zerv USB", 64)) << description;
        // Bit 1 marks the Tolvik slot and bit 2 the Zerv slot, so a total of 3 means each product
        // was seen once.
        seen |= isTolvik ? 1 : 2;

        CK_MECHANISM_INFO info;
        ASSERT_EQ(C_GetMechanismInfo(slots[i], CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_OK);
        // Only key generation follows the product: 2048 bits on Tolvik against 4096 on Zerv.
        EXPECT_EQ(info.ulMaxKeySize, isTolvik ? 2048u : 4096u);
        ASSERT_EQ(C_GetMechanismInfo(slots[i], CKM_RSA_PKCS, &info), CKR_OK);
        EXPECT_EQ(info.ulMaxKeySize, 4096u);  // only generation is limited
    }
    EXPECT_EQ(seen, 3);
    // This test has no fixture, so it finalises the provider itself.
    C_Finalize(nullptr);
}

}  // namespace
