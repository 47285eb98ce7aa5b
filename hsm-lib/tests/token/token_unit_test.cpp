// Slot, token, session and vendor functions over scripted devices: what each
// function puts into its requests, how it loops, and what it copies back.

#include "context.h"
#include "scripted_transport.h"
#include "vendor_exports.h"
#include "work_dir.h"

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

using zerv_test::Answer;
using zerv_test::ScriptedTransport;

namespace {

// Turns a fixed-width, unterminated CK_UTF8CHAR field into a std::string of exactly `size` bytes,
// so padding blanks and any bytes the caller left behind show up in comparisons.
std::string Text(const CK_UTF8CHAR* bytes, size_t size)
{
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// A TokenInfo with every required field, so that the provider can decode it.
void FillTokenInfo(zerv::TokenInfo* info, const std::string& label)
{
    info->set_label(label);
    info->set_manufacturer("Ostrane");
    info->set_model("Zerv");
    info->set_serial("0123456789");
    info->set_flags(CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED);
    info->set_max_sessions(16);
    info->set_sessions(1);
    // 0xFFFFFFFF is the value the token info test expects to come back as
    // CK_UNAVAILABLE_INFORMATION in ulMaxRwSessionCount.
    info->set_max_rw_sessions(0xFFFFFFFFu);
    info->set_rw_sessions(0);
    info->set_max_pin(32);
    info->set_min_pin(4);
    info->set_total_public_mem(100000);
    info->set_free_public_mem(90000);
    info->set_total_private_mem(50000);
    info->set_free_private_mem(40000);
    // 0x103 has a non-zero byte above the low one, so the test can see that only the low byte, 3,
    // reaches hardwareVersion.major.
    info->set_hw_major(0x103);
    info->set_hw_minor(2);
    info->set_fw_major(4);
    info->set_fw_minor(5);
    // Exactly 16 characters, the width of utcTime, so this is the one text that needs no padding.
    info->set_utc("2024010112000000");
}

// Fixture giving every test an initialised provider over two scripted devices, slots 0 and 1, with
// empty request logs; each test scripts answers through a slot's responder and then reads back the
// requests the provider sent.
class TokenFunctions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before C_Initialize so that the provider finds the two scripted transports when it
        // sets up its slots.
        zerv_test::UseScriptedSlots(2);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(zerv_test::ScriptedTransports().size(), 2u);
        // C_Initialize already talks to each device (it sets the clock, as
        // InitializeSetsTheClockOfEveryDevice shows), so the logs are emptied and tests count only
        // their own requests.
        for (ScriptedTransport* t : zerv_test::ScriptedTransports())
            t->requests.clear();
    }
    void TearDown() override
    {
        // A test's responder may capture the test's locals: C_Finalize must not reach it.
        zerv_test::ForgetResponders();
        // Runs after the responders are dropped; the next test's SetUp then initialises afresh.
        C_Finalize(nullptr);
    }

    // Index i follows the order of ScriptedTransports(), which the tests treat as the slot ID.
    ScriptedTransport& Slot(int i) { return *zerv_test::ScriptedTransports()[i]; }

    // Opens a session on `slot` that the scripted device numbers `handle`.
    CK_SESSION_HANDLE Open(int slot, uint32_t handle)
    {
        // Every request on the slot, the open included, is answered with `handle`, which the
        // provider then hands out unchanged as the session handle.
        Slot(slot).responder = [handle](const zerv::Request&) {
            return Answer([handle](zerv::Response& r) { r.set_handle(handle); });
        };
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        // Responder and log are reset, so the calling test sees no trace of the open and has to
        // script the slot again if it needs answers.
        Slot(slot).responder = nullptr;
        Slot(slot).requests.clear();
        return session;
    }

    // Counts provider.log lines at `level` that also contain `text`; the level is matched with a
    // blank on each side so the level word inside a message does not count.
    size_t LinesWith(const std::string& level, const std::string& text)
    {
        auto lines = m_dir.lines("provider.log");
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(" " + level + " ") != std::string::npos && line.find(text) != std::string::npos;
        });
    }

    // A member, so it is built before SetUp runs and its log already records C_Initialize; the
    // trace config is what makes TRACE lines appear for LinesWith.
    zerv_test::WorkDir m_dir{zerv_test::TraceLogConfig()};
};

// --- Slots and mechanisms: answered without the device ---

TEST_F(TokenFunctions, SlotListBufferRules)
{
    // room is the count passed in; every case expects count to come back as 2, the number of
    // slots, whatever the result.
    struct Case {
        bool withList;
        CK_ULONG room;
        CK_BBOOL tokenPresent;
        CK_RV rv;
    } cases[] = {
        {false, 0, CK_FALSE, CKR_OK},
        {true, 0, CK_FALSE, CKR_BUFFER_TOO_SMALL},
        {true, 1, CK_TRUE, CKR_BUFFER_TOO_SMALL},
        {true, 2, CK_TRUE, CKR_OK},
        {true, 5, CK_FALSE, CKR_OK},
    };
    for (const Case& c : cases) {
        // 99 marks entries the provider must not write; list[2] still holding 99 shows that only
        // count entries were filled.
        CK_SLOT_ID list[5] = {99, 99, 99, 99, 99};
        CK_ULONG count = c.room;
        // With no list the call only reports the count, so room 0 succeeds; with a list of room 1
        // against two slots it fails with CKR_BUFFER_TOO_SMALL while still setting count to 2.
        EXPECT_EQ(C_GetSlotList(c.tokenPresent, c.withList ? list : nullptr, &count), c.rv) << c.room;
        EXPECT_EQ(count, 2u);
        if (c.rv == CKR_OK && c.withList) {
            EXPECT_EQ(list[0], 0u);
            EXPECT_EQ(list[1], 1u);
            EXPECT_EQ(list[2], 99u);
        }
    }
    // A null count pointer is refused outright.
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // Slot lists are answered by the provider itself, so no request reaches the device.
    EXPECT_TRUE(Slot(0).requests.empty());
}

