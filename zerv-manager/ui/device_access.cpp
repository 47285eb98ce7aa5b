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
    if (!AskPasswordBox(parent, _("Please enter the user password"), _("User password required"), typed) ||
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
        } else if (wxString refusal = PasswordLengthRefusal(_("user password"), typed, info); !refusal.empty()) {
            // A length the device refuses anyway would only count as a failed login.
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
    bool initialized = InitializeDevice(info, this, std::string(serial.utf8_str()));
    DoDeviceRefresh();
    int again = m_deviceChoice->FindString(serial, true);
    if (again == wxNOT_FOUND)
        return false;
    m_deviceChoice->SetSelection(again);
    ShowSelectedDevicePage(true);
    return initialized;
}

namespace {

// What a refused re-initialization says: the admin password is checked as
// the current one, and the device counts each wrong one. The flags are the
// token's after the refusal.
wxString WrongCurrentAdminPassword(CK_FLAGS flags)
{
    wxString text =
        _("Failed to initialize the HSM - the admin (SO) password is not the device's current one. "
          "Re-initializing needs the current admin password, and the device counts each wrong one as a "
          "failed admin login.");
    if (!(flags & CKF_TOKEN_INITIALIZED))
        text += "\n" + _("The device has now cleared its data after too many failed admin logins.");
    else if (flags & CKF_SO_PIN_FINAL_TRY)
        text += "\n" + _("The device reports that the next wrong admin password is the last try it allows.");
    else if (flags & CKF_SO_PIN_COUNT_LOW)
        text += "\n" + _("The device reports failed admin logins since the last correct one.");
    return text;
}

}  // namespace

bool InitializeDevice(CK_TOKEN_INFO& info, wxWindow* parent, const std::string& serial)
{
    // An initialized device is re-initialized (the device settings): its
    // current admin password is needed, and it loses what it holds.
    const bool again = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
    CInitializeDlg dialog(parent, kDialogId, _("Initialize the device"), wxDefaultPosition, wxDefaultSize,
                          wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
    dialog.m_soPassword->SetMaxLength(info.ulMaxPinLen);
    dialog.m_minLength = static_cast<unsigned>(info.ulMinPinLen);
    dialog.SetTokenLimits(info.ulMinPinLen, info.ulMaxPinLen);
    if (again)
        dialog.AskForCurrentAdminPassword();
    if (dialog.ShowModal() != wxID_OK)
        return false;

    std::string label = TokenLabelField(std::string(dialog.m_label->GetValue().utf8_str()));
    std::string soPin(dialog.m_soPassword->GetValue().utf8_str());
    std::string userPin(dialog.m_userPassword->GetValue().utf8_str());
    auto wipe = [&] {
        WipeText(soPin);
        WipeText(userPin);
    };
    auto bytes = [](std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(&s[0]); };

    if (again) {
        // Nothing of it can be undone: Enter answers No.
        wxString question = wxString::Format(
            _("Re-initializing the device %s (label \"%s\") erases every key, certificate and one-time-code secret "
              "on it. This cannot be undone.\nDo you want to re-initialize it?"),
            TokenSerialNumber(info), TokenFieldToString(info.label, sizeof(info.label)));
        if (!AskQuestion(parent, question, _("Re-Initialize Zerv"), true)) {
            wipe();
            return false;
        }
    }

    // The command's scope when one is open (re-initialization from the
    // device settings); the device is found again by its serial number.
    CProviderScope scope;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO current;
    if (!FindSlotBySerial(serial, slot, current)) {
        wipe();
        ShowErrorBox(parent, _("The selected device is no longer connected."));
        return false;
    }
    CK_RV rv = pFunctionList->C_InitToken(slot, bytes(soPin), soPin.size(), bytes(label));
    if (rv != CKR_OK) {
        wipe();
        // The device may have counted a failed admin login: the caller shows it.
        if (pFunctionList->C_GetTokenInfo(slot, &current) == CKR_OK)
            info = current;
        ShowErrorBox(parent, again && rv == CKR_PIN_INCORRECT
                                 ? WrongCurrentAdminPassword(current.flags)
                                 : wxString::Format(_("Failed to initialize the HSM, code %s"), DescribeResult(rv)));
        return false;
    }
    CK_SESSION_HANDLE session = 0;
    rv = pFunctionList->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_OK)
        rv = pFunctionList->C_Login(session, CKU_SO, bytes(soPin), soPin.size());
    if (rv == CKR_OK)
        rv = pFunctionList->C_InitPIN(session, bytes(userPin), userPin.size());
    pFunctionList->C_CloseAllSessions(slot);
    pFunctionList->C_GetTokenInfo(slot, &info);
    wipe();
    if (rv != CKR_OK)
        ShowErrorBox(parent, wxString::Format(_("Failed to set user password, code %s"), DescribeResult(rv)));
    else
        ShowNotice(parent, _("Device Initialized."), _("Success"));
    return true;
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
