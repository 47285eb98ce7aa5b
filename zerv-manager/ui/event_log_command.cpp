// "Retrieve device logs...": the device's event log on the information page.
// Reading it needs the admin (SO) login.

#include "main_window.h"

#include "event_log.h"
#include "message_boxes.h"
#include "pkcs11_guards.h"

#include <wx/textdlg.h>

#include <algorithm>
#include <string>
#include <vector>

// The checks come first, then the admin password prompt, a read-write session on the selected slot
// and an SO login. Next come a size query and the read, and the decoded log is shown as a page; a
// failed session or login shows an error, and an empty or failed read returns silently.
void CMainWindow::OnReadLogsMiClick(wxCommandEvent&) {
    if (!VendorCheck() || !CheckDeviceInitialized()) return;

    wxPasswordEntryDialog prompt(this, _("Please enter the admin (SO) password to read the device logs"),
                                 _("Enter Password"), wxEmptyString, wxOK | wxCANCEL | wxCENTRE);
    if (prompt.ShowModal() != wxID_OK) return;
    std::string password(prompt.GetValue().utf8_str());

    CK_SLOT_ID slot = GetSelectedSlot();
    pFunctionList->C_Initialize(nullptr);
    CFinalizeGuard finalize;  // also ends the SO session
    CK_SESSION_HANDLE session = 0;
    if (pFunctionList->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
        CKR_OK) {
        ShowErrorBox(this, _("Failed to open device session"));
        return;
    }
    CK_RV rv = pFunctionList->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(&password[0]),
                                      password.size());
    // The password bytes are zeroed right after the login call, whether it succeeded or not.
    std::fill(password.begin(), password.end(), '\0');
    if (rv != CKR_OK) {
        ShowErrorBox(this, _("Login failed"));
        return;
    }

    uint32_t length = 0;
    // A null buffer asks only for the size the log needs.
    vendorFunctions.bReadLogEntries(slot, nullptr, &length);  // only the size it leaves counts
    // An empty log ends the command with the current page left as it is.
    if (length == 0) return;
    std::vector<uint8_t> log(length);
    if (!vendorFunctions.bReadLogEntries(slot, log.data(), &length)) return;
    // The min keeps decoding inside the buffer even if the second call reports a length larger
    // than the first.
    ShowPage(FormatEventLog(DecodeEventLog(log.data(), std::min<size_t>(length, log.size()))));
}
