// The device list and the information page of the main window.

#include "main_window.h"

#include "fido_devices.h"
#include "lib_config.h"
#include "message_boxes.h"
#include "provider_loader.h"
#include "token_text.h"

#include <wx/choice.h>
#include <wx/display.h>
#include <wx/html/htmlwin.h>
#include <wx/log.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <stdexcept>

void AddInfoRow(wxString& page, const wxString& label, const wxString& value)
{
    // Device texts are escaped: a label such as "<b>" shows as typed and
    // never becomes markup.
    page += "<tr><td>" + label + "</td><td><b>" + EscapeHtml(value) + "</b></td></tr>";
}

void AddInfoRowYesNo(wxString& page, const wxString& label, CK_FLAGS flag)
{
    AddInfoRow(page, label, flag != 0 ? _("Yes") : _("No"));
}

namespace {

wxString Version(const CK_VERSION& v) { return wxString::Format("%d.%d", int(v.major), int(v.minor)); }

// Firmware before 1.16 has an update waiting.
bool FirmwareUpdateAvailable(const CK_TOKEN_INFO& info)
{
    return info.firmwareVersion.major <= 1 && info.firmwareVersion.minor < 16;
}

// The networked device the provider's configuration in force names
// ("transport": "address" and "port"), as "address:port"; empty when it names
// none or cannot be read (the provider then uses USB).
std::string ConfiguredDaemon(const std::string& path)
{
    std::string text;
    CConfig::FileIdentity identity;
    nlohmann::json root;
    // As the provider reads it: the first JSON value, whatever follows.
    if (!ReadSettingsFile(path, text, identity).empty() || !ParseSettingsJson(text, root, true).empty())
        return std::string();
    if (!root.is_object())
        return std::string();
    auto transport = root.find("transport");
    if (transport == root.end() || !transport->is_object())
        return std::string();
    auto address = transport->find("address");
    auto port = transport->find("port");
    if (address == transport->end() || !address->is_string() || port == transport->end() || !port->is_number())
        return std::string();
    double number = port->get<double>();
    if (!(number >= 1 && number <= 65535))
        return std::string();
    return address->get<std::string>() + ":" + std::to_string(static_cast<int>(number));
}

// What a Linux user can do when the provider lists no device: start or
// reach the networked device the configuration names, or connect a USB
// device and let the user open it through the udev rule.
wxString NoSlotsPage()
{
    wxString page = "No device slots found.<br/><br/>";
    std::string config = ProviderConfigInForce();
    std::string daemon = config.empty() ? std::string() : ConfiguredDaemon(config);
    if (!daemon.empty()) {
        page += wxString::Format(_("The networked device at %s cannot be reached. Check that its daemon is running "
                                   "and that this address and port in %s are right, then press Refresh."),
                                 "<b>" + EscapeHtml(wxString::FromUTF8(daemon)) + "</b>",
                                 EscapeHtml(wxString::FromUTF8(config)));
        return page;
    }
    page += "<ul><li>" + _("No device is connected: connect one, then press Refresh.") + "</li><li>" +
            wxString::Format(_("The udev rule %s is not installed: without it your user cannot open the device. "
                               "Copy it from %s (where the install puts it) to /etc/udev/rules.d, run \"sudo "
                               "udevadm control --reload-rules\", then connect the device again."),
                             "<b>" ZERV_UDEV_RULE_NAME "</b>", ZERV_UDEV_RULE_DIR) +
            "</li></ul>";
    return page;
}

// The FIDO authenticators attached, named on a page that lists no token:
// the first one's product, and that only FIDO functions work. Empty when
// none is attached.
wxString FidoKeysText()
{
    std::vector<std::string> paths, names;
    EnumFIDO(paths, names);
    if (names.empty())
        return wxString();
    return _("Found a FIDO security key: ") + EscapeHtml(wxString::FromUTF8(names[0])) + "<br/>" +
           _("Only FIDO functions will be available.") + "<br/>";
}

// Grows the window (never shrinks it, never past the screen) until the page
// shows whole: at the usual size the device table's last rows were under
// the window's edge, and overlay scroll bars do not show that there is more.
// A page longer than the screen scrolls. The refresh at start-up runs before
// the window has its size and is shown: it grows once it is.
void GrowToShowPage(wxTopLevelWindow* window, wxHtmlWindow* page)
{
    if (!window->IsShown()) {
        window->CallAfter([window, page] {
            if (window->IsShown())
                GrowToShowPage(window, page);
        });
        return;
    }
    if (page->GetInternalRepresentation() == nullptr || window->IsMaximized())
        return;
    window->Layout();
    int missing = page->GetInternalRepresentation()->GetHeight() - page->GetClientSize().y;
    if (missing <= 0)
        return;
    wxRect screen = wxDisplay(window).GetClientArea();
    wxRect frame = window->GetRect();
    int height = std::min(frame.height + missing, screen.height);
    if (height <= frame.height)
        return;
    window->SetSize(wxSize(frame.width, height));
    if (window->GetRect().GetBottom() > screen.GetBottom())
        window->Move(frame.x, screen.GetBottom() - height + 1);
}

}  // namespace

