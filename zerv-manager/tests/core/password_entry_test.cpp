// The judgement of a password before it goes to the device: lengths in bytes
// of UTF-8, as the token counts them, so nothing the token takes is refused;
// an empty entry is a Cancel, without a word.

#include "password_entry.h"
#include "scripted_user_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "é" (two bytes in UTF-8) count times.
std::string Accents(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "\xc3\xa9";
    return text;
}

const char* const kShort =
    "Error: The user password is too short - this device takes passwords of 6 to 12 bytes (in UTF-8 a character "
    "beyond ASCII takes more than one byte). Nothing was sent to the device.";
const char* const kLong =
    "Error: The user password is too long - this device takes passwords of 6 to 12 bytes (in UTF-8 a character "
    "beyond ASCII takes more than one byte). Nothing was sent to the device.";

TEST(PasswordEntryTest, EmptyIsACancelAndLengthsAreTheTokensInBytes)
{
    struct Case {
        const char* name;
        bool cancelled;
        std::string typed;
        bool accepted;
        const char* shown;  // nullptr: nothing
    };
    const Case cases[] = {
        {"cancelled", true, "", false, nullptr},
        {"empty", false, "", false, nullptr},
        {"one byte short", false, "12345", false, kShort},
        {"exactly the minimum", false, "123456", true, nullptr},
        {"three characters of six bytes", false, Accents(3), true, nullptr},
        {"exactly the maximum", false, "123456789012", true, nullptr},
        {"one byte long", false, "1234567890123", false, kLong},
        {"seven characters of fourteen bytes", false, Accents(7), false, kLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& typed = c.typed;
        ScriptedUserInterface ui;
        if (!c.cancelled)
            ui.passwords.push_back(typed);
        CK_TOKEN_INFO info = {};
        info.ulMinPinLen = 6;
        info.ulMaxPinLen = 12;
        std::string password = "left over";
        bool accepted = AskDevicePassword(ui, "Please enter the user password", "User password required",
                                          "user password", info, password);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(password, c.accepted ? typed : std::string()) << "a refused password is wiped";
        std::vector<std::string> shown;
        if (c.shown)
            shown.push_back(c.shown);
        EXPECT_EQ(ui.shown, shown);
        EXPECT_EQ(ui.passwordPrompts, std::vector<std::string>{"User password required"});
    }
}

TEST(PasswordEntryTest, WithoutAStatedMaximumOnlyTheMinimumCounts)
{
    for (CK_ULONG max : {CK_ULONG(0), CK_ULONG(CK_UNAVAILABLE_INFORMATION), CK_ULONG(3)}) {
        SCOPED_TRACE(max);
        EXPECT_EQ(PasswordLengthRefusal("user password", std::string(300, 'a'), 4, max), wxString());
        EXPECT_EQ(PasswordLengthRefusal("user password", "abc", 4, max),
                  "The user password is too short - this device takes passwords of at least 4 bytes (in UTF-8 a "
                  "character beyond ASCII takes more than one byte). Nothing was sent to the device.");
    }
}

}  // namespace
