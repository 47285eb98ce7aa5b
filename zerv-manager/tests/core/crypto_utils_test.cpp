// The crypto utility object's login and random generator, and the scope
// guards, against a scripted function list whose answers the test sets.

#include "crypto_utils.h"
#include "pkcs11_guards.h"
#include "token_text.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// The scripted provider: each function answers what the test set and counts its calls.
struct Script {
    // The return code each scripted function gives, CKR_OK unless a test sets another.
    CK_RV openSession = CKR_OK, login = CKR_OK, closeSession = CKR_OK, finalize = CKR_OK;
    int opens = 0, logins = 0, closes = 0, finalizes = 0;
    // Close and finalize calls in the order made, for checking the order in which guards end.
    std::vector<std::string> order;
    std::string lastPin;
    CK_FLAGS lastFlags = 0;
};
// Global because the function-list entries are plain functions with no context; each test resets
// it.
Script script;

// Always hands out handle 77, also when it returns a failure, and records the flags for checks.
CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    ++script.opens;
    script.lastFlags = flags;
    *session = 77;
    return script.openSession;
}
// Keeps exactly len bytes, so any terminator counted in the length would show up in lastPin.
CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    ++script.logins;
    script.lastPin.assign(reinterpret_cast<char*>(pin), len);
    return script.login;
}
CK_RV CloseSession(CK_SESSION_HANDLE)
{
    ++script.closes;
    script.order.push_back("close");
    return script.closeSession;
}
CK_RV Finalize(CK_VOID_PTR)
{
    ++script.finalizes;
    script.order.push_back("finalize");
    return script.finalize;
}

class ScriptedProviderTest : public ::testing::Test {
protected:
    // Only four entries are set; m_list = {} leaves every other entry null, and the global
    // pFunctionList is pointed here so the code under test calls the scripted functions.
    void SetUp() override
    {
        script = Script();
        m_list = {};
        m_list.C_OpenSession = OpenSession;
        m_list.C_Login = Login;
        m_list.C_CloseSession = CloseSession;
        m_list.C_Finalize = Finalize;
        pFunctionList = &m_list;
    }
    // The global is cleared so nothing reaches the member list once the fixture is gone.
    void TearDown() override { pFunctionList = nullptr; }
    CK_FUNCTION_LIST m_list;
};

class CaptureTarget : public ostra::ILogTarget {
public:
    // Each line is the level and the text, e.g. "40 Login failed: 0xa0".
    void log(int level, const std::string& text) override { lines.push_back(std::to_string(level) + " " + text); }
    std::vector<std::string> lines;
};

// One login scenario: results of the open and login calls, the expected return, error text and log
// line, and whether the guard holds a session afterwards.
struct LoginCase {
    const char* name;
    CK_RV open, login, result;
    const char* error;
    const char* logLine;  // nullptr: none
    bool sessionHeld;
};

