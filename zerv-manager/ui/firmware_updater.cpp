/*
 * Gives the firmware-update interface a window implementation. It passes the serial number to the
 * main window's StartFirmwareUpdate and returns its result, with the busy cursor suspended
 * meanwhile.
 */
#include "firmware_updater.h"

#include "check_updates_command.h"
#include "main_window.h"
#include "window_user_interface.h"

#include <wx/utils.h>

namespace {

class CFirmwareUpdaterWindow : public FirmwareUpdater, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    bool RunFirmwareUpdate(const std::string& serial) override
    {
        wxBusyCursorSuspender idle;
        return m_ui.Window()->StartFirmwareUpdate(serial);
    }
};

}  // namespace

void ProvideFirmwareUpdater(CWindowUserInterface& ui) { ui.Install<FirmwareUpdater, CFirmwareUpdaterWindow>(); }
