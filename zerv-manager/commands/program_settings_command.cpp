// "Settings...": the program's settings and the provider's network
// configuration in the settings dialog, then the provider library the user
// chose loaded in place of the old one.

#include "program_settings_command.h"

#include "command_list.h"

#include "manager_config.h"
#include "provider_loader.h"

#include <wx/intl.h>
#include <wx/log.h>

void RunProgramSettings(CommandContext& context)
{
    CConfig& config = *context.config;
    ProgramSettingsAnswer answer;
    ProgramSettingsDialog* dialog = context.ui.dialogs.Find<ProgramSettingsDialog>();
    if (dialog == nullptr || !dialog->AskProgramSettings(config, answer))
        return;
    std::string why;
    auto loadFailed = [&context, &why] {
        wxLogWarning("Failed to load shared library: %s", wxString::FromUTF8(why));
        context.ui.ShowError(LoadFailureMessage(why));
    };

    if (answer.library != config.m_pkcs11Lib) {
        // The old library is unloaded only once the new one is bound; a
        // library that fails keeps the old one and the settings file's path,
        // while the dialog's other changes are still saved below.
        if (iReplaceLib(context.providerLibrary, answer.library, &why) == kLoadOk) {
            config.m_pkcs11Lib = answer.library;
            config.m_dirty = true;
        } else {
            loadFailed();
        }
        context.changed = true;
    } else if (answer.providerConfigChanged && vendorFunctions.count == kVendorFunctionCount) {
        // Our provider reads its configuration when it is loaded: loaded
        // afresh, it lists the networked device just set (or no longer).
        if (iReloadLib(context.providerLibrary, config.m_pkcs11Lib, &why) != kLoadOk)
            loadFailed();
        context.changed = true;
    }
    if (config.m_dirty && !config.SaveConfig())
        context.ui.ShowError(_("Failed to save the settings.") + "\n" + wxString(config.m_failure.c_str(), wxConvFile));
}