TEST_F(ScriptedProviderTest, LoginResultsAndTexts)
{
    const LoginCase cases[] = {
        {"success", CKR_OK, CKR_OK, CKR_OK, "", nullptr, true},
        {"already logged in counts as success", CKR_OK, CKR_USER_ALREADY_LOGGED_IN, CKR_OK, "", nullptr, true},
        {"wrong PIN", CKR_OK, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, "Zerv Login failed.", "40 Login failed: 0xa0",
         true},
        {"locked user password", CKR_OK, CKR_PIN_LOCKED, CKR_PIN_LOCKED,
         "Zerv Login failed: the user password is locked after too many wrong attempts. The admin must set a new "
         "user password (Device settings, \"Set user (SU) password\").",
         "40 Login failed: 0xa4", true},
        {"no session", CKR_SESSION_COUNT, CKR_OK, CKR_SESSION_COUNT, "Failed to open session.",
         "40 OpenSession failed: 0xb1", false},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        script = Script();
        script.openSession = c.open;
        script.login = c.login;
        CaptureTarget target;
        CCryptoUtils utils(&target);
        std::string error;
        {
            CSessionGuard session;
            // The PIN is four bytes but three characters, so a length counted in characters would
            // cut its last byte.
            EXPECT_EQ(utils.OpenSessionAndLogin(session, error, 3, "p\xc3\xafn", CKU_USER, CKF_SERIAL_SESSION),
                      c.result);
            EXPECT_EQ(session.m_released, !c.sessionHeld);
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(script.closes, c.sessionHeld ? 1 : 0) << "the guard closes what was opened";
        if (c.logLine) {
            ASSERT_EQ(target.lines.size(), 1u);
            EXPECT_EQ(target.lines[0], c.logLine);
        } else {
            EXPECT_TRUE(target.lines.empty());
        }
        // The PIN is checked only when the open succeeded, as a failed open never reaches the
        // login.
        if (c.open == CKR_OK) {
            EXPECT_EQ(script.lastPin, "p\xc3\xafn") << "the PIN's UTF-8 bytes, no terminator";
        }
    }
}

TEST_F(ScriptedProviderTest, ALoginClosesTheSessionTheGuardStillHeld)
{
    CCryptoUtils utils;  // no log target: no lines, same results
    std::string error;
    CSessionGuard session;
    // The guard already holds session 5; exactly one close has happened when the call returns,
    // while the guard itself is still alive.
    session.m_session = 5;
    session.m_released = false;
    script.login = CKR_PIN_INCORRECT;
    EXPECT_EQ(utils.OpenSessionAndLogin(session, error, 1, "x", CKU_USER, CKF_SERIAL_SESSION | CKF_RW_SESSION),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(script.closes, 1);
    // The session flags reach the open call unchanged.
    EXPECT_EQ(script.lastFlags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_EQ(error, "Zerv Login failed.");
}

TEST_F(ScriptedProviderTest, GuardsEndEveryPathOnceInOrder)
{
    // Left by an exception after a session was opened: closed, then finalized, once each.
    try {
        // Declared before the session guard, so destroyed after it: close comes first, then
        // finalize.
        CFinalizeGuard finalize;
        CSessionGuard session;
        session.m_session = 9;
        session.m_released = false;
        throw std::runtime_error("device work failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(script.order, (std::vector<std::string>{"close", "finalize"}));

    // A released session guard makes no call; failing calls raise nothing.
    script = Script();
    // Failing codes for close and finalize; the guards' destructors must still not throw.
    script.closeSession = CKR_SESSION_HANDLE_INVALID;
    script.finalize = CKR_CRYPTOKI_NOT_INITIALIZED;
    // The default-constructed guard makes no close call, so only held closes: one close and one
    // finalize.
    EXPECT_NO_THROW({
        CFinalizeGuard finalize;
        CSessionGuard released;
        CSessionGuard held;
        held.m_released = false;
    });
    EXPECT_EQ(script.closes, 1);
    EXPECT_EQ(script.finalizes, 1);
}

TEST(SharedRandom, SeededOnceAlsoWhenThreadsBuildTheFirstObjectsTogether)
{
    // Every thread builds its first object at the same moment; a second
    // seeding would reset the generator's reseed counter.
    std::vector<std::thread> threads;
    // The counter keeps every thread spinning until all eight have started, so the first
    // constructors run as close together as the scheduler allows.
    std::atomic<int> ready{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&ready] {
            ++ready;
            while (ready.load() < 8)
                std::this_thread::yield();
            CCryptoUtils utils;
        });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(rndInitialized.load());
    unsigned char a[16], b[16];
    ASSERT_EQ(mbedtls_ctr_drbg_random(&rndCtrDrbg, a, sizeof a), 0);
    // The counter is read after one draw; building another object must leave it unchanged.
    int counter = rndCtrDrbg.reseed_counter;
    {
        CCryptoUtils another;
    }
    EXPECT_EQ(rndCtrDrbg.reseed_counter, counter) << "a later object does not seed again";
    ASSERT_EQ(mbedtls_ctr_drbg_random(&rndCtrDrbg, b, sizeof b), 0);
    // Two draws of 16 bytes must differ.
    EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
}

TEST(ErrorTexts, LibraryErrorsBecomeText)
{
    std::string text;
    GetMbedTlsErrorText(-0x4080, text);  // RSA: bad input data
    EXPECT_NE(text.find("RSA"), std::string::npos) << text;
    ERR_clear_error();  // what other libraries of this process left behind
    BIO* bio = BIO_new(BIO_s_mem());
    // An empty BIO yields empty text; what was written is returned as written, newline included.
    EXPECT_EQ(GetOpenSslErrorText(bio), "");
    BIO_puts(bio, "own line\n");
    EXPECT_EQ(GetOpenSslErrorText(bio), "own line\n");
    BIO_free(bio);
}

struct LabelCase {
    const char* name;
    std::string text;
    std::string kept;  // the bytes before the blank padding
};

TEST(TokenTexts, LabelsAreCutAtACharacterBoundary)
{
    // TokenLabelField pads to 32 bytes with blanks and drops a multi-byte character that would
    // cross byte 32; e.g. 31 'a' plus a two-byte character is 33 bytes, so 31 bytes and one blank
    // remain, and 17 two-byte characters (34 bytes) keep 16.
    const LabelCase cases[] = {
        {"short", "HSM1", "HSM1"},
        {"empty", "", ""},
        {"exactly 32 bytes", std::string(32, 'a'), std::string(32, 'a')},
        {"33 ASCII bytes", std::string(33, 'a'), std::string(32, 'a')},
        {"two-byte character across the cut", std::string(31, 'a') + "\xc3\xbc", std::string(31, 'a')},
        {"three-byte character across the cut", std::string(30, 'a') + "\xe2\x82\xac", std::string(30, 'a')},
        {"four-byte character ending at 32", std::string(28, 'a') + "\xf0\x9f\x94\x91",
         std::string(28, 'a') + "\xf0\x9f\x94\x91"},
        {"characters only",
         "\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc"
         "\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc",
         std::string("\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc"
                     "\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc")},
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string field = TokenLabelField(c.text);
        ASSERT_EQ(field.size(), 32u);
        EXPECT_EQ(field, c.kept + std::string(32 - c.kept.size(), ' '));
        // wxString::FromUTF8 returns an empty string on invalid UTF-8, so a non-empty result shows
        // the cut left no partial character.
        EXPECT_FALSE(wxString::FromUTF8(field.data(), field.size()).empty()) << "valid UTF-8";
    }
}

TEST(TokenTexts, FieldsAreCutOnlyAtTheirPadding)
{
    // Each field is written into both serialNumber (16 bytes) and label (32 bytes); blanks and
    // zero bytes at the end count as padding, blanks inside are kept.
    struct Case {
        const char* name;
        std::string field;  // the bytes before the blank padding
        const char* shown;
    } cases[] = {
        {"two words", "Finance HSM", "Finance HSM"},
        {"a blank inside and a blank before the padding", " a b ", " a b"},
        {"the whole field", "0123456789ABCDEF", "0123456789ABCDEF"},
        {"padded with zero bytes", std::string("12AB\0\0", 6), "12AB"},
        {"UTF-8", "\xc3\x9cn\xc3\xaf", "\xc3\x9cn\xc3\xaf"},
        {"only padding", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_TOKEN_INFO info;
        // Blanks everywhere, so every byte past the copied text is padding.
        std::memset(&info, ' ', sizeof info);
        // The copy into the 16-byte serial number is capped at 16; every field here fits.
        std::memcpy(info.serialNumber, c.field.data(), std::min<size_t>(c.field.size(), 16));
        std::memcpy(info.label, c.field.data(), c.field.size());
        EXPECT_EQ(TokenSerialNumber(info), wxString::FromUTF8(c.shown));
        EXPECT_EQ(TokenFieldToString(info.serialNumber, 16), wxString::FromUTF8(c.shown));
        EXPECT_EQ(TokenFieldToString(info.label, 32), wxString::FromUTF8(c.shown));
    }
    // EscapeHtml replaces the five characters <, >, &, " and ' with entities and leaves non-ASCII
    // bytes as they are.
    EXPECT_EQ(EscapeHtml(wxString::FromUTF8("<b>&\"x\"'\xc3\xbc")),
              wxString::FromUTF8("&lt;b&gt;&amp;&quot;x&quot;&#39;\xc3\xbc"));
}

}  // namespace
