// The device list and the information page of the main window.

#include "main_window.h"

#include "fido_devices.h"
#include "message_boxes.h"
#include "provider_loader.h"
#include "token_text.h"

#include <wx/choice.h>
#include <wx/html/htmlwin.h>
#include <wx/log.h>

#include <stdexcept>

void AddInfoRow(wxString& page, const wxString& label, const wxString& value) {
    // Device texts are escaped: a label such as "<b>" shows as typed and
    // never becomes markup.
    page += "<tr><td>" + label + "</td><td><b>" + EscapeHtml(value) + "</b></td></tr>";
}

void AddInfoRowYesNo(wxString& page, const wxString& label, CK_FLAGS flag) {
    AddInfoRow(page, label, flag != 0 ? _("Yes") : _("No"));
}

namespace {

wxString Version(const CK_VERSION& v) { return wxString::Format("%d.%d", int(v.major), int(v.minor)); }

// Firmware before 1.16 has an update waiting.
bool FirmwareUpdateAvailable(const CK_TOKEN_INFO& info) {
    return info.firmwareVersion.major <= 1 && info.firmwareVersion.minor < 16;
}

}  // namespace

void FormatTokenInfo(wxString& page, const CK_TOKEN_INFO& info) {
    page += "<table>";
    AddInfoRow(page, _("Serial Number:"), TokenFieldToString(info.serialNumber, 16));
    AddInfoRow(page, _("Manufacturer:"), TokenFieldToString(info.manufacturerID, 32));
    AddInfoRow(page, _("Model:"), TokenFieldToString(info.model, 16));
    AddInfoRow(page, _("Label:"), TokenFieldToString(info.label, 32));
    AddInfoRow(page, _("Firmware Version:"), Version(info.firmwareVersion));
    AddInfoRow(page, _("Hardware Version:"), Version(info.hardwareVersion));
    AddInfoRowYesNo(page, _("HW Random Number Generator:"), info.flags & CKF_RNG);
    AddInfoRowYesNo(page, _("Initialized:"), info.flags & CKF_TOKEN_INITIALIZED);
    AddInfoRowYesNo(page, _("Wrong Security Officer PIN entered:"), info.flags & CKF_SO_PIN_COUNT_LOW);
    AddInfoRowYesNo(page, _("Security Officer PIN locked:"), info.flags & CKF_SO_PIN_LOCKED);
    AddInfoRowYesNo(page, _("User PIN Initialized:"), info.flags & CKF_USER_PIN_INITIALIZED);
    AddInfoRowYesNo(page, _("Wrong user PIN entered:"), info.flags & CKF_USER_PIN_COUNT_LOW);
    AddInfoRowYesNo(page, _("User PIN locked:"), info.flags & CKF_USER_PIN_LOCKED);
    AddInfoRow(page, _("Maximum PIN length:"), wxString::Format("%d", int(info.ulMaxPinLen & 0xFF)));
    AddInfoRow(page, _("Minimum PIN length:"), wxString::Format("%d", int(info.ulMinPinLen & 0xFF)));
    page += "</table>";
}

void CMainWindow::ShowSelectedDevicePage(bool withLibrary) {
    int selected = m_deviceChoice->GetSelection();
    if (selected < 0 || static_cast<size_t>(selected) >= m_tokenInfos.size()) return;
    const CK_TOKEN_INFO& info = m_tokenInfos[static_cast<size_t>(selected)];
    wxString page = withLibrary ? m_libraryTable : wxString();
    FormatTokenInfo(page, info);
    if (FirmwareUpdateAvailable(info) && vendorFunctions.count != 0)
        page += "<p>" + _("A firmware upgrade is available for this device.") + "</p>";
    ShowPage(page);
}

bool CMainWindow::DoDeviceRefresh() {
    if (DeviceBusy()) {
        // A worker's job holds the provider: the list stays as it is.
        wxLogMessage("Device refresh refused while the device is busy");
        return false;
    }
    m_deviceChoice->Clear();
    m_tokenInfos.clear();
    m_slotIds.clear();
    if (pFunctionList == nullptr) {
        ShowPage(_("Failed to load Zerv dynamic library."));
        return true;
    }
    CProviderScope scope;
    if (scope.InitializeResult() != CKR_OK) return true;
    try {
        ShowPage(wxString());
        CK_ULONG count = 0;
        if (pFunctionList->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) {
            ShowPage("Failed to list HSM slots.");
            return true;
        }
        if (count == 0) {
            ShowPage("No device slots found - on Windows 1903 and later please run as Administrator.");
            return true;
        }
        CK_INFO libraryInfo = {};
        pFunctionList->C_GetInfo(&libraryInfo);
        wxString page = "<table>";
        AddInfoRow(page, _("Library Version:"), Version(libraryInfo.libraryVersion));
        page += "</table>";
        m_libraryTable = page;

        std::vector<CK_SLOT_ID> slots(count);
        if (pFunctionList->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) {
            ShowPage("Failed to list HSM slots.");
            return true;
        }
        slots.resize(count);
        wxString errors;
        bool firmwareUpdate = false;
        for (CK_ULONG i = 0; i < slots.size(); ++i) {
            CK_TOKEN_INFO info = {};
            if (pFunctionList->C_GetTokenInfo(slots[i], &info) != CKR_OK) {
                wxString message = wxString::Format(_("Failed to get HSM info for slot %lu"), i);
                wxLogMessage("%s", message);
                errors += message + "<br/>";
                continue;
            }
            m_deviceChoice->Append(TokenSerialNumber(info));
            m_tokenInfos.push_back(info);
            m_slotIds.push_back(slots[i]);
            if (i == 0) {
                FormatTokenInfo(page, info);
                ShowPage(page);
            }
            if (FirmwareUpdateAvailable(info)) firmwareUpdate = true;
        }
        if (m_tokenInfos.empty()) {
            std::vector<std::string> paths, names;
            EnumFIDO(paths, names);
            errors += _("No PKCS#11 compatible HSMs were found.") + "<br/><br/>";
            if (!names.empty()) {
                errors += _("Found a FIDO security key: ") + EscapeHtml(wxString::FromUTF8(names[0])) + "<br/>" +
                          _("Only FIDO functions will be available.") + "<br/>";
            }
            ShowPage(errors);
        }
        if (!m_tokenInfos.empty()) m_deviceChoice->SetSelection(0);
        if (firmwareUpdate && vendorFunctions.count != 0) {
            ShowWarning(this,
                        _("A firmware upgrade is available for this device.\nYou can update the firmware by going "
                          "to Help->Check for updates..."),
                        _("Firmware update available"));
        }
    } catch (const std::exception& e) {
        ShowPage(wxString::FromUTF8(e.what()));
    }
    return true;
}
