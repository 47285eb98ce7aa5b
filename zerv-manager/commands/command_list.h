#pragma once
// Every command of the main window, one row each: its id, where it sits (menu
// or button), its label, where its body runs, what it may change, the shared
// steps it runs before its body (in the order they run) and its body. The
// window's ids, menu entries, event bindings and the bodies' declarations all
// come from this list: a new command is one row here and one function in the
// file named after it.
//
// Light on purpose: no window headers, so the bodies build and are tested
// without windows.

#include "command_context.h"

#include <wx/defs.h>
#include <wx/intl.h>

#include <initializer_list>
#include <vector>

// The steps a command runs before its body, outside any provider scope.
enum class CommandStep {
    kVendorCheck,         // the maker's provider is loaded
    kDeviceCheck,         // a device is listed
    kInitializedCheck,    // the selected device is initialized (or is now)
    kFirmwareGate,        // its firmware can back up and restore
    kForgetUserPassword,  // the cached user password is wiped: the body may change the device's passwords
    kUserPassword,        // the verified user password, asked or cached
    // The same step run by the body after its own dialogs (UserPasswordStep),
    // so that a user who cancels a dialog is never asked for a password.
    kUserPasswordAfterDialog,
    kAdminPassword,  // the admin (SO) password, as typed, with the row's prompt
};

// Where a row's body runs.
enum class CommandScope {
    // Inside the command's one provider scope, with the slot and token
    // information of the device selected in the drop-down.
    kSelectedDevice,
    // Outside any provider scope, before any device is looked for, with the
    // selected serial when one is selected (empty when none), behind a busy
    // cursor: for bodies that find their device themselves and whose
    // update-server sessions finalize the provider and open the device's raw
    // port, and for the settings, which may replace the provider.
    kOutsideProviderScope,
    // At once, without a provider scope, also with no device listed or
    // another maker's provider (the serial given when one is selected):
    // bodies that reach no device through the provider. Never refused while
    // a worker holds the device.
    kNoDevice,
};

// What a row's body may change, which the runner reads again after a body
// that says it did (CommandContext::changed).
enum class CommandChanges {
    kNothing,
    kDevicePage,  // what the information page shows of the device: its token information is read again
    kProvider,    // the provider library: the devices are listed again
};

enum class CommandPlace {
    kHelpMenu,
    kToolsMenu,
    kToolsMenuAfterSeparator,  // a separator comes first
    kButton,                   // a button of the device row, built by the window
};

// A braced list, which clang-format would spread over four lines as a block.
// clang-format off
#define ZERV_STEPS(...) {__VA_ARGS__}
// clang-format on

