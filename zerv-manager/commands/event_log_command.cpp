// "Retrieve device logs...": the device's event log on the information page.
// Reading it needs the admin (SO) login; the runner asks for the password.

#include "command_list.h"

#include "event_log.h"
#include "password_entry.h"
#include "pkcs11_guards.h"
#include "provider_loader.h"

#include <wx/intl.h>
#include <wx/log.h>

#include <string>
#include <vector>

void RunReadLogs(CommandContext& context)
{
    CSessionGuard session;
    if (pFunctionList->C_OpenSession(context.slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr,
                                     &session.m_session) != CKR_OK) {
        context.ui.ShowError(_("Failed to open device session"));
        return;
    }
    session.m_released = false;
    std::string& password = context.adminPassword;
    CK_RV rv = pFunctionList->C_Login(session.m_session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(&password[0]),
                                      password.size());
    WipeText(password);
    if (rv != CKR_OK) {
        context.changed = true;  // the device counts the wrong password
        context.ui.ShowError(rv == CKR_PIN_INCORRECT ? _("Login failed") + "\n" + CountedWrongPassword(context, CKU_SO)
                                                     : wxString(_("Login failed")));
        return;
    }

    // The size query: a device with entries refuses the empty buffer and
    // tells its log's size; one with none accepts it. A refusal without a
    // size is a failure, never an empty log.
    uint32_t length = 0;
    const bool empty = vendorFunctions.bReadLogEntries(context.slot, nullptr, &length);
    if (length == 0) {
        if (!empty) {
            wxLogError("The device did not tell the size of its event log");
            context.ui.ShowError(
                _("The device's event log could not be read: the device did not answer the query "
                  "for its size."));
        }
        return;
    }
    if (length > kMaxEventLogLength) {
        wxLogError("The device reported an event log of %u bytes", length);
        context.ui.ShowError(wxString::Format(_("The device reported an event log of %u bytes, more than a device "
                                                "keeps - nothing was read."),
                                              length));
        return;
    }
    std::vector<uint8_t> log(length);
    if (!vendorFunctions.bReadLogEntries(context.slot, log.data(), &length)) {
        wxLogError("The device did not hand over its event log of %u bytes", static_cast<unsigned>(log.size()));
        context.ui.ShowError(
            _("The device's event log could not be read: the device told its size but did not hand it over."));
        return;
    }
    context.ui.ShowPage(FormatEventLog(DecodeEventLog(log.data(), std::min<size_t>(length, log.size()))));
}
