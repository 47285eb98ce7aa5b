/*
 * Manages a device's backup domain through update-server sessions that m_rpc opens with the server
 * address and CA bundle given at construction. The dialog shows an explanation, a line naming the
 * device the buttons act on, and two buttons. Each button first calls GetSingleDevice, which lists
 * the devices again, refreshes that line and refuses unless exactly one device, the selected one
 * if any, is plugged in. Create asks for confirmation and makes one call. Join opens a session,
 * asks the user while the new device is plugged in, then sends the answer. Exceptions from either
 * button end in a stop box, and CBackupDomainWindow offers the dialog to the window user
 * interface.
 */
#include "backup_domain_dlg.h"

#include "backup_domain_actions.h"
#include "backup_domain_command.h"
#include "dialog_pattern.h"
#include "window_ids.h"
#include "message_boxes.h"
#include "provider_loader.h"
#include "window_user_interface.h"

#include <wx/button.h>
#include <wx/html/htmlwin.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <exception>

namespace {

// The width of the device text, as wide as the button column's spacer.
constexpr int kDeviceTextWrap = 440;

}  // namespace

// Both buttons go to handlers; OK and Cancel are left to wxDialog's own handling.
wxBEGIN_EVENT_TABLE(CBackupDomainDlg, wxDialog)
    EVT_BUTTON(ID_JOIN_BUTTON, CBackupDomainDlg::OnJoinDomainButtonClick)
    EVT_BUTTON(ID_CREATE_BUTTON, CBackupDomainDlg::OnCreateDomainButtonClick)
wxEND_EVENT_TABLE()

CBackupDomainDlg::CBackupDomainDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                   const wxSize& size, long style, const std::string& selectedSerial,
                                   const std::string& serverAddress, const std::string& caBundle)
    : m_rpc(ID_UPDATE_EVENT, serverAddress, caBundle), m_selectedSerial(selectedSerial)
{
    // m_rpc is already built by the initializer list; the controls are made inside the window
    // creation through the callback.
    CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
    // The session's progress texts come here; nobody shows them.
    m_rpc.SetEventTarget(this);
}

void CBackupDomainDlg::CreateControls()
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);

    wxHtmlWindow* explanation =
        new wxHtmlWindow(this, ID_HTML_WINDOW, wxDefaultPosition, wxSize(300, 220),
                         wxHW_SCROLLBAR_AUTO | wxSUNKEN_BORDER | wxHSCROLL | wxVSCROLL, "htmlWindow");
    explanation->SetPage(
        _("Backups can only be restored to devices in the same backup domain. Each device is shipped with a unique "
          "backup domain. To allow backups from one device to be restored to a different device (for disaster "
          "recovery purposes) they have to be on the same backup domain.<br>\nTo join a new device to a existing "
          "backup domain, plug in a device on the current domain and click Join. When prompted, insert the new "
          "device which will then be joined to the domain.\n<br>\n<b>Creating a new backup domain or joining a "
          "domain will render backups made in the previous domain unusable.</b><br>It is recommended to perform a "
          "factory reset after creating a new domain."));
    // Proportion 1 with Expand gives the explanation all the height the dialog gains when it is
    // resized.
    top->Add(explanation, wxSizerFlags(1).Expand().Border(wxALL));

    // Which device the buttons act on, so that the user knows before pressing.
    m_deviceText = new wxStaticText(this, ID_DEVICE_TEXT, wxEmptyString);
    top->Add(m_deviceText, wxSizerFlags().Border(wxLEFT | wxRIGHT));
    // Without bound listing functions the device line stays empty until a button press reports the
    // missing functions.
    if (DeviceListingBound()) {
        CDeviceList devices;
        // First is only asked for when at least one device is listed; otherwise an empty serial is
        // passed.
        ShowDevices(devices.Count(), devices.Count() > 0 ? devices.First() : "");
    }
    // This 450-wide spacer fixes the dialog's minimum width, which the 440 wrap of the device text
    // stays within.
    top->Add(450, 5);

    // One column of buttons, both as wide as the wider.
    wxBoxSizer* column = new wxBoxSizer(wxVERTICAL);
    column->Add(new wxButton(this, ID_JOIN_BUTTON, _("Join a new device to the current device domain")),
                wxSizerFlags().Expand().Border(wxALL));
    column->Add(new wxButton(this, ID_CREATE_BUTTON, _("Create a new backup domain")),
                wxSizerFlags().Expand().Border(wxALL));
    top->Add(column, wxSizerFlags().Centre());

    AddOkCancelButtons(this, top);
}

