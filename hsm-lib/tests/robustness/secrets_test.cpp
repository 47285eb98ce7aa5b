// The whole PKCS#11 flow with the provider logging everything (level 10, to
// its file and to standard output): token initialisation, PIN setting and
// changing, login, import of a secret key and a Bitcoin key, backup and
// restore of the device storage. No PIN, key byte string or stretch of the
// backup image may show up in either output, raw or as hexadecimal text.

#include "signing_token_on_link.h"
#include "vendor_exports.h"

#include <fstream>
#include <iterator>

using namespace zerv_test;

namespace {

const std::string kSo = "So-Pin-7731";
const std::string kSoNew = "So-Pin-8842";
const std::string kUser = "User-Pin-5519";
const std::string kUserNew = "User-Pin-6620";

// Where `secret` (raw, or hexadecimal in either case) appears in `text`, or empty.
std::string Leak(const std::string& text, const std::string& secret)
{
    for (const std::string& form : {secret, zerv_test::ToHex(secret, false), zerv_test::ToHex(secret, true)})
        if (text.find(form) != std::string::npos)
            return form;
    return "";
}

TEST(Secrets, NeverReachTheLogOrStandardOutput)
{
    EmulatorOptions options;
    options.hid = false;
    options.tls = true;
    EmulatorProcess device(options);  // a new, uninitialised device
    std::string dir = PrepareWorkDir(R"({"logging": {"loglevel": 10, "logconsole": true, "logfile": "secrets.log"},
                                         "transport": )" +
                                     TlsTransportConfig(device) + "}");
    CContext::DropUninitialized();

    const std::string keyValue = "AES-key-bytes:0123456789abcdefXY";   // 32 bytes
    const std::string bitcoinKey = "btc-secret-9f8e7d6c5b4a39281706";  // 32 bytes
    std::string backup;

    ::testing::internal::CaptureStdout();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    ASSERT_EQ(C_InitToken(0, Utf8(kSo), kSo.size(), label), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(C_Login(session, CKU_SO, Utf8(kSo), kSo.size()), CKR_OK);
    EXPECT_EQ(C_InitPIN(session, Utf8(kUser), kUser.size()), CKR_OK);
    EXPECT_EQ(C_SetPIN(session, Utf8(kSo), kSo.size(), Utf8(kSoNew), kSoNew.size()), CKR_OK);
    EXPECT_EQ(C_Logout(session), CKR_OK);
    // A wrong PIN is refused without being written anywhere either.
    EXPECT_EQ(C_Login(session, CKU_USER, Utf8(kUserNew), kUserNew.size()), CKR_PIN_INCORRECT);
    EXPECT_EQ(C_Login(session, CKU_USER, Utf8(kUser), kUser.size()), CKR_OK);
    EXPECT_EQ(C_SetPIN(session, Utf8(kUser), kUser.size(), Utf8(kUserNew), kUserNew.size()), CKR_OK);

    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE secret[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_KEY_TYPE, &type, sizeof type},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_ENCRYPT, &yes, 1},
                             {CKA_VALUE, const_cast<char*>(keyValue.data()), keyValue.size()}};
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(C_CreateObject(session, secret, 5, &key), CKR_OK);
    EXPECT_EQ(u32ImportBitcoinKey(session, reinterpret_cast<const uint8_t*>(bitcoinKey.data()), 32), CKR_OK);
    EXPECT_EQ(C_Logout(session), CKR_OK);

    EXPECT_EQ(C_Login(session, CKU_SO, Utf8(kSoNew), kSoNew.size()), CKR_OK);
    std::vector<uint8_t> image(512 * 1024);
    uint32_t length = static_cast<uint32_t>(image.size());
    EXPECT_EQ(u32BackupStorage(0, image.data(), &length), CKR_OK);
    backup.assign(reinterpret_cast<char*>(image.data()), length);
    EXPECT_GT(backup.size(), 64u);
    EXPECT_EQ(u32RestoreStorage(0, image.data(), length), CKR_OK);
    C_Finalize(nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();

    std::string log = ReadFile(dir + "/secrets.log");
    ASSERT_NE(log.find("C_Login"), std::string::npos) << "the provider logged no trace lines";
    ASSERT_NE(out.find("C_Login"), std::string::npos) << "the provider wrote no console lines";

    std::vector<std::pair<std::string, std::string>> secrets = {{"SO PIN", kSo},
                                                                {"new SO PIN", kSoNew},
                                                                {"user PIN", kUser},
                                                                {"new user PIN", kUserNew},
                                                                {"imported key", keyValue},
                                                                {"Bitcoin key", bitcoinKey}};
    // Every 16-byte stretch of the image at a 7-byte stride.
    for (size_t at = 0; at + 16 <= backup.size(); at += 7)
        secrets.push_back({"backup bytes at " + std::to_string(at), backup.substr(at, 16)});
    for (const auto& [name, value] : secrets) {
        EXPECT_EQ(Leak(log, value), "") << name << " in the log file";
        EXPECT_EQ(Leak(out, value), "") << name << " on standard output";
    }
}

}  // namespace
