// The result-code table: every message that reports a code shows it in
// hexadecimal with 0x, its PKCS#11 name and a short reason.

#include "test_world.h"
#include "result_codes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

TEST(ResultCodesTest, CodesReadAsHexNameAndReason)
{
    struct Case {
        CK_RV code;
        ResultContext context;
        const char* text;
    };
    const Case cases[] = {
        {CKR_DEVICE_REMOVED, ResultContext::kAny, "0x32 CKR_DEVICE_REMOVED: the device was disconnected"},
        {CKR_PIN_INCORRECT, ResultContext::kAny, "0xa0 CKR_PIN_INCORRECT: wrong password"},
        {CKR_DATA_INVALID, ResultContext::kRestore,
         "0x20 CKR_DATA_INVALID: the file is not a backup of this kind of device"},
        {CKR_DATA_INVALID, ResultContext::kAny, "0x20 CKR_DATA_INVALID: the data sent to the device is not valid"},
        {CKR_FUNCTION_FAILED, ResultContext::kRestore,
         "0x6 CKR_FUNCTION_FAILED: the device could not complete the request"},
        {CKR_USER_NOT_LOGGED_IN, ResultContext::kAny,
         "0x101 CKR_USER_NOT_LOGGED_IN: not logged in, or the device logged the session out"},
        {CKR_ZERV_BUTTON_NOT_PRESSED, ResultContext::kAny,
         "0x1b CKR_ACTION_PROHIBITED: the device's button was not pressed"},
        {CKR_CRYPTOKI_NOT_INITIALIZED, ResultContext::kAny,
         "0x190 CKR_CRYPTOKI_NOT_INITIALIZED: the library is not initialized"},
        {CKR_ZERV_OTHER_BACKUP_DOMAIN, ResultContext::kRestore,
         "0x80000003 CKR_VENDOR_DEFINED+3: the backup was made on a device of another backup domain"},
        {0x80000001UL, ResultContext::kAny, "0x80000001 (unknown code)"},
        {0x7UL << 40, ResultContext::kAny, "0x70000000000 (unknown code)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(DescribeResult(c.code, c.context).utf8_str()), c.text) << std::hex << c.code;
}

// Read by another road than the table: every result code that the PKCS#11
// header defines (the whole of v2.40) is named by its own name, with a reason.
TEST(ResultCodesTest, EveryCodeOfTheHeaderHasItsNameAndAReason)
{
    std::string header = zerv_test::ReadFile(ZERV_PKCS11_HEADER);
    ASSERT_FALSE(header.empty()) << ZERV_PKCS11_HEADER;
    const std::regex define(R"(#define\s+(CKR_\w+)\s+\((0x[0-9a-fA-F]+|[0-9]+)UL\))");
    size_t codes = 0;
    for (std::sregex_iterator it(header.begin(), header.end(), define), end; it != end; ++it) {
        const std::string name = (*it)[1];
        const CK_RV value = std::stoul((*it)[2], nullptr, 0);
        SCOPED_TRACE(name);
        ++codes;
        const ResultCodeEntry* entry = FindResultCode(value);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(std::string(entry->name), name);
        EXPECT_GT(std::string(entry->reason).size(), 3u);
        std::stringstream hex;
        hex << "0x" << std::hex << value << " " << name << ": " << entry->reason;
        EXPECT_EQ(std::string(DescribeResult(value).utf8_str()), hex.str());
    }
    // The header's codes were found at all (the pattern matches its layout).
    EXPECT_GT(codes, 90u);
}

}  // namespace
