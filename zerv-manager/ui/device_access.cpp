// The device access services of the main window: the selected device, the
// user password step with its cache, and the initialized check.

#include "main_window.h"

#include "crypto_utils.h"
#include "initialize_dlg.h"
#include "manager_app.h"
#include "message_boxes.h"
#include "password_entry.h"
#include "pkcs11_guards.h"
#include "result_codes.h"
#include "token_text.h"
#include "provider_loader.h"

#include <wx/choice.h>
#include <wx/log.h>

CK_SLOT_ID CMainWindow::GetSelectedSlot() { return m_slotIds.at(static_cast<size_t>(m_deviceChoice->GetSelection())); }

std::string CMainWindow::GetSelectedSerial() { return std::string(m_deviceChoice->GetStringSelection().utf8_str()); }

std::string CMainWindow::GetUserPassword(wxWindow* parent)
{
    if (m_slotIds.empty()) {
        m_pinCache.Wipe();
        ShowErrorBox(this, _("No device selected."));
        return std::string();
    }
    std::string serial = GetSelectedSerial();
    if (serial == m_pinCache.m_serial && !m_pinCache.m_password.empty())
        return m_pinCache.m_password;

    std::string typed;
    // An empty entry is no password: it is taken as Cancel, as the prompt's
    // Cancel is, and never tried at the device.
    // With several devices listed the prompt names the one it is for.
    if (!AskPasswordBox(parent,
                        PromptForDevice(_("Please enter the user password"), SelectedTokenInfo(), m_slotIds.size()),
                        _("User password required"), typed) ||
        typed.empty())
        return std::string();

    std::string errorText;
    CK_RV rv;
    {
        // The command's scope when one is open: this step never ends it.
        CProviderScope scope;
        rv = scope.InitializeResult();
        CK_SLOT_ID slot = 0;
        CK_TOKEN_INFO info;
        if (rv != CKR_OK) {
            errorText = std::string(_("Failed to initialize library.").utf8_str());
            wxLogError("C_Initialize failed: 0x%lx", rv);
        } else if (!FindSlotBySerial(serial, slot, info)) {
            rv = CKR_TOKEN_NOT_PRESENT;
            errorText = std::string(_("The selected device is no longer connected.").utf8_str());
        } else if (wxString refusal = CurrentPasswordRefusal(_("user password"), typed); !refusal.empty()) {
            // No password of the device is that long: trying it would only
            // count as a failed login. A length outside today's lengths is
            // tried: the device keeps a password set under earlier ones.
            rv = CKR_PIN_LEN_RANGE;
            errorText = std::string(refusal.utf8_str());
        } else {
            CCryptoUtils utils(wxGetApp());
            CSessionGuard session;
            rv = utils.OpenSessionAndLogin(session, errorText, slot, typed, CKU_USER, CKF_SERIAL_SESSION);
            if (rv == CKR_OK) {
                m_pinCache.Wipe();
                m_pinCache.m_serial = serial;
                m_pinCache.m_password = typed;
            } else if (pFunctionList->C_GetTokenInfo(slot, &info) == CKR_OK) {
                if (rv == CKR_PIN_INCORRECT)
                    errorText += "\n" + std::string(WrongPasswordNote(info.flags, CKU_USER).utf8_str());
                // The device counts the refused login: the page shows it.
                int selected = m_deviceChoice->GetSelection();
                if (selected >= 0 && static_cast<size_t>(selected) < m_tokenInfos.size()) {
                    m_tokenInfos[static_cast<size_t>(selected)] = info;
                    ShowSelectedDevicePage();
                }
            }
        }
    }
    if (rv != CKR_OK) {
        WipeText(typed);
        ShowErrorBox(this, wxString::FromUTF8(errorText));
        return std::string();
    }
    return typed;
}

void CMainWindow::CheckPasswordResult(CK_RV rv)
{
    if (rv == CKR_PIN_INCORRECT)
        m_pinCache.Wipe();
}

bool CMainWindow::CheckDeviceInitialized()
{
    if (m_tokenInfos.empty()) {
        ShowErrorBox(this, _("No devices detected"));
        return false;
    }
    size_t selected = static_cast<size_t>(m_deviceChoice->GetSelection());
    CK_TOKEN_INFO info = m_tokenInfos.at(selected);
    if (info.flags & CKF_TOKEN_INITIALIZED)
        return true;

    wxString question = _("This device has not been initialized yet.") + "\n" +
                        _("Initialization is the process of configuring the PKCS11 functionality of the device and "
                          "allows you to select the Admin and User passwords.") +
                        "\n" + _("Do you want to initialize it now?");
    // Initializing sets the device's passwords and clears what it holds: Enter answers No.
    if (!AskQuestion(this, question, _("Initialize the device"), true))
        return false;

    // The refresh may list the devices in another order: the selection goes
    // back to the device that was initialized, found by its serial number,
    // so the command goes on with that device and no other.
    wxString serial = m_deviceChoice->GetString(static_cast<unsigned>(selected));
    bool initialized = InitializeDevice(info, this, std::string(serial.utf8_str()), m_slotIds.size());
    if (initialized)
        m_pinCache.Wipe();  // the device has the user password just set
    DoDeviceRefresh();
    int again = m_deviceChoice->FindString(serial, true);
    if (again == wxNOT_FOUND)
        return false;
    m_deviceChoice->SetSelection(again);
    ShowSelectedDevicePage(true);
    return initialized;
}

bool CheckFirmwareForBackup(wxWindow* parent, const CK_TOKEN_INFO& info)
{
    if (vendorFunctions.count == 0)
        return false;
    if (info.firmwareVersion.major == 1 && info.firmwareVersion.minor <= 4) {
        ShowErrorBox(parent, _("A firmware update is required - please update the device firmware and try again."));
        return false;
    }
    return true;
}