// Example: count 1, m_selectedSerial "A", first "B" passes the count tests and the empty-selection
// test, fails the match, and lands in the last branch, naming A as not plugged in and B as the one
// present.
void CBackupDomainDlg::ShowDevices(int count, const std::string& first)
{
    const wxString selected = wxString::FromUTF8(m_selectedSerial);
    wxString text;
    if (count > 1) {
        // Both buttons refuse to act with more than one device plugged in.
        text = m_selectedSerial.empty()
                   ? _("More than one device is plugged in. Creating or joining a backup domain needs one device "
                       "only: unplug every device but the one to act on before pressing a button.")
                   : wxString::Format(_("More than one device is plugged in. Creating or joining a backup domain "
                                        "needs one device only: unplug every device but the one to act on, %s "
                                        "(selected in the main window), before pressing a button."),
                                      selected);
    } else if (count == 0) {
        text = m_selectedSerial.empty()
                   ? _("No device is plugged in: plug in the one device to act on before pressing a button.")
                   : wxString::Format(_("No device is plugged in: plug in the one device to act on, %s (selected "
                                        "in the main window), before pressing a button."),
                                      selected);
    } else if (m_selectedSerial.empty()) {
        text = wxString::Format(_("The buttons act on the one device plugged in: %s"), wxString::FromUTF8(first));
    } else if (first == m_selectedSerial) {
        text = wxString::Format(_("The buttons act on the device selected in the main window: %s"), selected);
    } else {
        text = wxString::Format(_("The buttons act on the device selected in the main window, %s, which is not "
                                  "plugged in: the device plugged in is %s."),
                                selected, wxString::FromUTF8(first));
    }
    m_deviceText->SetLabel(text);
    // Wrap works on the label just set, so it has to follow SetLabel.
    m_deviceText->Wrap(kDeviceTextWrap);
    Layout();  // the explanation above gives way to a longer text
}

// Every empty return has already shown a box saying why, so callers simply return on an empty
// serial.
std::string CBackupDomainDlg::GetSingleDevice()
{
    if (!DeviceListingBound()) {
        ShowErrorBox(this, NoVendorFunctionsMessage());
        return std::string();
    }
    CDeviceList devices;
    // What the dialog says follows the devices found now.
    ShowDevices(devices.Count(), devices.Count() > 0 ? devices.First() : "");
    switch (devices.Count()) {
    case 0: ShowErrorBox(this, _("No devices found.")); return std::string();
    case 1: break;
    default:
        ShowErrorBox(this, _("More than one device was found - ensure that only one device is plugged in."));
        return std::string();
    }
    std::string serial = devices.First();
    // With no device selected in the main window, whichever single device is plugged in is
    // accepted.
    if (!m_selectedSerial.empty() && serial != m_selectedSerial) {
        // Another device than the one the user chose: nothing is sent.
        wxLogMessage("Backup domain: device %s found, %s selected", wxString::FromUTF8(serial),
                     wxString::FromUTF8(m_selectedSerial));
        ShowErrorBox(this, _("The selected device is no longer connected."));
        return std::string();
    }
    return serial;
}

void CBackupDomainDlg::OnCreateDomainButtonClick(wxCommandEvent&)
{
    try {
        std::string serial = GetSingleDevice();
        if (serial.empty())
            return;
        // The device's older backups stop restoring on it: Enter answers No.
        if (!AskQuestion(this,
                         wxString::Format(_("Create a new backup domain for the device with serial no. %s?"),
                                          wxString::FromUTF8(serial)) +
                             "\n" + _("Backups made before can no longer be restored on this device."),
                         _("Create a new backup domain"), true))
            return;
        std::string message;
        bool created;
        {
            // The busy cursor is scoped to the server call alone, so it is gone before any result
            // box opens.
            wxBusyCursor busy;
            created = m_rpc.CreateDomain(serial, message);
        }
        if (created)
            ShowNotice(this, _("New backup domain created."));
        else
            ShowErrorBox(this, wxString::Format(_("Failed to create backup domain: %s"), wxString::FromUTF8(message)));
    } catch (const std::exception& e) {
        wxLogError("Backup domain creation failed: %s", wxString::FromUTF8(e.what()));
        ShowStopBox(this, wxString::FromUTF8(e.what()));
    }
}

