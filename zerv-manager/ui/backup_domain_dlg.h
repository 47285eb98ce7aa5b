#pragma once
// Creating a backup domain for a device, or joining a new device to the
// domain of one that is in it: both are sessions with the update server,
// which drives the devices; the dialog finds the device, starts the session,
// answers the server's one question and reports the outcome.

#include "update_rpc.h"

#include <wx/dialog.h>

#include <string>

class wxStaticText;

class CBackupDomainDlg : public wxDialog {
    wxDECLARE_EVENT_TABLE();

public:
    enum {
        ID_JOIN_BUTTON = 10001,
        ID_CREATE_BUTTON = 10002,
        ID_HTML_WINDOW = 10003,
        ID_DEVICE_TEXT = 10004,  // which device the dialog acts on
    };

    // selectedSerial: the device selected in the main window, empty when
    // none is; the dialog then acts on that device only. The update server
    // is reached at serverAddress, its certificate checked against caBundle
    // (empty: the system's trust store).
    CBackupDomainDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                     long style, const std::string& selectedSerial, const std::string& serverAddress,
                     const std::string& caBundle);

    // The serial number of the device to act on, or empty after telling the
    // user why there is none: the one device connected, and when a device is
    // selected in the main window, only that one.
    std::string GetSingleDevice();

private:
    void CreateControls();
    // Says which device the buttons act on, for the devices plugged in now
    // (count 0, 1, or 2 for more than one; first: the first one's serial),
    // in the words of the refusal a button would meet.
    void ShowDevices(int count, const std::string& first);
    void OnJoinDomainButtonClick(wxCommandEvent& event);
    void OnCreateDomainButtonClick(wxCommandEvent& event);

    UpdateRPC m_rpc;
    std::string m_selectedSerial;
    wxStaticText* m_deviceText = nullptr;
};

// Provides the window implementation of its dialog to ui.
class CWindowUserInterface;
void ProvideBackupDomainDialog(CWindowUserInterface& ui);