// X(name, id, place, label, scope, changes, steps, adminPrompt, body)
#define ZERV_COMMAND_LIST(X)                                                                                           \
    X(CHECK_UPDATES_MI, 10010, kHelpMenu, "Check for &Updates...", kOutsideProviderScope, kNothing, (), nullptr,       \
      RunCheckUpdates)                                                                                                 \
    X(ABOUT_MI, wxID_ABOUT, kHelpMenu, "&About", kNoDevice, kNothing, (), nullptr, RunAbout)                           \
    X(PREFERENCES_MI, wxID_PREFERENCES, kToolsMenu, "&Settings...", kOutsideProviderScope, kProvider, (), nullptr,     \
      RunProgramSettings)                                                                                              \
    X(FIDO2_SETTINGS_MI, 10026, kToolsMenu, "&FIDO2 Settings...", kNoDevice, kNothing, (), nullptr, RunFido2Settings)  \
    X(ENROLL_2FA_MI, 10025, kToolsMenu, "&Enroll 2FA ...", kSelectedDevice, kNothing,                                  \
      (CommandStep::kInitializedCheck, CommandStep::kUserPasswordAfterDialog), nullptr, RunEnroll2FA)                  \
    X(VERIFY_FILES_MI, 10007, kToolsMenuAfterSeparator, "&Verify files...", kNoDevice, kNothing, (), nullptr,          \
      RunVerifyFiles)                                                                                                  \
    X(SIGN_FILES_MI, 10028, kToolsMenu, "Si&gn files...", kSelectedDevice, kNothing,                                   \
      (CommandStep::kInitializedCheck, CommandStep::kUserPassword), nullptr, RunSignFiles)                             \
    X(GENERATE_EC_KEY_PAIR_MI, 10024, kToolsMenu, "Generate E&C Key Pair...", kSelectedDevice, kNothing,               \
      (CommandStep::kInitializedCheck, CommandStep::kUserPasswordAfterDialog), nullptr, RunGenerateEcKeyPair)          \
    X(GENERATE_RSA_KEY_PAIR_MI, 10014, kToolsMenu, "Generate &RSA Key Pair...", kSelectedDevice, kNothing,             \
      (CommandStep::kDeviceCheck, CommandStep::kUserPasswordAfterDialog), nullptr, RunGenerateRsaKeyPair)              \
    X(GENERATE_SYMMETRIC_KEY_MI, 10029, kToolsMenu, "Generate S&ymmetric Key...", kSelectedDevice, kNothing,           \
      (CommandStep::kInitializedCheck, CommandStep::kUserPasswordAfterDialog), nullptr, RunGenerateSymmetricKey)       \
    X(GENERATE_CSR_MI, 10020, kToolsMenu, "Generate Certificate Signing Re&quest (CSR)...", kSelectedDevice, kNothing, \
      (CommandStep::kDeviceCheck, CommandStep::kUserPasswordAfterDialog), nullptr, RunGenerateCsr)                     \
    X(REQUEST_CERT_MI, 10015, kToolsMenu, "Request Zerv &Daemon certificate...", kSelectedDevice, kNothing,            \
      (CommandStep::kVendorCheck, CommandStep::kDeviceCheck), nullptr, RunRequestDaemonCertificate)                    \
    X(IMPORT_CERT_MI, 10019, kToolsMenu, "&Import X509 Certificate...", kSelectedDevice, kNothing,                     \
      (CommandStep::kDeviceCheck), nullptr, RunImportCertificate)                                                      \
    X(IMPORT_PRIVATE_KEY_MI, 10021, kToolsMenu, "Import a &private key...", kSelectedDevice, kNothing,                 \
      (CommandStep::kDeviceCheck, CommandStep::kUserPasswordAfterDialog), nullptr, RunImportPrivateKey)                \
    X(BROWSE_OBJECTS_MI, 10023, kToolsMenu, "Bro&wse objects...", kSelectedDevice, kNothing,                           \
      (CommandStep::kInitializedCheck, CommandStep::kUserPassword), nullptr, RunBrowseObjects)                         \
    X(READ_LOGS_MI, 10022, kToolsMenuAfterSeparator, "Retrieve device &logs...", kSelectedDevice, kDevicePage,         \
      (CommandStep::kVendorCheck, CommandStep::kInitializedCheck, CommandStep::kAdminPassword),                        \
      wxTRANSLATE("Please enter the admin (SO) password to read the device logs"), RunReadLogs)                        \
    X(BACKUP_MI, 10016, kToolsMenu, "&Backup device...", kSelectedDevice, kNothing,                                    \
      (CommandStep::kVendorCheck, CommandStep::kDeviceCheck, CommandStep::kFirmwareGate), nullptr, RunBackup)          \
    X(RESTORE_MI, 10017, kToolsMenu, "Res&tore device...", kSelectedDevice, kDevicePage,                               \
      (CommandStep::kVendorCheck, CommandStep::kDeviceCheck, CommandStep::kFirmwareGate,                               \
       CommandStep::kForgetUserPassword),                                                                              \
      nullptr, RunRestore)                                                                                             \
    X(BACKUP_DOMAIN_MI, 10027, kToolsMenu, "&Manage Backup domain...", kOutsideProviderScope, kNothing, (), nullptr,   \
      RunManageBackupDomain)                                                                                           \
    X(LOGO_BUTTON, 10006, kButton, "", kNoDevice, kNothing, (), nullptr, RunOpenWebSite)                               \
    X(SETTINGS_BUTTON, 10004, kButton, "Device settings", kSelectedDevice, kDevicePage,                                \
      (CommandStep::kInitializedCheck, CommandStep::kForgetUserPassword, CommandStep::kVendorCheck), nullptr,          \
      RunDeviceSettings)                                                                                               \
    X(2FA_BUTTON, 10005, kButton, "2FA", kSelectedDevice, kNothing,                                                    \
      (CommandStep::kInitializedCheck, CommandStep::kUserPassword), nullptr, RunShowOneTimeCodes)

// The command ids, ID_BACKUP_MI and so on.
enum CommandId {
#define ZERV_COMMAND_ID(name, id, place, label, scope, changes, steps, prompt, body) ID_##name = id,
    ZERV_COMMAND_LIST(ZERV_COMMAND_ID)
#undef ZERV_COMMAND_ID
};

// The bodies.
#define ZERV_COMMAND_BODY(name, id, place, label, scope, changes, steps, prompt, body) \
    void body(CommandContext& context);
ZERV_COMMAND_LIST(ZERV_COMMAND_BODY)
#undef ZERV_COMMAND_BODY

struct CommandRow {
    int id;
    CommandPlace place;
    const char* label;  // untranslated
    CommandScope scope;
    CommandChanges changes;
    std::vector<CommandStep> steps;
    const char* adminPrompt;  // untranslated; for kAdminPassword
    void (*body)(CommandContext& context);

    // Rows that talk to a device are refused while a worker holds it.
    bool NeedsDevice() const { return scope != CommandScope::kNoDevice; }
};

// The rows in menu order.
const std::vector<CommandRow>& CommandRows();
const CommandRow* FindCommandRow(int id);
