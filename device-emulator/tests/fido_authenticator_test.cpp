// The emulated FIDO2 authenticator as libfido2 sees it: every call below is
// real libfido2 (its CTAPHID framing, CBOR and PIN protocols), reaching the
// authenticator through the preloaded shim; results are read back from the
// authenticator's state file.

#include "pin_hash.h"
#include "test_world.h"

#include <fido.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string PinHash(const std::string& pin) { return fido::StatePinHash(pin); }

// Pairs each emulator device's path with the strings libfido2 reports for it, so tests can check
// listing order and product names.
struct Listed {
    std::string path, product, manufacturer;
};

// Lists up to 64 devices through libfido2 and keeps only paths that start with
// "zerv-fido-emulator:"; rfind at position 0 is a prefix test. Any other device on the host is
// skipped, and the emulator entries keep libfido2's order.
std::vector<Listed> Manifest()
{
    std::vector<Listed> out;
    fido_dev_info_t* list = fido_dev_info_new(64);
    size_t found = 0;
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a
    // value; on failure found stays 0 and the list comes back empty.
    EXPECT_EQ(fido_dev_info_manifest(list, 64, &found), FIDO_OK);
    for (size_t i = 0; i < found; ++i) {
        const fido_dev_info_t* e = fido_dev_info_ptr(list, i);
        std::string path = fido_dev_info_path(e);
        if (path.rfind("zerv-fido-emulator:", 0) == 0)
            out.push_back({path, fido_dev_info_product_string(e), fido_dev_info_manufacturer_string(e)});
    }
    fido_dev_info_free(&list, found);
    return out;
}

class FidoAuthenticator : public ::testing::Test {
protected:
    // libfido2 must be initialised once before any other call, so this runs once for the whole
    // suite.
    static void SetUpTestSuite() { fido_init(0); }
    // Each test gets its own temporary directory, so state files never carry over from one test to
    // the next.
    void SetUp() override { dir_ = zerv_test::MakeTempDir("zerv-fido-"); }
    void TearDown() override
    {
        // The variable is cleared after every test so the next one starts with nothing attached;
        // NoneAttached depends on this.
        unsetenv("ZERV_FIDO_AUTHENTICATORS");
        fs::remove_all(dir_);
    }
    // Attaches authenticators: each a state file name and its options.
    void Attach(const std::vector<std::string>& entries)
    {
        // Joins the entries with ';' and puts the directory in front of each one; the options
        // after the file name pass through unchanged. For example {"first.json,product=First key",
        // "second.json"} becomes "<dir>/first.json,product=First key;<dir>/second.json". An empty
        // list sets an empty value.
        std::string value;
        for (const std::string& e : entries)
            value += (value.empty() ? "" : ";") + (dir_ / e).string();
        setenv("ZERV_FIDO_AUTHENTICATORS", value.c_str(), 1);
    }
    json State(const std::string& name) const
    {
        std::ifstream in(dir_ / name);
        // json::parse throws if the file is missing or does not hold valid JSON, which fails the
        // test.
        return json::parse(in);
    }
    void SetState(const std::string& name, const std::string& key, const json& value)
    {
        // Reads, changes one key and writes the whole file back while a device may still be open.
        // This lets a test change the authenticator's behaviour partway through a session.
        json state = State(name);
        state[key] = value;
        std::ofstream(dir_ / name) << state.dump();
    }
    // Opens the listed authenticator at index, as the manager does.
    fido_dev_t* Open(size_t index = 0)
    {
        // Lists the devices again on every call, so Open always sees what is attached right now.
        // It returns nullptr if the index is past the list or the open fails; the caller must pass
        // a non-null result to Close.
        std::vector<Listed> listed = Manifest();
        if (index >= listed.size())
            return nullptr;
        fido_dev_t* dev = fido_dev_new();
        int rc = fido_dev_open(dev, listed[index].path.c_str());
        EXPECT_EQ(rc, FIDO_OK) << fido_strerr(rc);
        // fido_dev_free also sets dev to null, so a failed open returns nullptr.
        if (rc != FIDO_OK)
            fido_dev_free(&dev);
        return dev;
    }
    static void Close(fido_dev_t* dev)
    {
        EXPECT_EQ(fido_dev_close(dev), FIDO_OK);
        fido_dev_free(&dev);
    }
    fs::path dir_;
};

// Reset goes through fido_dev_reset; SetPin and ChangePin both go through fido_dev_set_pin and
// differ only in whether oldPin is given.
enum class Op { SetPin, ChangePin, Reset };

struct Case {
    const char* name;
    // Appended straight after "a.json", so any non-empty value must start with a comma.
    const char* options;  // of the one authenticator
    Op op;
    // Uses the Expand notation, like oldPin and pinAfter.
    const char* pin;       // new PIN
    const char* oldPin;    // current PIN given
    int expected;          // libfido2's result
    const char* pinAfter;  // nullptr: no PIN
    // Checked against both libfido2's retry count and the state file; for resets only the file is
    // checked.
    int retriesAfter;
    int protocolUsed;  // 0: none
};

