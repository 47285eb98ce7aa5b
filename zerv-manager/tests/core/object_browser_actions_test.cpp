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

#include <memory>
#include <string>
#include <vector>

using zerv_test::CommandResult;
using zerv_test::RunShell;

namespace {

const char* const kSerial = "0C0000000108";
using zerv_test::kSoPin;
using zerv_test::kUserPin;

const auto* const g_environment = AddDaemonEnvironment(kSerial, kSoPin, kUserPin, "objects");

// pkcs11-tool's object list after a user login.
std::string ToolObjects()
{
    CommandResult listed =
        RunShell(std::string("pkcs11-tool --module '") + ZERV_PROVIDER + "' --login --pin " + kUserPin + " -O");
    EXPECT_EQ(listed.status, 0) << listed.output;
    return listed.output;
}

using zerv_test::Contains;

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
    context.serial = kSerial;
    context.userPassword = password;
    RunInProviderScope(context, RunBrowseObjects);
    if (refused)
        *refused = context.userPasswordRefused;
    return ui.shown;
}

class ObjectBrowserActionsTest : public ::testing::Test {
public:
    // A device with no objects, then two AES keys sharing the ID 00 07 ff and
    // one with the ID "k1".
    void SetUp() override
    {
        EXPECT_EQ(g_device->control("button pressed"), "ok button pressed");
        g_device->control("sessions close");
        CProviderScope scope;
        CK_SLOT_ID slot = 0;
        CK_TOKEN_INFO info;
        ASSERT_TRUE(FindSlotBySerial(kSerial, slot, info));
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
        for (const auto& [labelText, id] : std::vector<std::pair<std::string, std::string>>{
                 {"twin-a", kTwinId}, {"twin-b", kTwinId}, {"single", "k1"}})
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
        {CKO_SECRET_KEY, "AES", std::string("\x00\x07\xff", 3), "twin", "AES:0007ff:twin"},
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
    EXPECT_EQ(texts, (std::vector<std::string>{"AES:0007ff:twin-a", "AES:0007ff:twin-b", "AES:k1:single"}));
    for (const TokenObject& object : objects)
        if (object.label != "single") {
            EXPECT_EQ(object.id, kTwinId);
        }
}

TEST_F(ObjectBrowserActionsTest, AChangeActsOnTheOneMatchOrOnNothing)
{
    struct Case {
        const char* name;
        ObjectChange change;
        const char* label;  // of the object chosen
        std::string value;
        const char* error;                         // empty: accepted
        std::vector<std::string> present, absent;  // in pkcs11-tool's list afterwards
    };
    const std::vector<Case> cases = {
        {"rename the single key", ObjectChange::kLabel, "single", "renamed", "", {"renamed"}, {"single"}},
        {"new ID for the single key",
         ObjectChange::kId,
         "single",
         "k2",
         "",
         {"ID:         6b32"},
         {"ID:         6b31"}},
        {"delete the single key", ObjectChange::kDelete, "single", "", "", {"twin-a", "twin-b"}, {"single"}},
        {"rename a twin",
         ObjectChange::kLabel,
         "twin-a",
         "renamed",
         "More than one object has this ID - nothing was changed.",
         {"twin-a", "twin-b"},
         {"renamed"}},
        {"new ID for a twin",
         ObjectChange::kId,
         "twin-b",
         "k9",
         "More than one object has this ID - nothing was changed.",
         {"ID:         0007ff"},
         {"6b39"}},
        {"delete a twin",
         ObjectChange::kDelete,
         "twin-a",
         "",
         "More than one object has this ID - nothing was changed.",
         {"twin-a", "twin-b"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Browse(kUserPin, [&](CommandContext& context, CCryptoUtils& utils) {
            std::vector<TokenObject> objects;
            std::string error;
            ASSERT_EQ(ReadBrowserObjects(context, utils, objects, error), CKR_OK);
            for (TokenObject& object : objects) {
                if (object.label != c.label)
                    continue;
                TokenObject before = object;
                CK_RV rv = ChangeBrowserObject(context, utils, c.change, object, c.value, error);
                EXPECT_EQ(error, c.error);
                EXPECT_EQ(rv == CKR_OK, std::string(c.error).empty());
                if (rv != CKR_OK) {
                    EXPECT_EQ(ObjectItemText(object), ObjectItemText(before)) << "the item stays";
                }
            }
        });
        std::string listed = ToolObjects();
        for (const std::string& text : c.present)
            EXPECT_TRUE(Contains(listed, text)) << text << "\n" << listed;
        for (const std::string& text : c.absent)
            EXPECT_FALSE(Contains(listed, text)) << text << "\n" << listed;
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