TEST_F(TokenFunctions, MechanismListBufferRules)
{
    CK_MECHANISM_TYPE list[60];
    CK_ULONG count = 0;
    // A null list asks for the size only: 57 mechanisms.
    EXPECT_EQ(C_GetMechanismList(0, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 57u);

    // 0xDEAD fills the array so any entry the provider writes, or leaves alone, is visible.
    std::fill(std::begin(list), std::end(list), 0xDEAD);
    count = 56;
    // One short of 57: the call fails, reports the needed count and writes no entry, so list[0]
    // keeps 0xDEAD.
    EXPECT_EQ(C_GetMechanismList(0, list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 57u);
    EXPECT_EQ(list[0], 0xDEADu);

    count = 57;
    // The list is read from slot 1 and the info below from slot 0, so both slots must give the
    // same mechanisms.
    ASSERT_EQ(C_GetMechanismList(1, list, &count), CKR_OK);
    EXPECT_EQ(list[0], CKM_SHA_1);
    EXPECT_EQ(list[10], CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(list[56], CKM_ECDH1_DERIVE);
    // Entry 57 lies past the list and must keep its sentinel.
    EXPECT_EQ(list[57], 0xDEADu);
    std::vector<CK_MECHANISM_TYPE> sorted(list, list + 57);
    std::sort(sorted.begin(), sorted.end());
    // After sorting, two equal neighbours would mean a mechanism listed twice.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a mechanism is listed twice";

    // Every listed mechanism has its information.
    for (CK_ULONG i = 0; i < 57; ++i) {
        CK_MECHANISM_INFO info{};
        // A non-zero flags value shows each listed mechanism has a real table entry rather than a
        // zeroed default.
        EXPECT_EQ(C_GetMechanismInfo(0, list[i], &info), CKR_OK) << std::hex << list[i];
        EXPECT_NE(info.flags, 0u) << std::hex << list[i];
    }

    EXPECT_EQ(C_GetMechanismList(0, list, nullptr), CKR_ARGUMENTS_BAD);
    // Only slots 0 and 1 exist, so 2 is out of range.
    EXPECT_EQ(C_GetMechanismList(2, list, &count), CKR_SLOT_ID_INVALID);
    EXPECT_TRUE(Slot(0).requests.empty());
}

TEST_F(TokenFunctions, MechanismInfoTable)
{
    // min and max are the expected key sizes and flags the expected CK_MECHANISM_INFO flags, all
    // compared as exact values.
    struct Case {
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    } cases[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 4096, 0x10001},  // not a HID "Tolvik" device
        {CKM_RSA_PKCS, 1024, 4096, 0x62B01},
        {CKM_SHA256_RSA_PKCS_PSS, 1024, 4096, 0x2801},
        {CKM_RSA_PKCS_OAEP, 1024, 4096, 0x60301},
        {CKM_DSA_SHA512, 1024, 2048, 0x2801},
        {CKM_DES2_KEY_GEN, 0, 0, 0x8001},
        {CKM_MD5, 0, 0, 0x401},
        {CKM_SHA224_HMAC, 28, 512, 0x2801},
        {CKM_EC_KEY_PAIR_GEN, 192, 521, 0x1910001},
        {CKM_ECDSA, 192, 521, 0x1902801},
        {CKM_AES_CTR, 16, 32, 0x301},
        {CKM_AES_CMAC, 16, 32, 0x2801},
        {CKM_DES_CBC_ENCRYPT_DATA, 0, 0, 0x80001},
        {CKM_DSA_PARAMETER_GEN, 1024, 2048, 0x8000},
        {CKM_AES_KEY_WRAP, 16, 0x80000000, 0x60001},
    };
    // ASSERT stops at the first type the provider refuses, since its key sizes and flags would
    // then mean nothing.
    for (const Case& c : cases) {
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(C_GetMechanismInfo(0, c.type, &info), CKR_OK) << std::hex << c.type;
        EXPECT_EQ(info.ulMinKeySize, c.min) << std::hex << c.type;
        EXPECT_EQ(info.ulMaxKeySize, c.max) << std::hex << c.type;
        EXPECT_EQ(info.flags, c.flags) << std::hex << c.type;
    }

    CK_MECHANISM_INFO info{};
    // CKM_AES_GCM is not in the table; the refusal writes one WARN line naming the requested type
    // as eight hex digits.
    EXPECT_EQ(C_GetMechanismInfo(0, CKM_AES_GCM, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(LinesWith("WARN", "Mechanism not supported: 0x00001087"), 1u);
    // Slot 7 is refused as an invalid slot, and a null info pointer as a bad argument.
    EXPECT_EQ(C_GetMechanismInfo(7, CKM_SHA256, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetMechanismInfo(0, CKM_SHA256, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(TokenFunctions, SlotInfoOfANetworkDevice)
{
    CK_SLOT_INFO info;
    // Filling with 'x' makes any field the provider leaves unwritten show up as 'x' bytes.
    memset(&info, 'x', sizeof info);
    ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT);
    // Fixed-width texts are blank-padded to their full width: 4 characters plus 60 blanks make the
    // 64-byte description.
    EXPECT_EQ(Text(info.slotDescription, 64), "Zerv" + std::string(60, ' '));
    EXPECT_EQ(Text(info.manufacturerID, 32), "USB" + std::string(29, ' '));
    EXPECT_EQ(info.hardwareVersion.major, 2);
    EXPECT_EQ(info.hardwareVersion.minor, 0);
    EXPECT_EQ(info.firmwareVersion.major, 0);
    // Slot information is built without any request to the device.
    EXPECT_TRUE(Slot(1).requests.empty());
    EXPECT_EQ(C_GetSlotInfo(2, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(TokenFunctions, DeviceThatDoesNotOpenHasNoToken)
{
    // The device is closed and made to throw on its next open, so the provider has to try opening
    // it again and fail.
    Slot(0).close();
    Slot(0).throwOnOpen = true;
    CK_SLOT_INFO slotInfo;
    memset(&slotInfo, 'x', sizeof slotInfo);
    // The call still succeeds; only CKF_TOKEN_PRESENT is missing, which leaves flags at 0.
    EXPECT_EQ(C_GetSlotInfo(0, &slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags, 0u);
    // Texts and versions are filled all the same.
    EXPECT_EQ(Text(slotInfo.slotDescription, 64), "Zerv" + std::string(60, ' '));
    EXPECT_EQ(Text(slotInfo.manufacturerID, 32), "USB" + std::string(29, ' '));
    EXPECT_EQ(slotInfo.hardwareVersion.major, 2);
    EXPECT_EQ(slotInfo.firmwareVersion.minor, 0);

    CK_TOKEN_INFO tokenInfo;
    // Calls that need the token report its absence or refuse, and none of them gets as far as
    // sending a request.
    EXPECT_EQ(C_GetTokenInfo(0, &tokenInfo), CKR_TOKEN_NOT_PRESENT);
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    EXPECT_EQ(C_InitToken(0, (CK_UTF8CHAR_PTR) "1234", 4, label), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(Slot(0).requests.empty());
    // Each failed open is logged at ERROR with the transport's message; the test expects three
    // such lines at this point.
    EXPECT_EQ(LinesWith("ERROR", "scripted open failure"), 3u);
    // Asked for slots with a token, the list leaves it out.
    CK_ULONG count = 0;
    // With tokenPresent set, slot 0 is left out: 1 of the 2 slots is counted.
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_SLOT_ID present[8];
    count = 8;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, present, &count), CKR_OK);
    // Only slot 1 has a token, so it is the first and only entry.
    EXPECT_EQ(present[0], 1u);
}

// --- Token information ---

TEST_F(TokenFunctions, TokenInfoCopiesEveryFieldAndPadsShortTexts)
{
    // Every request on slot 0 gets a complete TokenInfo with an 11-character label.
    Slot(0).responder = [](const zerv::Request&) {
        return Answer([](zerv::Response& r) { FillTokenInfo(r.mutable_token_info(), "short label"); });
    };
    CK_TOKEN_INFO info;
    memset(&info, 'x', sizeof info);
    ASSERT_EQ(C_GetTokenInfo(0, &info), CKR_OK);
    // One GET_TOKEN_INFO request per call: nothing from SetUp is reused.
    ASSERT_EQ(Slot(0).requestsFor(zerv_FN_GET_TOKEN_INFO).size(), 1u);

    // Texts the device sent short are blank-padded, never left with the caller's bytes.
    EXPECT_EQ(Text(info.label, 32), "short label" + std::string(21, ' '));
    EXPECT_EQ(Text(info.manufacturerID, 32), "Ostrane" + std::string(25, ' '));
    EXPECT_EQ(Text(info.model, 16), "Zerv" + std::string(12, ' '));
    // The 10-character serial is padded with 6 blanks to fill 16 bytes.
    EXPECT_EQ(Text(info.serialNumber, 16), "0123456789      ");
    EXPECT_EQ(Text(info.utcTime, 16), "2024010112000000");
    EXPECT_EQ(info.flags, CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED);
    EXPECT_EQ(info.ulMaxSessionCount, 16u);
    EXPECT_EQ(info.ulSessionCount, 1u);
    // 0xFFFFFFFF from the device is reported as CK_UNAVAILABLE_INFORMATION.
    EXPECT_EQ(info.ulMaxRwSessionCount, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(info.ulRwSessionCount, 0u);
    EXPECT_EQ(info.ulMaxPinLen, 32u);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulTotalPublicMemory, 100000u);
    EXPECT_EQ(info.ulFreePublicMemory, 90000u);
    EXPECT_EQ(info.ulTotalPrivateMemory, 50000u);
    EXPECT_EQ(info.ulFreePrivateMemory, 40000u);
    EXPECT_EQ(info.hardwareVersion.major, 3);  // the low byte
    EXPECT_EQ(info.hardwareVersion.minor, 2);
    EXPECT_EQ(info.firmwareVersion.major, 4);
    EXPECT_EQ(info.firmwareVersion.minor, 5);
}

TEST_F(TokenFunctions, TokenInfoWithALabelTooLongFails)
{
    Slot(0).responder = [](const zerv::Request&) {
        // 33 characters, one more than the 32-byte label field can hold.
        return Answer([](zerv::Response& r) { FillTokenInfo(r.mutable_token_info(), std::string(33, 'L')); });
    };
    CK_TOKEN_INFO info;
    memset(&info, 'x', sizeof info);
    // The whole call fails rather than cutting the label short.
    EXPECT_EQ(C_GetTokenInfo(0, &info), CKR_FUNCTION_FAILED);
    EXPECT_EQ(info.label[0], 'x');
    // The label keeps the caller's 'x' bytes, while flags are expected to read 0.
    EXPECT_EQ(info.flags, 0u);
}

TEST_F(TokenFunctions, TokenInfoPassesTheDeviceResult)
{
    Slot(1).responder = [](const zerv::Request&) {
        // The device puts its own error in rv and sends no token info.
        return Answer([](zerv::Response& r) { r.set_rv(CKR_DEVICE_ERROR); });
    };
    CK_TOKEN_INFO info;
    memset(&info, 'x', sizeof info);
    // The device result is returned unchanged and nothing is copied into info.
    EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_DEVICE_ERROR);
    EXPECT_EQ(info.label[0], 'x');
    EXPECT_EQ(C_GetTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetTokenInfo(9, &info), CKR_SLOT_ID_INVALID);
}

// --- Token initialisation and PINs: request fields ---

TEST_F(TokenFunctions, InitTokenSendsPinAndThe32LabelBytes)
{
    // The label field is 32 bytes wide, so data2 must hold exactly those; the trailing 'X' would
    // show in data2 if more were read.
    CK_UTF8CHAR label[34] = "My token                        X";  // the 33rd byte is never sent
    // No responder is set on slot 1, and the test expects the call to succeed.
    ASSERT_EQ(C_InitToken(1, (CK_UTF8CHAR_PTR) "so-secret", 9, label), CKR_OK);
    auto sent = Slot(1).requestsFor(zerv_FN_INIT_TOKEN);
    ASSERT_EQ(sent.size(), 1u);
    // The PIN travels in data and the label in data2; a slot-level call carries no session field.
    EXPECT_EQ(sent[0].data(), "so-secret");
    EXPECT_EQ(sent[0].data2(), std::string(reinterpret_cast<char*>(label), 32));
    EXPECT_FALSE(sent[0].has_session());

    struct Case {
        CK_SLOT_ID slot;
        const char* pin;
        CK_ULONG pinLen;
        CK_UTF8CHAR* label;
        CK_RV rv;
    } refused[] = {
        {5, "1234", 4, label, CKR_SLOT_ID_INVALID},
        {0, nullptr, 4, label, CKR_ARGUMENTS_BAD},
        {0, "1234", 0, label, CKR_ARGUMENTS_BAD},
        {0, "1234", 4, nullptr, CKR_ARGUMENTS_BAD},
    };
    // Each case fails before any request: slot 5 on the slot number, the others on a null PIN, a
    // zero PIN length or a null label.
    for (const Case& c : refused)
        EXPECT_EQ(C_InitToken(c.slot, (CK_UTF8CHAR_PTR)c.pin, c.pinLen, c.label), c.rv);
    // Three cases named slot 0, and none of them reached its device.
    EXPECT_TRUE(Slot(0).requests.empty());
}

TEST_F(TokenFunctions, PinFunctionsSendTheirFieldsToTheSessionsDevice)
{
    // Device handle 0x77 on slot 1; every PIN request below must carry it and go to slot 1 only.
    CK_SESSION_HANDLE session = Open(1, 0x77);
    ASSERT_EQ(C_Login(session, CKU_SO, (CK_UTF8CHAR_PTR) "so-pin", 6), CKR_OK);
    ASSERT_EQ(C_InitPIN(session, (CK_UTF8CHAR_PTR) "user-pin", 8), CKR_OK);
    // A null PIN with length 0 is accepted and sent as empty data.
    ASSERT_EQ(C_InitPIN(session, nullptr, 0), CKR_OK);
    ASSERT_EQ(C_SetPIN(session, (CK_UTF8CHAR_PTR) "old", 3, (CK_UTF8CHAR_PTR) "newer", 5), CKR_OK);
    ASSERT_EQ(C_Logout(session), CKR_OK);

    const auto& sent = Slot(1).requests;
    // One request per call: login, two InitPIN calls, SetPIN and logout.
    ASSERT_EQ(sent.size(), 5u);
    for (const auto& r : sent)
        EXPECT_EQ(r.session(), 0x77u);
    EXPECT_EQ(sent[0].function(), zerv_FN_LOGIN);
    EXPECT_EQ(sent[0].data(), "so-pin");
    EXPECT_EQ(sent[0].user_type(), CKU_SO);
    // has_user_type shows the field is present, so CKU_SO, whose value is 0, is not mistaken for a
    // missing field.
    EXPECT_TRUE(sent[0].has_user_type());
    EXPECT_EQ(sent[1].function(), zerv_FN_INIT_PIN);
    EXPECT_EQ(sent[1].data(), "user-pin");
    EXPECT_TRUE(sent[2].has_data());  // an empty PIN is still sent
    EXPECT_EQ(sent[2].data(), "");
    EXPECT_EQ(sent[3].function(), zerv_FN_SET_PIN);
    EXPECT_EQ(sent[3].data(), "old");
    EXPECT_EQ(sent[3].data2(), "newer");
    EXPECT_EQ(sent[4].function(), zerv_FN_LOGOUT);
    EXPECT_TRUE(Slot(0).requests.empty());

    // Argument errors come before any traffic.
    EXPECT_EQ(C_Login(session, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
    // A null PIN with a non-zero length is refused, unlike the null-and-zero case that was sent
    // above.
    EXPECT_EQ(C_InitPIN(session, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SetPIN(session, nullptr, 0, (CK_UTF8CHAR_PTR) "x", 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SetPIN(session, (CK_UTF8CHAR_PTR) "x", 1, nullptr, 0), CKR_ARGUMENTS_BAD);
    // 0x78 was never opened, so the session map has no slot for it.
    EXPECT_EQ(C_Login(0x78, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4), CKR_SESSION_HANDLE_INVALID);
    // sent refers to the live request log, so an unchanged size proves that none of the refused
    // calls reached the device.
    EXPECT_EQ(sent.size(), 5u);
}

// --- The session map ---

TEST_F(TokenFunctions, OpenSessionMapsTheDeviceHandleToItsSlot)
{
    CK_SESSION_HANDLE session = 0;
    // Without CKF_SERIAL_SESSION the call fails with CKR_SESSION_PARALLEL_NOT_SUPPORTED, as PKCS
    // #11 requires.
    EXPECT_EQ(C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &session), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_SLOT_ID_INVALID);
    EXPECT_TRUE(Slot(0).requests.empty());

    CK_SESSION_HANDLE first = Open(1, 5);
    // The provider hands out the device's handle unchanged.
    EXPECT_EQ(first, 5u);
    Slot(0).responder = [](const zerv::Request&) { return Answer([](zerv::Response& r) { r.set_handle(9); }); };
    CK_SESSION_HANDLE second = 0;
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &second), CKR_OK);
    EXPECT_EQ(second, 9u);
    ASSERT_EQ(Slot(0).requests.size(), 1u);
    // The open request carries the session flags in its user_type field and has no session field.
    EXPECT_EQ(Slot(0).requests[0].user_type(), CKF_SERIAL_SESSION);
    EXPECT_FALSE(Slot(0).requests[0].has_session());

    CK_SESSION_INFO info{};
    // Both slots answer alike, so the slotID read back can only come from the provider's map from
    // handle to slot.
    for (int slot : {0, 1})
        Slot(slot).responder = [](const zerv::Request&) {
            return Answer([](zerv::Response& r) {
                auto* info = r.mutable_session_info();
                info->set_state(CKS_RO_PUBLIC_SESSION);
                info->set_flags(CKF_SERIAL_SESSION);
                info->set_device_err(0);
            });
        };
    ASSERT_EQ(C_GetSessionInfo(first, &info), CKR_OK);
    // Handle 5 was opened on slot 1 and handle 9 on slot 0.
    EXPECT_EQ(info.slotID, 1u);
    ASSERT_EQ(C_GetSessionInfo(second, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 0u);

    // A device that answers without a handle opens nothing.
    Slot(0).responder = [](const zerv::Request&) {
        return Answer([](zerv::Response& r) { r.set_rv(CKR_SESSION_COUNT); });
    };
    CK_SESSION_HANDLE none = 1234;
    // The device's rv is passed on, and the caller's variable keeps 1234 because no handle came
    // back.
    EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &none), CKR_SESSION_COUNT);
    EXPECT_EQ(none, 1234u);
}

TEST_F(TokenFunctions, SessionInfoFromTheDevice)
{
    CK_SESSION_HANDLE session = Open(1, 3);
    CK_SESSION_INFO info;
    // Handle 0 was never opened and a null info pointer is refused, both before any request is
    // sent.
    EXPECT_EQ(C_GetSessionInfo(0, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetSessionInfo(session, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(Slot(1).requests.empty());

    Slot(1).responder = [](const zerv::Request&) {
        return Answer([](zerv::Response& r) {
            r.mutable_session_info()->set_state(CKS_RW_USER_FUNCTIONS);
            r.mutable_session_info()->set_flags(CKF_SERIAL_SESSION | CKF_RW_SESSION);
            r.mutable_session_info()->set_device_err(0x42);
        });
    };
    memset(&info, 0, sizeof info);
    ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    // The request carries the device handle 3.
    EXPECT_EQ(Slot(1).requests.at(0).session(), 3u);
    EXPECT_EQ(info.slotID, 1u);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // device_err is copied into ulDeviceError.
    EXPECT_EQ(info.ulDeviceError, 0x42u);

    // Success without SessionInfo is no answer to this call.
    Slot(1).responder = nullptr;
    // With the responder cleared, the answer is a bare success, which the test expects to fail the
    // call.
    EXPECT_EQ(C_GetSessionInfo(session, &info), CKR_FUNCTION_FAILED);
}

TEST_F(TokenFunctions, CloseSessionForgetsTheHandleEvenWhenRefused)
{
    CK_SESSION_HANDLE session = Open(0, 11);
    Slot(0).responder = [](const zerv::Request&) {
        return Answer([](zerv::Response& r) { r.set_rv(CKR_DEVICE_ERROR); });
    };
    // The device refuses and its error is returned, yet the handle is still dropped from the map.
    EXPECT_EQ(C_CloseSession(session), CKR_DEVICE_ERROR);
    ASSERT_EQ(Slot(0).requests.size(), 1u);
    EXPECT_EQ(Slot(0).requests[0].session(), 11u);
    // The handle is now unknown, so this call never reaches the device.
    EXPECT_EQ(C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Slot(0).requests.size(), 1u);

    // A device that cannot be reached: the handle goes as well.
    CK_SESSION_HANDLE other = Open(1, 12);
    // Writing to slot 1 throws, so the close request cannot be delivered.
    Slot(1).throwOnWrite = true;
    EXPECT_EQ(C_CloseSession(other), CKR_FUNCTION_FAILED);
    // Writes work again, so the invalid handle below comes from the map and not from the
    // transport.
    Slot(1).throwOnWrite = false;
    EXPECT_EQ(C_Logout(other), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(TokenFunctions, CloseAllSessionsClosesOnlyThisProcessesSessionsOfTheSlot)
{
    // Another application's sessions on the same device must survive, so the
    // provider closes its own, by handle, instead of asking the device to close all.
    CK_SESSION_HANDLE first = Open(1, 21);
    CK_SESSION_HANDLE second = Open(1, 22);
    // A session on slot 0, which closing slot 1's sessions must leave alone.
    CK_SESSION_HANDLE elsewhere = Open(0, 23);
    // The answer depends on the session the request names, so each close request is answered for
    // its own handle.
    Slot(1).responder = [](const zerv::Request& q) {
        // A session already gone on the device does not fail the call.
        return Answer([&](zerv::Response& r) { r.set_rv(q.session() == 22 ? CKR_SESSION_HANDLE_INVALID : CKR_OK); });
    };
    size_t before0 = Slot(0).requests.size();
    ASSERT_EQ(C_CloseAllSessions(1), CKR_OK);
    // One CLOSE_SESSION per session of slot 1; their order is not relied on, hence the set.
    ASSERT_EQ(Slot(1).requests.size(), 2u);
    std::set<uint32_t> closed;
    for (const auto& request : Slot(1).requests) {
        EXPECT_EQ(request.function(), zerv_FN_CLOSE_SESSION);
        closed.insert(request.session());
    }
    EXPECT_EQ(closed, (std::set<uint32_t>{21, 22}));
    // Slot 0's session received no close request.
    EXPECT_EQ(Slot(0).requests.size(), before0);
    // Slot 2 does not exist.
    EXPECT_EQ(C_CloseAllSessions(2), CKR_SLOT_ID_INVALID);

    // Its handles are gone without another device call; the other slot's stays.
    EXPECT_EQ(C_Logout(first), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_Logout(second), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Slot(1).requests.size(), 2u);
    // The slot 0 session is still mapped to slot 0.
    EXPECT_EQ(CContext::GetInstance()->SessionSlot(elsewhere), 0);
}

// --- Vendor functions ---

TEST_F(TokenFunctions, InitializeSetsTheClockOfEveryDevice)
{
    // Ends the fixture's initialisation so that this test can time a fresh C_Initialize.
    C_Finalize(nullptr);
    time_t before = time(nullptr);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    time_t after = time(nullptr);
    // Each device gets one SET_DATE_TIME request whose handle holds the current time in seconds,
    // which must lie between the two time() readings.
    for (int slot = 0; slot < 2; ++slot) {
        auto sent = Slot(slot).requestsFor(zerv_FN_SET_DATE_TIME);
        ASSERT_EQ(sent.size(), 1u);
        // Cast to uint32_t because the handle field is 32 bits wide.
        EXPECT_GE(sent[0].handle(), static_cast<uint32_t>(before));
        EXPECT_LE(sent[0].handle(), static_cast<uint32_t>(after));
    }
    // bSetDateTime writes TRACE lines, at least one for each of the two devices.
    EXPECT_GE(LinesWith("TRACE", "bSetDateTime"), 2u);
}

TEST_F(TokenFunctions, SettingsRequestFields)
{
    ASSERT_EQ(u32SetMaxLoginFailCnt(0, CKU_USER, 300), CKR_OK);
    ASSERT_EQ(u32SetMaxLoginFailCnt(0, CKU_SO, 5), CKR_OK);
    // 0x1FF arrives as 0xFF, and password lengths 260 and 64 arrive as 4 (260 & 0xFF) and 64.
    ASSERT_EQ(u32SetSessionTimeout(0, 0x1FF), CKR_OK);
    ASSERT_EQ(u32SetPasswordLengths(0, 260, 64), CKR_OK);
    // 0x10005 arrives as options 5, and the config sent carries no user_max_fail.
    ASSERT_EQ(u32SetBitOptions(0, 0x10005), CKR_OK);
    ASSERT_EQ(u32FactoryReset(0), CKR_OK);

    const auto& sent = Slot(0).requests;
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0].function(), zerv_FN_SET_MAX_LOGIN_FAIL_CNT);
    EXPECT_EQ(sent[0].handle(), 44u);  // 300 & 0xFF
    // CKU_USER is 1 and CKU_SO is 0; the SO request still has its user_type field set.
    EXPECT_EQ(sent[0].user_type(), 1u);
    EXPECT_EQ(sent[1].handle(), 5u);
    EXPECT_TRUE(sent[1].has_user_type());
    EXPECT_EQ(sent[1].user_type(), 0u);
    EXPECT_EQ(sent[2].function(), zerv_FN_SET_SESSION_TIMEOUT);
    EXPECT_EQ(sent[2].handle(), 0xFFu);
    EXPECT_EQ(sent[3].function(), zerv_FN_SET_PASSWORD_LENGTHS);
    EXPECT_EQ(sent[3].handle(), 4u);
    EXPECT_EQ(sent[3].handle2(), 64u);
    EXPECT_EQ(sent[4].function(), zerv_FN_SET_BIT_OPTIONS);
    ASSERT_TRUE(sent[4].has_config());
    EXPECT_EQ(sent[4].config().options(), 5u);
    EXPECT_FALSE(sent[4].config().has_user_max_fail());
    EXPECT_EQ(sent[5].function(), zerv_FN_FACTORY_RESET);
    // Settings go to a device by slot, never through a session.
    for (const auto& r : sent)
        EXPECT_FALSE(r.has_session());

    // The button not pressed comes back as the device said it.
    Slot(1).responder = [](const zerv::Request&) {
        return Answer([](zerv::Response& r) { r.set_rv(CKR_ZERV_BUTTON_NOT_PRESSED); });
    };
    // The vendor code in the device's rv is returned as it stands.
    EXPECT_EQ(u32FactoryReset(1), CKR_ZERV_BUTTON_NOT_PRESSED);
    // An unknown slot fails in the exchange.
    EXPECT_EQ(u32FactoryReset(4), CKR_FUNCTION_FAILED);
}

TEST_F(TokenFunctions, TokenConfigRecord)
{
    // Each config value is wider than the record byte it ends up in.
    Slot(0).responder = [](const zerv::Request&) {
        return Answer([](zerv::Response& r) {
            r.mutable_config()->set_user_max_fail(0x10A);
            r.mutable_config()->set_session_timeout(30);
            r.mutable_config()->set_options(0x30006);
        });
    };
    uint8_t bytes[8];
    // 0xEE marks bytes the provider does not write.
    memset(bytes, 0xEE, sizeof bytes);
    // The first two bytes are the record header set by the caller, 1 and 8, which the provider
    // checks before it sends anything.
    bytes[0] = 1;
    bytes[1] = 8;
    auto* record = reinterpret_cast<TokenConfigRecord*>(bytes);
    ASSERT_EQ(u32GetTokenConfig(0, record), CKR_OK);
    // The header is kept, 0x10A is cut to its low byte 0x0A, 30 goes in as is, byte 5 keeps 0xEE,
    // and 0x30006 is written as 0x06 then 0x00.
    const uint8_t expected[8] = {1, 8, 0x0A, 0, 30, 0xEE, 0x06, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), std::vector<uint8_t>(expected, expected + 8));
    EXPECT_EQ(Slot(0).requestsFor(zerv_FN_GET_TOKEN_CONFIG).size(), 1u);

    bytes[0] = 2;
    // A header other than 1 and 8, or a null record, is refused before any request.
    EXPECT_EQ(u32GetTokenConfig(0, record), CKR_ARGUMENTS_BAD);
    bytes[0] = 1;
    bytes[1] = 7;
    EXPECT_EQ(u32GetTokenConfig(0, record), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(u32GetTokenConfig(0, nullptr), CKR_ARGUMENTS_BAD);
    // Only the first, valid call reached the device.
    EXPECT_EQ(Slot(0).requests.size(), 1u);
}

// The request that ends a failed backup on the device: the continuation 0,
// which no answer hands out.
void ExpectBackupEnded(const zerv::Request& last)
{
    EXPECT_EQ(last.function(), zerv_FN_BACKUP_STORAGE);
    // has_handle tells a sent 0 apart from a missing field; out_capacity 0 asks the device for no
    // data.
    EXPECT_TRUE(last.has_handle());
    EXPECT_EQ(last.handle(), 0u);
    EXPECT_EQ(last.out_capacity(), 0u);
}

// A chunk's answer without its bytes fails the backup, whether it says more
// follows or that the image is complete; the bytes before it are what the
// length says, and the device's transfer is ended as after any failed chunk.
TEST_F(TokenFunctions, BackupFailsAndEndsWhenAChunkComesWithoutData)
{
    // Both the more-follows code and plain success are tried for the chunk that arrives without
    // data.
    for (CK_RV last : {static_cast<CK_RV>(CKR_ZERV_MORE_DATA), static_cast<CK_RV>(CKR_OK)}) {
        SCOPED_TRACE(last);
        // Requests are cleared on each pass, so each pass counts its own three requests.
        Slot(0).requests.clear();
        // Declared inside the loop, so every pass numbers its answers from 1.
        int answer = 0;
        Slot(0).responder = [&answer, last](const zerv::Request&) {
            ++answer;
            return Answer([&answer, last](zerv::Response& r) {
                // Answer 1 carries 700 bytes and asks for more; answer 2 carries none; answer 3,
                // to the ending request, again gives only handle 5.
                r.set_rv(answer == 1 ? CKR_ZERV_MORE_DATA : last);
                if (answer == 1)
                    r.set_data(std::string(700, 'a'));
                r.set_handle(5);
            });
        };
        std::vector<uint8_t> buffer(4096, 0);
        uint32_t len = static_cast<uint32_t>(buffer.size());
        EXPECT_EQ(u32BackupStorage(0, buffer.data(), &len), CKR_FUNCTION_FAILED);
        // len reports the 700 bytes of the first chunk.
        EXPECT_EQ(len, 700u);
        ASSERT_EQ(Slot(0).requests.size(), 3u) << "two chunks, then the end of the backup";
        ExpectBackupEnded(Slot(0).requests[2]);
    }
}

TEST_F(TokenFunctions, BackupLoopsWithContinuations)
{
    // Counts requests; the responder captures it by reference so each request sees the next
    // number.
    int answer = 0;
    Slot(0).responder = [&answer](const zerv::Request&) {
        ++answer;
        return Answer([&answer](zerv::Response& r) {
            // Answers 1 and 2 send 1000 bytes of 'a', then of 'b', with continuations 11 and 22;
            // answer 3 sends 200 bytes of 'c' with the default rv, which ends the loop.
            if (answer < 3) {
                r.set_rv(CKR_ZERV_MORE_DATA);
                r.set_data(std::string(1000, static_cast<char>('a' + answer - 1)));
                r.set_handle(answer * 11);
            } else {
                r.set_data(std::string(200, 'c'));
            }
        });
    };
    std::vector<uint8_t> buffer(4096, 0);
    uint32_t len = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(u32BackupStorage(0, buffer.data(), &len), CKR_OK);
    // 1000 + 1000 + 200 bytes, copied one after another.
    EXPECT_EQ(len, 2200u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 2200),
              std::string(1000, 'a') + std::string(1000, 'b') + std::string(200, 'c'));

    const auto& sent = Slot(0).requests;
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& r : sent) {
        EXPECT_EQ(r.function(), zerv_FN_BACKUP_STORAGE);
        // Every request states the caller's full buffer size, not the room left.
        EXPECT_EQ(r.out_capacity(), 4096u);
    }
    // The first request has no continuation; each later one carries the handle from the answer
    // before it.
    EXPECT_FALSE(sent[0].has_handle());
    EXPECT_EQ(sent[1].handle(), 11u);
    EXPECT_EQ(sent[2].handle(), 22u);
}

TEST_F(TokenFunctions, BackupFailures)
{
    uint8_t buffer[1500];
    uint32_t len = 0;
    // A length of 0 is refused like a null buffer or a null length, before any request.
    EXPECT_EQ(u32BackupStorage(0, buffer, &len), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(u32BackupStorage(0, nullptr, &len), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(u32BackupStorage(0, buffer, nullptr), CKR_ARGUMENTS_BAD);
    len = sizeof buffer;
    // Slot 2 does not exist.
    EXPECT_EQ(u32BackupStorage(2, buffer, &len), CKR_SLOT_ID_INVALID);
    EXPECT_TRUE(Slot(0).requests.empty());

    // The second chunk does not fit in the space left: the bytes before it count.
    Slot(0).responder = [](const zerv::Request&) {
        return Answer([](zerv::Response& r) {
            r.set_rv(CKR_ZERV_MORE_DATA);
            r.set_data(std::string(1000, 'z'));
        });
    };
    // 1500 bytes hold the first chunk and leave 500 for a 1000-byte second one, so the call fails
    // with len at 1000.
    EXPECT_EQ(u32BackupStorage(0, buffer, &len), CKR_FUNCTION_FAILED);
    EXPECT_EQ(len, 1000u);
    ASSERT_EQ(Slot(0).requests.size(), 3u) << "two chunks, then the end of the backup";
    EXPECT_EQ(Slot(0).requests[1].handle(), 0u);  // no continuation given: 0
    // out_capacity stays 1500, the size of the whole buffer.
    EXPECT_EQ(Slot(0).requests[1].out_capacity(), sizeof buffer);
    ExpectBackupEnded(Slot(0).requests[2]);

    Slot(1).responder = [](const zerv::Request&) {
        return Answer([](zerv::Response& r) { r.set_rv(CKR_ZERV_BUTTON_NOT_PRESSED); });
    };
    len = sizeof buffer;
    // The device's rv is returned, and len reports that nothing was copied.
    EXPECT_EQ(u32BackupStorage(1, buffer, &len), CKR_ZERV_BUTTON_NOT_PRESSED);
    EXPECT_EQ(len, 0u);
}

TEST_F(TokenFunctions, RestoreSendsChunksWithOffsets)
{
    std::vector<uint8_t> image(4000);
    // i * 7 cut to a byte gives a pattern that exposes any chunk sent from the wrong place.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7);
    Slot(0).responder = [](const zerv::Request& request) {
        return Answer([&request](zerv::Response& r) {
            // handle2 is the end offset of the chunk just sent; the device asks for more until it
            // reaches 4000.
            if (request.handle2() < 4000)
                r.set_rv(CKR_ZERV_MORE_DATA);
        });
    };
    ASSERT_EQ(u32RestoreStorage(0, image.data(), 4000), CKR_OK);
    const auto& sent = Slot(0).requests;
    ASSERT_EQ(sent.size(), 3u);
    // Chunks of at most 1536 bytes: 1536 + 1536 + 928 = 4000.
    const uint32_t sizes[] = {1536, 1536, 928};
    const uint32_t ends[] = {1536, 3072, 4000};
    std::string joined;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].function(), zerv_FN_RESTORE_STORAGE);
        EXPECT_EQ(sent[i].data().size(), sizes[i]);
        EXPECT_EQ(sent[i].handle2(), ends[i]);
        // Every chunk repeats the image's total size in handle.
        EXPECT_EQ(sent[i].handle(), 4000u);
        joined += sent[i].data();
    }
    // Joining the chunks in order gives back the whole image.
    EXPECT_EQ(joined, std::string(image.begin(), image.end()));
}

TEST_F(TokenFunctions, RestoreEndsWhenTheDeviceStopsAsking)
{
    std::vector<uint8_t> image(4000, 1);
    // Accepted after the first chunk: the rest is never sent.
    ASSERT_EQ(u32RestoreStorage(0, image.data(), 4000), CKR_OK);
    // With no responder the first answer is a success, so the provider sends nothing more.
    EXPECT_EQ(Slot(0).requests.size(), 1u);

    // Still asking after the last chunk: 0x90 comes back.
    Slot(1).responder = [](const zerv::Request&) {
        return Answer([](zerv::Response& r) { r.set_rv(CKR_ZERV_MORE_DATA); });
    };
    // 2000 bytes make two chunks, 1536 and 464, and the device asks for more after both.
    EXPECT_EQ(u32RestoreStorage(1, image.data(), 2000), CKR_ZERV_MORE_DATA);
    ASSERT_EQ(Slot(1).requests.size(), 3u) << "two chunks, then the end of the restore";
    // The restore the device still holds open is ended: a total of 0.
    const zerv::Request& end = Slot(1).requests[2];
    EXPECT_EQ(end.function(), zerv_FN_RESTORE_STORAGE);
    // Both fields are present and both are 0, with no data.
    EXPECT_TRUE(end.has_handle() && end.has_handle2());
    EXPECT_EQ(end.handle(), 0u);
    EXPECT_EQ(end.handle2(), 0u);
    EXPECT_TRUE(end.data().empty());

    // A null image, a zero length and slot 3 are refused before any request; slot 0 still shows
    // only the 1 request of the first restore.
    EXPECT_EQ(u32RestoreStorage(0, nullptr, 10), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(u32RestoreStorage(0, image.data(), 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(u32RestoreStorage(3, image.data(), 10), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(Slot(0).requests.size(), 1u);
}

TEST_F(TokenFunctions, ReadLogEntriesSizeQueryThenRead)
{
    const std::string log =
        "2\0"
        "0\0"
        "2\0"
        "4\0";
    // A capacity below the log's size gets CKR_BUFFER_TOO_SMALL with the needed size in out_len;
    // any other request gets the log itself.
    Slot(0).responder = [&log](const zerv::Request& request) {
        return Answer([&](zerv::Response& r) {
            if (request.out_capacity() < log.size()) {
                r.set_rv(CKR_BUFFER_TOO_SMALL);
                r.set_out_len(static_cast<uint32_t>(log.size()));
            } else {
                r.set_data(log);
            }
        });
    };
    uint32_t len = 0;
    // A null buffer is a size query: false comes back, len gets the size, and the request states
    // capacity 0.
    EXPECT_FALSE(bReadLogEntries(0, nullptr, &len));
    EXPECT_EQ(len, log.size());
    ASSERT_EQ(Slot(0).requests.size(), 1u);
    // has_out_capacity shows the 0 was actually sent, not left out.
    EXPECT_TRUE(Slot(0).requests[0].has_out_capacity());
    EXPECT_EQ(Slot(0).requests[0].out_capacity(), 0u);

    std::vector<uint8_t> buffer(len);
    // A buffer of exactly that size is filled and the call returns true.
    EXPECT_TRUE(bReadLogEntries(0, buffer.data(), &len));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), log);

    uint32_t some = 4;
    // A null buffer with a non-zero length is refused without a request, so the count stays at 2.
    EXPECT_FALSE(bReadLogEntries(0, nullptr, &some));
    EXPECT_EQ(Slot(0).requests.size(), 2u);
}

TEST_F(TokenFunctions, BitcoinPathIsSentBigEndianAndTheCallersArrayIsKept)
{
    CK_SESSION_HANDLE session = Open(0, 4);
    Slot(0).responder = [](const zerv::Request&) {
        // Every answer is 33 bytes of 0x02.
        return Answer([](zerv::Response& r) { r.set_data(std::string(33, '\x02')); });
    };
    // Each path element goes out as four big-endian bytes: {1, 2} is sent as 00 00 00 01 00 00 00
    // 02.
    uint32_t path[2] = {1, 2};
    uint8_t pub[65];
    uint32_t pubLen = sizeof pub;
    ASSERT_EQ(u32GetBitcoinPub(session, path, 2, pub, &pubLen), CKR_OK);
    // pubLen is set to the 33 bytes received.
    EXPECT_EQ(pubLen, 33u);
    // The path array is read, not converted in place, so the caller's values stay as they were.
    EXPECT_EQ(path[0], 1u);
    EXPECT_EQ(path[1], 2u);

    const uint8_t hash[32] = {0xAB};
    uint8_t sig[80];
    uint32_t sigLen = sizeof sig;
    // An element with the top bit set, sent as 80 00 00 2C.
    uint32_t hardened[1] = {0x8000002C};
    ASSERT_EQ(u32SignBitcoinHash(session, hash, sizeof hash, hardened, 1, sig, &sigLen), CKR_OK);
    EXPECT_EQ(hardened[0], 0x8000002Cu);

    const auto& sent = Slot(0).requests;
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].function(), zerv_FN_GET_BITCOIN_PUB);
    EXPECT_EQ(sent[0].session(), 4u);
    EXPECT_EQ(sent[0].data(), std::string("\0\0\0\1\0\0\0\2", 8));
    // out_capacity is the caller's buffer size: 65 here and 80 for the signature.
    EXPECT_EQ(sent[0].out_capacity(), 65u);
    EXPECT_FALSE(sent[0].has_data2());
    EXPECT_EQ(sent[1].function(), zerv_FN_SIGN_BITCOIN_HASH);
    EXPECT_EQ(sent[1].data(), std::string("\x80\0\0\x2C", 4));
    // The hash travels in data2 next to the path in data.
    EXPECT_EQ(sent[1].data2(), std::string(reinterpret_cast<const char*>(hash), 32));
    EXPECT_EQ(sent[1].out_capacity(), 80u);

    // Refused before any traffic.
    pubLen = 0;
    // A zero output length, a null path, an empty or null hash and an unknown session are each
    // refused with no request, so sent stays at 2.
    EXPECT_EQ(u32GetBitcoinPub(session, path, 2, pub, &pubLen), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(u32GetBitcoinPub(session, nullptr, 0, pub, &sigLen), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(u32SignBitcoinHash(session, hash, 0, path, 2, sig, &sigLen), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(u32SignBitcoinHash(session, nullptr, 32, path, 2, sig, &sigLen), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(u32GetBitcoinPub(99, path, 2, pub, &sigLen), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(TokenFunctions, BitcoinKeyImportOnlyWhenNoneExists)
{
    CK_SESSION_HANDLE session = Open(0, 6);
    bool haveKey = true;
    Slot(0).responder = [&haveKey](const zerv::Request& request) {
        return Answer([&](zerv::Response& r) {
            // FIND_OBJECTS answers with one handle, 0x2A as four little-endian bytes, while
            // haveKey is set, and with no handles otherwise; other requests get the default
            // answer.
            if (request.function() == zerv_FN_FIND_OBJECTS && haveKey)
                r.set_data(std::string("\x2A\0\0\0", 4));
            else if (request.function() == zerv_FN_FIND_OBJECTS)
                r.set_data("");
        });
    };
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(u32HasBitcoinKey(session, &key), CKR_OK);
    // The one handle found is returned in key.
    EXPECT_EQ(key, 0x2Au);
    auto init = Slot(0).requestsFor(zerv_FN_FIND_OBJECTS_INIT);
    ASSERT_EQ(init.size(), 1u);
    // The search template holds 6 attributes, and the search is closed with one
    // FIND_OBJECTS_FINAL.
    EXPECT_EQ(init[0].object_template_size(), 6);
    EXPECT_EQ(Slot(0).requestsFor(zerv_FN_FIND_OBJECTS_FINAL).size(), 1u);

    const uint8_t secret[32] = {1, 2, 3};
    // A key already found makes the import fail without the secret being sent.
    EXPECT_EQ(u32ImportBitcoinKey(session, secret, sizeof secret), CKR_ZERV_BITCOIN_KEY_EXISTS);
    EXPECT_TRUE(Slot(0).requestsFor(zerv_FN_IMPORT_BITCOIN_KEY).empty());

    // The responder reads haveKey by reference, so this changes what the next search finds.
    haveKey = false;
    // An empty search result is reported as CKR_ZERV_NO_BITCOIN_KEY.
    EXPECT_EQ(u32HasBitcoinKey(session, &key), CKR_ZERV_NO_BITCOIN_KEY);
    ASSERT_EQ(u32ImportBitcoinKey(session, secret, sizeof secret), CKR_OK);
    auto imported = Slot(0).requestsFor(zerv_FN_IMPORT_BITCOIN_KEY);
    ASSERT_EQ(imported.size(), 1u);
    // The 32 secret bytes go in data, on the session's device handle.
    EXPECT_EQ(imported[0].data(), std::string(reinterpret_cast<const char*>(secret), 32));
    EXPECT_EQ(imported[0].session(), 6u);
    EXPECT_EQ(u32ImportBitcoinKey(session, nullptr, 32), CKR_ARGUMENTS_BAD);
}

// Not a fixture test: nothing calls C_Initialize, so every call below must refuse.
TEST(TokenFunctionsUninitialized, EveryFunctionRefusesBeforeInitialize)
{
    // A work dir with an empty config.
    zerv_test::WorkDir dir{"{}"};
    // One scripted slot exists, so no refusal can come from a missing device.
    zerv_test::UseScriptedSlots(1);
    CK_ULONG count = 0;
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    CK_MECHANISM_INFO mechInfo;
    CK_SESSION_HANDLE session;
    // 1 and 8 form a valid record header, so the missing initialisation is left as the reason for
    // u32GetTokenConfig to refuse.
    uint8_t buffer[8] = {1, 8};
    uint32_t len = sizeof buffer;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_GetSlotInfo(0, &slotInfo), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_GetTokenInfo(0, &tokenInfo), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_GetMechanismList(0, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_GetMechanismInfo(0, CKM_SHA256, &mechInfo), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_CloseAllSessions(0), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_Login(1, CKU_USER, (CK_UTF8CHAR_PTR) "1", 1), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(u32GetTokenConfig(0, reinterpret_cast<TokenConfigRecord*>(buffer)), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(u32BackupStorage(0, buffer, &len), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(u32SetBitOptions(0, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The bool form reports the refusal as false.
    EXPECT_FALSE(bReadLogEntries(0, buffer, &len));
}

// Every call writes its trace line before anything can refuse it, the calls
// that once skipped it included.
TEST(TokenFunctionsUninitialized, EveryCallWritesItsTraceLineFirst)
{
    // The trace config makes TRACE lines appear; there are no devices and no C_Initialize.
    zerv_test::WorkDir dir{zerv_test::TraceLogConfig()};
    // Handles 1, 2 and 3 were never opened; every call is still expected to answer with the
    // missing initialisation.
    CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG length = 0;
    uint8_t buffer[8] = {1, 8};
    uint32_t len = sizeof buffer;
    // Each entry pairs the name its trace line must end with and the call itself.
    const std::vector<std::pair<std::string, std::function<CK_RV()>>> calls = {
        {"C_SignInit", [&] { return C_SignInit(1, &mechanism, 2); }},
        {"C_VerifyInit", [&] { return C_VerifyInit(1, &mechanism, 2); }},
        {"C_GenerateKey", [&] { return C_GenerateKey(1, &mechanism, nullptr, 0, &handle); }},
        {"C_WrapKey", [&] { return C_WrapKey(1, &mechanism, 2, 3, nullptr, &length); }},
        {"C_UnwrapKey", [&] { return C_UnwrapKey(1, &mechanism, 2, buffer, 8, nullptr, 0, &handle); }},
        {"C_DigestUpdate", [&] { return C_DigestUpdate(1, buffer, 8); }},
        {"u32SetMaxLoginFailCnt", [&] { return u32SetMaxLoginFailCnt(0, CKU_USER, 3); }},
        {"u32SetSessionTimeout", [&] { return u32SetSessionTimeout(0, 5); }},
        {"u32SetPasswordLengths", [&] { return u32SetPasswordLengths(0, 4, 16); }},
        {"u32SetBitOptions", [&] { return u32SetBitOptions(0, 1); }},
        {"u32FactoryReset", [&] { return u32FactoryReset(0); }},
        {"u32BackupStorage", [&] { return u32BackupStorage(0, buffer, &len); }},
        {"u32RestoreStorage", [&] { return u32RestoreStorage(0, buffer, len); }},
    };
    // Every call returns CKR_CRYPTOKI_NOT_INITIALIZED.
    for (const auto& call : calls)
        EXPECT_EQ(call.second(), CKR_CRYPTOKI_NOT_INITIALIZED) << call.first;
    auto lines = dir.lines("provider.log");
    for (const auto& call : calls) {
        // A line counts only when it ends with " TRACE : " and the call's name, so a longer name
        // that starts the same way cannot match.
        std::string ending = " TRACE : " + call.first;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            // Checking the size first keeps compare inside the line.
            return line.size() >= ending.size() &&
                   line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
        })) << call.first;
    }
}

}  // namespace
