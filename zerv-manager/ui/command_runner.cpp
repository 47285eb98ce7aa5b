// The one runner of the command list: a row's steps outside any provider
// scope, then its body inside exactly one scope, on the device the user
// selected and on no other.

#include "main_window.h"

#include "manager_app.h"
#include "manager_config.h"
#include "message_boxes.h"
#include "password_entry.h"
#include "function_list.h"
#include "window_user_interface.h"

#include <wx/choice.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <exception>
#include <memory>

bool CMainWindow::RunSteps(const CommandRow& row, CommandContext& context)
{
    for (CommandStep step : row.steps) {
        switch (step) {
        case CommandStep::kVendorCheck:
            if (!VendorCheck())
                return false;
            break;
        case CommandStep::kDeviceCheck:
            if (!DeviceCheck())
                return false;
            break;
        case CommandStep::kInitializedCheck:
            if (!CheckDeviceInitialized())
                return false;
            break;
        case CommandStep::kFirmwareGate:
            if (!FirmwareGate())
                return false;
            break;
        case CommandStep::kForgetUserPassword: m_pinCache.Wipe(); break;
        case CommandStep::kUserPassword:
            context.userPassword = GetUserPassword(this);
            if (context.userPassword.empty())
                return false;
            break;
        case CommandStep::kUserPasswordAfterDialog: break;  // the body's, through UserPasswordStep
        case CommandStep::kAdminPassword:
            if (!AskDevicePassword(
                    context.ui,
                    PromptForDevice(wxGetTranslation(row.adminPrompt), SelectedTokenInfo(), context.listedDevices),
                    _("Enter Password"), _("admin (SO) password"), context.adminPassword))
                return false;
            break;
        }
    }
    return true;
}

namespace {

// What the one catch of a command says.
void ShowCommandFailure(wxWindow* window, const CommandRow& row, const std::exception& e)
{
    wxLogError("Command %d failed: %s", row.id, e.what());
    ShowErrorBox(window, wxString::Format(_("The command failed: %s"), wxString::FromUTF8(e.what())));
}

}  // namespace

void CMainWindow::RunCommand(const CommandRow& row)
{
    if (DeviceBusy() && row.NeedsDevice()) {
        ShowErrorBox(this, _("The device is busy - please wait until the running job has ended."));
        return;
    }
    CWindowUserInterface ui(this, this);
    CommandContext context(ui);
    context.log = wxGetApp();
    context.updateServer = m_config.m_updateServer;
    context.updateServerCA = m_config.m_updateServerCA;
    context.listedDevices = m_slotIds.size();
    if (!RunSteps(row, context))
        return;
    context.config = &m_config;
    context.providerLibrary = &s_library;
    if (row.scope != CommandScope::kSelectedDevice) {
        // The body finds its device itself and never acts on another than
        // the selected one when one is selected. A kNoDevice row
        // (verification, the about box, the FIDO2 dialog) reaches no device
        // through the provider and works with none listed.
        if (m_deviceChoice->GetSelection() != wxNOT_FOUND)
            context.serial = GetSelectedSerial();
        {
            // A body that asks the update server blocks the window meanwhile.
            std::unique_ptr<wxBusyCursor> busy(row.scope == CommandScope::kOutsideProviderScope ? new wxBusyCursor
                                                                                                : nullptr);
            try {
                row.body(context);
            } catch (const std::exception& e) {
                ShowCommandFailure(this, row, e);
            }
        }
        if (context.deviceGone || (context.changed && row.changes == CommandChanges::kProvider))
            DoDeviceRefresh();
        return;
    }
    if (m_deviceChoice->GetSelection() == wxNOT_FOUND) {
        ShowErrorBox(this, _("No device selected"));
        return;
    }
    context.serial = GetSelectedSerial();

    bool gone = false;
    {
        wxBusyCursor busy;
        Refresh();
        Update();
        try {
            {
                CProviderScope scope;
                if (!FindSlotBySerial(context.serial, context.slot, context.tokenInfo)) {
                    gone = true;
                } else {
                    row.body(context);
                    if (context.userPasswordRefused)
                        m_pinCache.Wipe();
                    if (context.deviceGone) {
                        // The body has said so; the list is read again below.
                    } else if (context.changed && row.changes == CommandChanges::kDevicePage) {
                        // What the page shows of the device is read again.
                        CK_TOKEN_INFO refreshed = {};
                        if (pFunctionList->C_GetTokenInfo(context.slot, &refreshed) == CKR_OK)
                            context.tokenInfo = refreshed;
                        int selected = m_deviceChoice->GetSelection();
                        if (selected >= 0 && static_cast<size_t>(selected) < m_tokenInfos.size())
                            m_tokenInfos[static_cast<size_t>(selected)] = context.tokenInfo;
                        ShowSelectedDevicePage();
                    }
                }
            }
            // What the body left for after the scope (signing, whose own
            // context finalizes the provider) runs with no scope open.
            if (context.afterProviderScope && !gone && !context.deviceGone)
                context.afterProviderScope(context);
        } catch (const std::exception& e) {
            ShowCommandFailure(this, row, e);
        }
    }
    if (context.deviceGone) {
        DoDeviceRefresh();
    } else if (gone) {
        // Nothing was sent to any device: the list is shown as it is now.
        wxLogMessage("Device %s is no longer connected", wxString::FromUTF8(context.serial));
        ShowErrorBox(this, _("The selected device is no longer connected."));
        DoDeviceRefresh();
    }
}