namespace {

// Which device joined whose domain: the one device plugged in now beside the
// domain's own joined it.
wxString JoinedDevices(const std::string& owner)
{
    // When OnlyOtherThan gives no serial, for instance when no other device is listed, the text
    // names only the owner's domain.
    CDeviceList devices;
    if (const char* joined = devices.OnlyOtherThan(owner))
        return wxString::Format(_("The device with serial no. %s joined the backup domain of the device with serial "
                                  "no. %s."),
                                wxString::FromUTF8(joined), wxString::FromUTF8(owner));
    return wxString::Format(_("The backup domain is that of the device with serial no. %s."),
                            wxString::FromUTF8(owner));
}

}  // namespace

void CBackupDomainDlg::OnJoinDomainButtonClick(wxCommandEvent&)
{
    try {
        // The device plugged in now is the one already in the wanted domain.
        std::string serial = GetSingleDevice();
        if (serial.empty())
            return;
        std::string message, session;
        bool prompt = false;
        bool started;
        {
            wxBusyCursor busy;
            started = m_rpc.JoinDomain(serial, message, session, prompt);
        }
        // A session that starts without asking the server's question is treated as failed too, and
        // nothing more is sent.
        if (!started || !prompt) {
            ShowErrorBox(this, wxString::Format(_("Failed to initiate domain join: %s"), wxString::FromUTF8(message)));
            return;
        }
        // While the question is open the user plugs in the new device. Yes
        // replaces that device's domain (its older backups stop restoring):
        // No is the default.
        bool join = AskQuestion(this,
                                wxString::FromUTF8(message) + "\n" +
                                    wxString::Format(_("The backup domain is that of the device with serial no. %s."),
                                                     wxString::FromUTF8(serial)),
                                wxString(), true);
        bool joined;
        {
            wxBusyCursor busy;
            // The answer is sent whether the user said Yes or No, so the server's session is
            // always answered.
            joined = m_rpc.SendPromptResponse(session, message, join);
        }
        // After a No nothing is reported, whatever the server replied.
        if (!join)
            return;
        if (joined)
            ShowNotice(this, _("Backup domain join succeeded.") + "\n" + JoinedDevices(serial));
        else
            ShowErrorBox(this, wxString::Format(_("Failed to complete domain join: %s"), wxString::FromUTF8(message)));
    } catch (const std::exception& e) {
        wxLogError("Backup domain join failed: %s", wxString::FromUTF8(e.what()));
        ShowStopBox(this, wxString::FromUTF8(e.what()));
    }
}

namespace {

// The dialog implementation that the window user interface hands out for BackupDomainDialog; its
// constructor comes from CWindowDialog.
class CBackupDomainWindow : public BackupDomainDialog, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    void ManageBackupDomain(CommandContext& context) override
    {
        // Any busy cursor from the caller is suspended while the modal dialog is open, so the user
        // sees the normal pointer.
        wxBusyCursorSuspender idle;
        // The serial and the update server's address and CA come from the command context, so the
        // dialog acts on the device selected when the command started.
        CBackupDomainDlg dialog(m_ui.Parent(), kDialogId, _("Manage Zerv Backup Domain"), wxDefaultPosition,
                                wxSize(400, 300),
                                wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL,
                                context.serial, context.updateServer, context.updateServerCA);
        dialog.Centre();
        // The modal loop runs with the dialog given to m_ui as its dialog parent for its whole
        // length.
        m_ui.WithDialogParent(&dialog, [&] { dialog.ShowModal(); });
    }
};

}  // namespace

void ProvideBackupDomainDialog(CWindowUserInterface& ui) { ui.Install<BackupDomainDialog, CBackupDomainWindow>(); }
