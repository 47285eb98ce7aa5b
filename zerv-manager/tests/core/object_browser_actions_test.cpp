// The object browser's device work without windows: the browser command's
// body runs as the runner runs it (one provider scope, the slot found by the
// serial number) against the emulated device behind its network daemon, and
// the scripted user's browser lists and changes objects. What the device
// holds afterwards is read back with pkcs11-tool.

#include "test_world.h"
#include "command_list.h"
#include "crypto_utils.h"
#include "daemon_environment.h"
#include "emulator_process.h"
#include "object_browser_actions.h"
#include "provider_loader.h"
#include "scripted_user_interface.h"
#include "token_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using zerv_test::CommandResult;
using zerv_test::RunShell;

namespace {

const char* const kBrowserDeviceSerial = "0C0000000108";
using zerv_test::kSoPin;
using zerv_test::kUserPin;

const auto* const g_environment = AddDaemonEnvironment(kBrowserDeviceSerial, kSoPin, kUserPin, "objects");

// pkcs11-tool's object list after a user login.
std::string ToolObjects()
{
    CommandResult listed =
        RunShell(std::string("pkcs11-tool --module '") + ZERV_PROVIDER + "' --login --pin " + kUserPin + " -O");
    EXPECT_EQ(listed.status, 0) << listed.output;
    return listed.output;
}

using zerv_test::Contains;

// The secret keys pkcs11-tool lists after a user login, each as
// "label@ID in hexadecimal", sorted.
std::vector<std::string> ToolSecretKeys()
{
    std::istringstream lines(ToolObjects());
    std::vector<std::string> keys;
    std::string line, label;
    bool secret = false;
    auto field = [&](const char* name) {
        size_t at = line.find(name);
        return at == std::string::npos ? std::string()
                                       : line.substr(line.find_first_not_of(' ', at + std::strlen(name)));
    };
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ')
            secret = line.rfind("Secret Key Object", 0) == 0;
        else if (secret && Contains(line, "label:"))
            label = field("label:");
        else if (secret && Contains(line, "ID:"))
            keys.push_back(label + "@" + field("ID:"));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Runs the browser command with the given password; browse is what the
// user does in the browser.
std::vector<std::string> Browse(const std::string& password,
                                const std::function<void(CommandContext&, CCryptoUtils&)>& browse,
                                bool* refused = nullptr)
{
    ScriptedUserInterface ui;
    CCryptoUtils utils;
    ui.objectBrowser = [&](CommandContext& context) { browse(context, utils); };
    CommandContext context(ui);
    context.serial = kBrowserDeviceSerial;
    context.userPassword = password;
    RunInProviderScope(context, RunBrowseObjects);
    if (refused)
        *refused = context.userPasswordRefused;
    return ui.shown;
}

class ObjectBrowserActionsTest : public ::testing::Test {
public:
    // A device with no objects, then AES keys: two sharing the ID 00 07 ff,
    // told apart by their labels; two labelled "single" with the IDs "k1"
    // and "k2"; two that show alike, under the ID "dd".
    void SetUp() override
    {
        EXPECT_EQ(g_device->control("button pressed"), "ok button pressed");
        g_device->control("sessions close");
        CProviderScope scope;
        CK_SLOT_ID slot = 0;
        CK_TOKEN_INFO info;
        ASSERT_TRUE(FindSlotBySerial(kBrowserDeviceSerial, slot, info));
        ASSERT_EQ(vendorFunctions.u32FactoryReset(slot), CKR_OK);
        std::string so = kSoPin, user = kUserPin, label = TokenLabelField("objects");
        auto bytes = [](std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(&s[0]); };
        ASSERT_EQ(pFunctionList->C_InitToken(slot, bytes(so), so.size(), bytes(label)), CKR_OK);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(pFunctionList->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        ASSERT_EQ(pFunctionList->C_Login(session, CKU_SO, bytes(so), so.size()), CKR_OK);
        ASSERT_EQ(pFunctionList->C_InitPIN(session, bytes(user), user.size()), CKR_OK);
        pFunctionList->C_Logout(session);
        ASSERT_EQ(pFunctionList->C_Login(session, CKU_USER, bytes(user), user.size()), CKR_OK);
        CCryptoUtils utils;
        std::string error;
        CK_OBJECT_HANDLE key = 0;
        for (const auto& [labelText, id] : std::vector<std::pair<std::string, std::string>>{{"twin-a", kTwinId},
                                                                                            {"twin-b", kTwinId},
                                                                                            {"single", "k1"},
                                                                                            {"single", "k2"},
                                                                                            {"alike", "dd"},
                                                                                            {"alike", "dd"}})
            ASSERT_EQ(utils.GenerateSymmetricKeyInSession(error, session, labelText, id, 128,
                                                          KeyOptions{true, true, false}, key),
                      CKR_OK)
                << error;
        pFunctionList->C_CloseSession(session);
    }

    const std::string kTwinId = std::string("\x00\x07\xff", 3);
};

TEST(ObjectItemTextTest, TheTextIsMadeFromTheFields)
{
    struct Case {
        CK_OBJECT_CLASS objectClass;
        const char* keyType;
        std::string id;
        const char* label;
        const char* text;
    };
    const std::vector<Case> cases = {
        {CKO_PRIVATE_KEY, "RSA", "01", "mykey", "RSA:01:mykey"},
        {CKO_SECRET_KEY, "AES", std::string("\x00\x07\xff", 3), "twin", "AES:0x0007ff:twin"},
        {CKO_CERTIFICATE, "", "", "badge", "(not set):badge"},
        {CKO_PUBLIC_KEY, "EC", "a:b", "", "EC:a:b:(not set)"},
        {CKO_PRIVATE_KEY, "RSA", "01", "\xc3\xa9t\xc3\xa9", "RSA:01:\xc3\xa9t\xc3\xa9"},
    };
    for (const Case& c : cases) {
        TokenObject object;
        object.objectClass = c.objectClass;
        object.keyType = c.keyType;
        object.id = c.id;
        object.idText = IdDisplayText(c.id);
        object.label = c.label;
        EXPECT_EQ(ObjectItemText(object), c.text);
    }
}

// A device that fails the search for its objects: the listing says so,
// where its text was empty before.
TEST_F(ObjectBrowserActionsTest, AFailedSearchSaysWhy)
{
    // The first search the device is asked for is answered with bytes that
    // do not decode (an answer that arrives, so no read waits its timeout).
    ASSERT_EQ(g_device->control("fault on 33 1 garbage").rfind("ok", 0), 0u);
    std::vector<TokenObject> objects;
    std::string error;
    CK_RV rv = CKR_OK;
    Browse(kUserPin, [&](CommandContext& context, CCryptoUtils& utils) {
        rv = ReadBrowserObjects(context, utils, objects, error);
    });
    g_device->control("fault none");
    EXPECT_NE(rv, CKR_OK);
    EXPECT_EQ(error, "The device refused the search for its objects.");
    EXPECT_TRUE(objects.empty());
}

TEST_F(ObjectBrowserActionsTest, ListsTheKeysWithTheirRawIds)
{
    std::vector<TokenObject> objects;
    std::vector<std::string> shown = Browse(kUserPin, [&](CommandContext& context, CCryptoUtils& utils) {
        std::string error;
        EXPECT_EQ(ReadBrowserObjects(context, utils, objects, error), CKR_OK) << error;
    });
    EXPECT_TRUE(shown.empty());
    std::vector<std::string> texts;
    for (const TokenObject& object : objects)
        texts.push_back(ObjectItemText(object));
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"AES:0x0007ff:twin-a", "AES:0x0007ff:twin-b", "AES:dd:alike",
                                               "AES:dd:alike", "AES:k1:single", "AES:k2:single"}));
    for (const TokenObject& object : objects)
        if (Contains(object.label, "twin")) {
            EXPECT_EQ(object.id, kTwinId);
        }
}

