// The device settings button: the settings dialog for the selected device.

#include "main_window.h"

#include "device_settings_dlg.h"

void CMainWindow::OnDeviceSettingsClick(wxCommandEvent&) {
    if (!CheckDeviceInitialized()) return;
    m_pinCache.Wipe();  // the dialog may change the user password
    if (!VendorCheck()) return;

    size_t selected = static_cast<size_t>(m_deviceChoice->GetSelection());
    CZERVSettings dialog(this, ID_MAINWINDOW, _("Device Settings"), wxDefaultPosition, wxSize(400, 300),
                         wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
    dialog.m_tokenInfo = m_tokenInfos.at(selected);
    dialog.m_slot = GetSelectedSlot();
    dialog.ShowModal();

    // The dialog refreshed the token information after a save, a
    // re-initialization or a factory reset.
    wxString page;
    FormatTokenInfo(page, dialog.m_tokenInfo);
    ShowPage(page);
    m_tokenInfos.at(selected) = dialog.m_tokenInfo;
}
