// The judgement of a password before it goes to the device: a new one by the
// token's present lengths, a current one only by what no device password can
// be, both in bytes of UTF-8 as the token counts them; an empty prompt entry
// is a Cancel, without a word.

#include "password_entry.h"
#include "scripted_user_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "é" (two bytes in UTF-8) count times.
std::string Accents(int count)
{
    // The byte length is twice count, so the cases below can differ in characters and in bytes at
    // once.
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "\xc3\xa9";
    return text;
}

// The 6 and 12 in these texts come from the token info that the first test sets.
const char* const kShort =
    "The new user password is too short - this device takes passwords of 6 to 12 bytes (in UTF-8 a character "
    "beyond ASCII takes more than one byte). Nothing was sent to the device.";
const char* const kLong =
    "The new user password is too long - this device takes passwords of 6 to 12 bytes (in UTF-8 a character "
    "beyond ASCII takes more than one byte). Nothing was sent to the device.";
const char* const kNoDevicePassword =
    "Error: The user password is too long - no password of this device can be longer than 255 bytes (in UTF-8 a "
    "character beyond ASCII takes more than one byte). Nothing was sent to the device.";

TEST(PasswordEntryTest, ANewPasswordFitsTheTokensLengthsInBytes)
{
    struct Case {
        const char* name;
        std::string typed;
        const char* refusal;  // nullptr: taken
    };
    const Case cases[] = {
        {"empty (the caller's to judge)", "", nullptr},
        {"one byte short", "12345", kShort},
        {"exactly the minimum", "123456", nullptr},
        {"three characters of six bytes", Accents(3), nullptr},
        {"exactly the maximum", "123456789012", nullptr},
        {"one byte long", "1234567890123", kLong},
        {"seven characters of fourteen bytes", Accents(7), kLong},
    };
    // Minimum 6, maximum 12 bytes: Accents(3) is three characters but six bytes and passes, while
    // Accents(7) is fourteen bytes and is refused though only seven characters long.
    CK_TOKEN_INFO info = {};
    info.ulMinPinLen = 6;
    info.ulMaxPinLen = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty wxString means taken; an empty entry is taken here too, since judging it is
        // left to the caller.
        EXPECT_EQ(PasswordLengthRefusal("new user password", c.typed, info), wxString(c.refusal ? c.refusal : ""));
    }
}

TEST(PasswordEntryTest, WithoutAStatedMaximumOnlyTheMinimumCounts)
{
    // A maximum of 0, CK_UNAVAILABLE_INFORMATION, or one below the minimum of 4 is treated as
    // none: 300 bytes pass, and three bytes are refused with the at-least wording.
    for (CK_ULONG max : {CK_ULONG(0), CK_ULONG(CK_UNAVAILABLE_INFORMATION), CK_ULONG(3)}) {
        SCOPED_TRACE(max);
        EXPECT_EQ(PasswordLengthRefusal("user password", std::string(300, 'a'), 4, max), wxString());
        EXPECT_EQ(PasswordLengthRefusal("user password", "abc", 4, max),
                  "The user password is too short - this device takes passwords of at least 4 bytes (in UTF-8 a "
                  "character beyond ASCII takes more than one byte). Nothing was sent to the device.");
    }
}

// A current password is tried unless no device password can be it: one
// shorter or longer than the token's present lengths may have been set under
// earlier ones.
TEST(PasswordEntryTest, ACurrentPasswordIsRefusedOnlyWhenNoDevicePasswordCanBeIt)
{
    struct Case {
        const char* name;
        bool cancelled;
        std::string typed;
        bool accepted;
        const char* shown;  // nullptr: nothing
    };
    // 255 bytes is the limit: 256 ASCII bytes, or 128 two-byte characters, are refused; an empty
    // entry is refused with no message, just as a cancel is.
    const Case cases[] = {
        {"cancelled", true, "", false, nullptr},
        {"empty", false, "", false, nullptr},
        {"one byte", false, "1", true, nullptr},
        {"longer than today's maximum", false, "1234567890123", true, nullptr},
        {"the longest a device holds", false, std::string(255, 'a'), true, nullptr},
        {"one byte more", false, std::string(256, 'a'), false, kNoDevicePassword},
        {"128 characters of 256 bytes", false, Accents(128), false, kNoDevicePassword},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUserInterface ui;
        // With no password queued, AskPassword returns false, which is the cancelled case.
        if (!c.cancelled)
            ui.passwords.push_back(c.typed);
        // Pre-set so the check sees that a refusal or a cancel empties it rather than leaving it.
        std::string password = "left over";
        // The second string is the caption that the prompt records in passwordPrompts; the last
        // names the password in any refusal text.
        bool accepted = AskDevicePassword(ui, "Please enter the user password", "User password required",
                                          "user password", password);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(password, c.accepted ? c.typed : std::string()) << "a refused password is wiped";
        std::vector<std::string> shown;
        if (c.shown)
            shown.push_back(c.shown);
        EXPECT_EQ(ui.shown, shown);
        // There is one prompt per case: a refused entry is not asked for again.
        EXPECT_EQ(ui.passwordPrompts, std::vector<std::string>{"User password required"});
    }
}

TEST(PasswordEntryTest, AWrongPasswordSaysWhatTheTokensFlagsTellOfTheTriesLeft)
{
    const char* const counted = "The device counted this wrong password.";
    struct Case {
        const char* name;
        CK_FLAGS flags;
        CK_USER_TYPE user;
        std::string note;
    };
    // Most cases set CKF_TOKEN_INITIALIZED; the admin case with flags 0 is the one that reports
    // cleared data.
    const CK_FLAGS init = CKF_TOKEN_INITIALIZED;
    // The final try outranks count low, and the admin's final-try flag adds nothing for the user.
    const Case cases[] = {
        {"user, count low", init | CKF_USER_PIN_COUNT_LOW, CKU_USER, counted},
        {"user, final try", init | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, CKU_USER,
         std::string(counted) + " One try is left: the next wrong password locks it."},
        {"user, locked", init | CKF_USER_PIN_LOCKED, CKU_USER,
         std::string(counted) + " No try is left: the password is locked."},
        {"user, the admin's final try is not the user's", init | CKF_SO_PIN_FINAL_TRY, CKU_USER, counted},
        {"admin, final try", init | CKF_SO_PIN_FINAL_TRY, CKU_SO,
         std::string(counted) + " One try is left: the next wrong password locks it."},
        {"admin, data cleared", 0, CKU_SO,
         std::string(counted) + " It has now cleared its data after too many failed admin logins."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected text is built in UTF-8 and compared as a wxString.
        EXPECT_EQ(WrongPasswordNote(c.flags, c.user), wxString::FromUTF8(c.note));
    }
}

}  // namespace