// Each change finds its object by what the browser shows of it (class, key
// type, ID and label): keys that share an ID are changed one by one; keys
// that show alike, or a change that would make two show alike, change nothing.
TEST_F(ObjectBrowserActionsTest, AChangeActsOnTheObjectShownOrOnNothing)
{
    const std::vector<std::string> before = {"alike@6464",  "alike@6464",    "single@6b31",
                                             "single@6b32", "twin-a@0007ff", "twin-b@0007ff"};
    auto with = [&](const std::string& gone, const std::string& added) {
        std::vector<std::string> keys = before;
        keys.erase(std::find(keys.begin(), keys.end(), gone));
        if (!added.empty())
            keys.push_back(added);
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    const std::string alike = "More than one object has this class, key type, ID and label - nothing was changed.";
    const std::string taken = "Another object already has this class, key type, ID and label - nothing was changed.";
    struct Case {
        const char* name;
        ObjectChange change;
        const char* label;  // of the object chosen
        std::string id;     // its raw ID
        std::string value;
        std::string error;               // empty: accepted
        std::vector<std::string> after;  // pkcs11-tool's secret keys afterwards
    };
    const std::vector<Case> cases = {
        {"rename a single", ObjectChange::kLabel, "single", "k1", "renamed", "", with("single@6b31", "renamed@6b31")},
        {"new ID for a single", ObjectChange::kId, "single", "k1", "k3", "", with("single@6b31", "single@6b33")},
        {"delete a single", ObjectChange::kDelete, "single", "k2", "", "", with("single@6b32", "")},
        {"rename a twin", ObjectChange::kLabel, "twin-a", kTwinId, "renamed", "",
         with("twin-a@0007ff", "renamed@0007ff")},
        {"new ID for a twin", ObjectChange::kId, "twin-b", kTwinId, "k9", "", with("twin-b@0007ff", "twin-b@6b39")},
        {"delete a twin", ObjectChange::kDelete, "twin-a", kTwinId, "", "", with("twin-a@0007ff", "")},
        {"rename one of two that show alike", ObjectChange::kLabel, "alike", "dd", "renamed", alike, before},
        {"new ID for one of two that show alike", ObjectChange::kId, "alike", "dd", "k9", alike, before},
        {"delete one of two that show alike", ObjectChange::kDelete, "alike", "dd", "", alike, before},
        {"rename a twin as the other", ObjectChange::kLabel, "twin-a", kTwinId, "twin-b", taken, before},
        {"new ID for a single as the other's", ObjectChange::kId, "single", "k1", "k2", taken, before},
        // Typed as the browser shows the twins' ID: their bytes.
        {"new ID typed as shown", ObjectChange::kId, "single", "k1", "0x0007ff", "",
         with("single@6b31", "single@0007ff")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Browse(kUserPin, [&](CommandContext& context, CCryptoUtils& utils) {
            std::vector<TokenObject> objects;
            std::string error;
            ASSERT_EQ(ReadBrowserObjects(context, utils, objects, error), CKR_OK);
            auto chosen = std::find_if(objects.begin(), objects.end(), [&](const TokenObject& object) {
                return object.label == c.label && object.id == c.id;
            });
            ASSERT_NE(chosen, objects.end());
            TokenObject object = *chosen;
            CK_RV rv = ChangeBrowserObject(context, utils, c.change, object, c.value, error);
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(rv == CKR_OK, c.error.empty());
            if (rv != CKR_OK) {
                EXPECT_EQ(ObjectItemText(object), ObjectItemText(*chosen)) << "the item stays";
            }
        });
        EXPECT_EQ(ToolSecretKeys(), c.after);
    }
}

TEST_F(ObjectBrowserActionsTest, ARefusedPasswordIsReportedToTheRunner)
{
    bool refused = false;
    Browse(
        "999999",
        [&](CommandContext& context, CCryptoUtils& utils) {
            std::vector<TokenObject> objects;
            std::string error;
            EXPECT_NE(ReadBrowserObjects(context, utils, objects, error), CKR_OK);
            EXPECT_FALSE(error.empty());
            EXPECT_TRUE(objects.empty());
        },
        &refused);
    EXPECT_TRUE(refused);
}

}  // namespace