const Case kCases[] = {
    {"SetPin", "", Op::SetPin, "1234", nullptr, FIDO_OK, "1234", 8, 2},
    {"SetPinProtocolOne", ",protocols=1", Op::SetPin, "1234", nullptr, FIDO_OK, "1234", 8, 1},
    {"SetLongestPin", "", Op::SetPin, "7*63", nullptr, FIDO_OK, "7*63", 8, 2},
    // libfido2 1.12 sends 64 bytes unterminated; the authenticator refuses them.
    {"SetPinOf64Bytes", "", Op::SetPin, "7*64", nullptr, FIDO_ERR_PIN_POLICY_VIOLATION, nullptr, 8, 2},
    {"SetTooShortPin", "", Op::SetPin, "123", nullptr, FIDO_ERR_PIN_POLICY_VIOLATION, nullptr, 8, 2},
    {"SetWhenSet", ",pin=1234", Op::SetPin, "5678", nullptr, FIDO_ERR_PIN_AUTH_INVALID, "1234", 8, 2},
    {"ChangeRight", ",pin=1234", Op::ChangePin, "56789", "1234", FIDO_OK, "56789", 8, 2},
    {"ChangeRightProtocolOne", ",pin=1234,protocols=1", Op::ChangePin, "5678", "1234", FIDO_OK, "5678", 8, 1},
    {"ChangeWrong", ",pin=1234", Op::ChangePin, "5678", "9999", FIDO_ERR_PIN_INVALID, "1234", 7, 2},
    {"ChangeWrongProtocolOne", ",pin=1234,protocols=1", Op::ChangePin, "5678", "9999", FIDO_ERR_PIN_INVALID, "1234", 7,
     1},
    {"ChangeWrongAnsweredAsAuthInvalid", ",pin=1234,wrongpin=33", Op::ChangePin, "5678", "9999",
     FIDO_ERR_PIN_AUTH_INVALID, "1234", 7, 2},
    {"ChangeWithoutPin", "", Op::ChangePin, "5678", "1234", FIDO_ERR_PIN_NOT_SET, nullptr, 8, 2},
    {"ResetTouched", ",pin=1234", Op::Reset, nullptr, nullptr, FIDO_OK, nullptr, 8, 0},
    {"ResetWithheld", ",pin=1234,touch=withheld", Op::Reset, nullptr, nullptr, FIDO_ERR_OPERATION_DENIED, "1234", 8, 0},
    {"ResetTimedOut", ",pin=1234,touch=timeout", Op::Reset, nullptr, nullptr, FIDO_ERR_USER_ACTION_TIMEOUT, "1234", 8,
     0},
};

// "C*N": N times the character C; nullptr: empty.
std::string Expand(const char* pin)
{
    std::string text = pin ? pin : "";
    // "7*63" has size 4 and '*' at index 1, so stoul("63") gives 63 sevens. "1234" is left as it
    // is because its second character is '2'.
    if (text.size() > 2 && text[1] == '*')
        return std::string(std::stoul(text.substr(2)), text[0]);
    return text;
}

class FidoAuthenticatorCase : public FidoAuthenticator, public ::testing::WithParamInterface<Case> {};

}  // namespace

TEST_P(FidoAuthenticatorCase, ResultAndState)
{
    const Case& c = GetParam();
    std::string pin = Expand(c.pin);
    Attach({std::string("a.json") + c.options});
    fido_dev_t* dev = Open();
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(fido_dev_is_fido2(dev));
    EXPECT_TRUE(fido_dev_flags(dev) & FIDO_CAP_CBOR);
    // A null oldPin makes libfido2 set a first PIN; a non-null one asks it to change the existing
    // PIN.
    int rc = c.op == Op::Reset ? fido_dev_reset(dev) : fido_dev_set_pin(dev, pin.c_str(), c.oldPin);
    EXPECT_EQ(rc, c.expected) << fido_strerr(rc);
    // -1 is a sentinel that a successful query overwrites. The retry count is only asked for after
    // PIN operations.
    int retries = -1;
    if (c.op != Op::Reset) {
        EXPECT_EQ(fido_dev_get_retry_count(dev, &retries), FIDO_OK);
        EXPECT_EQ(retries, c.retriesAfter);
    }
    Close(dev);

    // The state is read after Close so that it holds everything the authenticator wrote during the
    // session.
    json state = State("a.json");
    std::string after = Expand(c.pinAfter);
    // A null pinAfter expands to empty, which means the file must hold no pinHash at all.
    if (after.empty()) {
        EXPECT_FALSE(state.contains("pinHash"));
    } else {
        EXPECT_EQ(state.value("pinHash", ""), PinHash(after));
    }
    EXPECT_EQ(state["pinRetries"], c.retriesAfter);
    // Reset cases use 0 here, so they skip the protocol check.
    if (c.protocolUsed) {
        EXPECT_EQ(state["lastPinProtocol"], c.protocolUsed);
    }
    // resets counts only successful resets; a denied or timed-out touch leaves it at 0.
    EXPECT_EQ(state["resets"], c.op == Op::Reset && rc == FIDO_OK ? 1 : 0);
}

