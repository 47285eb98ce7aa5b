#pragma once
// What the device settings dialog does on the device, without windows: read
// the settings, save what the user changed, the three password changes and
// the factory reset. Each runs inside the command's provider scope on its
// slot and speaks through its UserInterface.

#include "command_context.h"

#include <cstdint>
#include <string>

// The values the dialog shows, as the device holds them.
struct DeviceSettingsValues {
    uint32_t minLength = 0;
    uint32_t maxLength = 0;
    uint32_t userMaxFail = 0;
    uint32_t soMaxFail = 0;
    uint32_t sessionTimeout = 0;  // minutes
    uint16_t options = 0;         // TokenOption bits
};

// The password lengths from the token information, the rest from the
// device's settings record. False, after its message, when the record
// cannot be read: then nothing may be saved, since saving would switch every
// option off.
bool ReadDeviceSettings(CommandContext& context, DeviceSettingsValues& values);

// Logs in as admin with context.adminPassword (wiped afterwards) and sends a
// setter only for what differs between device and wanted; device takes each
// value the device accepted, so another Save sends only the rest. False,
// after its message, when the login or a setter is refused.
bool SaveDeviceSettings(CommandContext& context, DeviceSettingsValues& device, const DeviceSettingsValues& wanted);

enum class PasswordAction { kChangeUser, kSetUser, kChangeAdmin };

// The texts of one password button's dialog and results (untranslated).
struct PasswordTexts {
    const char* caption;
    const char* description;
    const char* currentLabel;
    const char* newLabel;  // nullptr: the dialog's own
    const char* wrongPassword;
    const char* otherCode;  // "%s" is filled with the described code
    const char* success;
    // The two passwords as a refusal of their length names them.
    const char* currentName;
    const char* newName;
};
const PasswordTexts& PasswordActionTexts(PasswordAction action);

// The device call of a password button, with its message. Both passwords
// (UTF-8) are wiped. The device's result: CKR_OK when it accepted the change.
CK_RV ChangeDevicePassword(CommandContext& context, PasswordAction action, std::string& current, std::string& fresh);

// True for a refusal of what was typed (a wrong current password, a length
// the device refuses), which the user can correct in the same dialog.
bool RefusedWhatWasTyped(CK_RV rv);

// Asks first (No is the default); true when the user said Yes and the reset
// was sent, whatever the device answered. The token information is read
// again afterwards.
bool FactoryResetDevice(CommandContext& context);