void FormatTokenInfo(wxString& page, const CK_TOKEN_INFO& info)
{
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

void CMainWindow::ShowSelectedDevicePage(bool withLibrary, const wxString& note)
{
    int selected = m_deviceChoice->GetSelection();
    if (selected < 0 || static_cast<size_t>(selected) >= m_tokenInfos.size())
        return;
    const CK_TOKEN_INFO& info = m_tokenInfos[static_cast<size_t>(selected)];
    wxString page = withLibrary ? m_libraryTable : wxString();
    if (!note.empty())
        page += "<p>" + note + "</p>";
    FormatTokenInfo(page, info);
    if (FirmwareUpdateAvailable(info) && vendorFunctions.count != 0)
        page += "<p>" + _("A firmware upgrade is available for this device.") + "</p>";
    ShowPage(page);
    GrowToShowPage(this, m_infoPage);
}

bool CMainWindow::DoDeviceRefresh()
{
    if (DeviceBusy()) {
        // A worker's job holds the provider: the list stays as it is.
        wxLogMessage("Device refresh refused while the device is busy");
        return false;
    }
    // The device the user chose stays chosen, found again by its serial
    // number: the next command acts on it, wherever it is listed now.
    const wxString selectedSerial = m_deviceChoice->GetStringSelection();
    m_deviceChoice->Clear();
    m_tokenInfos.clear();
    m_slotIds.clear();
    if (pFunctionList == nullptr) {
        // The reason (the file, and why it did not load) follows on the page.
        wxString page = _("Failed to load Zerv dynamic library.");
        if (!m_loadFailure.empty())
            page += "<br/>" + EscapeHtml(m_loadFailure);
        ShowPage(page);
        return true;
    }
    CProviderScope scope;
    if (scope.InitializeResult() != CKR_OK)
        return true;
    try {
        ShowPage(wxString());
        CK_ULONG count = 0;
        if (pFunctionList->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) {
            ShowPage("Failed to list HSM slots.");
            return true;
        }
        if (count == 0) {
            // No token at all: an authenticator may still be there (the
            // device's own FIDO2 interface works without the provider).
            wxString fido = FidoKeysText();
            ShowPage(NoSlotsPage() + (fido.empty() ? wxString() : "<br/>" + fido));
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
            if (FirmwareUpdateAvailable(info))
                firmwareUpdate = true;
        }
        if (m_tokenInfos.empty()) {
            wxString none = errors + _("No PKCS#11 compatible HSMs were found.") + "<br/><br/>" + FidoKeysText();
            if (!selectedSerial.empty())
                none = wxString::Format(_("The device %s is no longer connected."), EscapeHtml(selectedSerial)) +
                       "<br/><br/>" + none;
            ShowPage(none);
            GrowToShowPage(this, m_infoPage);
        } else {
            // Only when the chosen device is gone does the selection move,
            // to the first device, and the page says so.
            int again = selectedSerial.empty() ? wxNOT_FOUND : m_deviceChoice->FindString(selectedSerial, true);
            m_deviceChoice->SetSelection(again == wxNOT_FOUND ? 0 : again);
            wxString note;
            if (!selectedSerial.empty() && again == wxNOT_FOUND)
                note = wxString::Format(_("The device %s is no longer connected."), EscapeHtml(selectedSerial));
            ShowSelectedDevicePage(true, note);
        }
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