// Gtest needs each test name to be unique and alphanumeric, so the case names are used as they
// are.
INSTANTIATE_TEST_SUITE_P(Cases, FidoAuthenticatorCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(FidoAuthenticator, PinSetThenChangedAcrossOpenings)
{
    Attach({"a.json"});
    fido_dev_t* dev = Open();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(fido_dev_set_pin(dev, "1234", nullptr), FIDO_OK);
    Close(dev);
    dev = Open();  // a new opening learns the PIN is set
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(fido_dev_has_pin(dev));
    // The wrong current PIN is refused first, and the right one then succeeds on the same opening.
    EXPECT_EQ(fido_dev_set_pin(dev, "abcd", "0000"), FIDO_ERR_PIN_INVALID);
    EXPECT_EQ(fido_dev_set_pin(dev, "abcd", "1234"), FIDO_OK);
    Close(dev);
    EXPECT_EQ(State("a.json")["pinHash"], PinHash("abcd"));
    EXPECT_EQ(State("a.json")["pinRetries"], 8);  // a right PIN restores the retries
}

TEST_F(FidoAuthenticator, TouchWithheldThenGiven)
{
    Attach({"a.json,pin=1234,touch=withheld"});
    fido_dev_t* dev = Open();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(fido_dev_reset(dev), FIDO_ERR_OPERATION_DENIED);
    // With "given" in the file, the next reset on the still-open device succeeds.
    SetState("a.json", "touch", "given");  // the test's control: the user touches it now
    EXPECT_EQ(fido_dev_reset(dev), FIDO_OK);
    Close(dev);
    EXPECT_FALSE(State("a.json").contains("pinHash"));
}

TEST_F(FidoAuthenticator, U2fOnly)
{
    Attach({"u.json,u2f"});
    std::vector<Listed> listed = Manifest();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].product, "Zerv U2F");
    fido_dev_t* dev = Open();
    ASSERT_NE(dev, nullptr);
    EXPECT_FALSE(fido_dev_is_fido2(dev));
    EXPECT_FALSE(fido_dev_flags(dev) & FIDO_CAP_CBOR);
    // Any failure code passes here; only success would show that the U2F-only device took a CTAP2
    // command.
    EXPECT_NE(fido_dev_set_pin(dev, "1234", nullptr), FIDO_OK);
    EXPECT_NE(fido_dev_reset(dev), FIDO_OK);
    Close(dev);
    EXPECT_FALSE(State("u.json").contains("pinHash"));
    EXPECT_EQ(State("u.json")["resets"], 0);
}

TEST_F(FidoAuthenticator, NoneAttached)
{
    // Nothing is attached before Attach because TearDown cleared the variable; an empty value must
    // also list nothing.
    EXPECT_TRUE(Manifest().empty());
    Attach({});
    EXPECT_TRUE(Manifest().empty());
}

TEST_F(FidoAuthenticator, TwoAttachedAreListedInOrderAndKeptApart)
{
    Attach({"first.json,product=First key", "second.json,pin=1234"});
    std::vector<Listed> listed = Manifest();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].product, "First key");
    // With no product option the default name appears, and each option applies only to its own
    // authenticator.
    EXPECT_EQ(listed[1].product, "Zerv FIDO2");
    EXPECT_EQ(listed[0].manufacturer, "Ostrane");
    fido_dev_t* dev = Open(0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(fido_dev_set_pin(dev, "4321", nullptr), FIDO_OK);
    Close(dev);
    EXPECT_EQ(State("first.json")["pinHash"], PinHash("4321"));
    EXPECT_EQ(State("second.json")["pinHash"], PinHash("1234"));

    // Opened from the list entry itself.
    fido_dev_info_t* list = fido_dev_info_new(64);
    size_t found = 0;
    ASSERT_EQ(fido_dev_info_manifest(list, 64, &found), FIDO_OK);
    // Takes the last entry of the raw manifest, which this test expects to be second.json, and
    // opens it from the info entry instead of from its path.
    fido_dev_t* second = fido_dev_new_with_info(fido_dev_info_ptr(list, found - 1));
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(fido_dev_open_with_info(second), FIDO_OK);
    EXPECT_EQ(fido_dev_set_pin(second, "8765", "1234"), FIDO_OK);
    Close(second);
    // The list is freed only after the device made from one of its entries has been closed.
    fido_dev_info_free(&list, found);
    EXPECT_EQ(State("second.json")["pinHash"], PinHash("8765"));
}
