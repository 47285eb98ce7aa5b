// The steps that the main window's commands share, beside the vendor check.

#include "main_window.h"

#include "message_boxes.h"

#include <wx/choice.h>

bool CMainWindow::DeviceCheck()
{
    if (!m_slotIds.empty())
        return true;
    ShowErrorBox(this, _("No device selected"));
    return false;
}

CK_TOKEN_INFO CMainWindow::SelectedTokenInfo()
{
    return m_tokenInfos.at(static_cast<size_t>(m_deviceChoice->GetSelection()));
}

bool CMainWindow::FirmwareGate() { return CheckFirmwareForBackup(this, SelectedTokenInfo()); }
