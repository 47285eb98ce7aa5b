// "Check for Updates...": is there a newer program, and otherwise a newer
// firmware for the selected device, which the update server then installs in
// the background. The two queries run here, with no provider scope: the
// update server's check session finalizes the provider and reads the device
// through its raw port.

#include "check_updates_command.h"

#include "command_list.h"

#include "provider_loader.h"
#include "update_rpc.h"

#include <wx/intl.h>
#include <wx/log.h>

#include <exception>

namespace {

// The main window's ID_UPDATE_EVENT; the queries have no event target, so
// nothing is ever sent with it.
constexpr int kUpdateEventId = 6000;

// True when the device with the command's serial number is still connected
// (info is then its token information): looked up in a provider scope of its
// own, ended before the session starts.
bool StillConnected(CommandContext& context, CK_TOKEN_INFO& info)
{
    CProviderScope scope;
    CK_SLOT_ID slot = 0;
    if (scope.InitializeResult() == CKR_OK && FindSlotBySerial(context.serial, slot, info))
        return true;
    context.deviceGone = true;
    context.ui.ShowError(_("The selected device is no longer connected."));
    return false;
}

}  // namespace

void RunCheckUpdates(CommandContext& context)
{
    try {
        UpdateRPC rpc(kUpdateEventId, context.updateServer, context.updateServerCA);
        std::string downloadAddress;
        if (rpc.CheckVersion(downloadAddress)) {
            // A newer program comes first; the firmware is not checked.
            if (context.ui.Ask(_("A software update is required - do you want to download and install the new "
                                 "version?"),
                               _("Update available"), false))
                context.ui.OpenInBrowser(downloadAddress);
            return;
        }
        // Another maker's provider: only the program's version is checked.
        if (vendorFunctions.count == 0)
            return;
        // Only the device the user selected is ever asked about.
        if (context.serial.empty()) {
            context.ui.ShowNotice(_("Software is up to date"), _("Up to date"));
            return;
        }
        if (CProviderScope::IsOpen()) {
            // A job holds the provider: the session would finalize it under the job.
            context.ui.ShowError(_("The device is busy - please wait until the running job has ended."));
            return;
        }
        CK_TOKEN_INFO info = {};
        if (!StillConnected(context, info))
            return;

        std::string message;
        if (!rpc.CheckForUpdate(context.serial, message)) {
            context.ui.ShowNotice(wxString::FromUTF8(message));
            return;
        }
        // The device is rewritten: the question names it, the firmware it
        // runs and what the server offers, and Enter answers No.
        wxString question =
            wxString::Format(_("An updated version of the device firmware with serial no. %s is available - do you "
                               "want to install it now?"),
                             wxString::FromUTF8(context.serial)) +
            "\n" +
            wxString::Format(_("Installed firmware: %d.%d"), int(info.firmwareVersion.major),
                             int(info.firmwareVersion.minor)) +
            "\n" + wxString::Format(_("The update server says: %s"), wxString::FromUTF8(message));
        if (!context.ui.Ask(question, wxString(), true))
            return;
        if (FirmwareUpdater* updater = context.ui.dialogs.Find<FirmwareUpdater>())
            updater->RunFirmwareUpdate(context.serial);
    } catch (const std::exception& e) {
        // The update client's texts are complete messages for the user.
        wxLogError("Update check failed: %s", e.what());
        context.ui.ShowStop(wxString::FromUTF8(e.what()));
    }
}
