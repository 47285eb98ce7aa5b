// "Enroll 2FA ..." and the "2FA" button: one-time-code secrets stored on the
// device as generic secret keys labelled "2fa", and the codes the device
// computes with them (the dialog of the button, C2FAPINDlg).

#include "two_factor_commands.h"

#include "password_entry.h"

#include "command_list.h"
#include "id_in_use.h"

#include "crypto_utils.h"
#include "pkcs11_guards.h"
#include "result_codes.h"

#include <wx/intl.h>

#include <algorithm>
#include <vector>

void RunEnroll2FA(CommandContext& context)
{
    OtpEnrolment answer;
    OtpEnrolmentDialog* dialog = context.ui.dialogs.Find<OtpEnrolmentDialog>();
    if (dialog == nullptr || !dialog->AskOtpEnrolment(answer))
        return;

    // A secret that is not base32, or longer than the device keeps, is
    // refused before anything reaches the device; a longer one is never cut,
    // since a cut secret would give codes the service does not accept.
    std::vector<unsigned char> secret;
    std::string errorText;
    CK_RV rv = ParseOtpSecret(answer.secret, secret, errorText);
    WipeText(answer.secret);
    if (rv != CKR_OK) {
        context.ui.ShowError(wxGetTranslation(wxString::FromUTF8(errorText)));
        return;
    }
    // The user password after the dialog and the decoding: a cancelled
    // dialog or a refused secret costs no password prompt. The dialog and
    // the prompt took the user's time.
    if (!UserPasswordStep(context) || !StillTheSelectedDevice(context)) {
        std::fill(secret.begin(), secret.end(), 0);
        return;
    }

    CCryptoUtils utils(context.log);
    IdCheck check;
    {
        CSessionGuard session;
        rv = OpenCommandUserSession(context, utils, session, CKF_SERIAL_SESSION | CKF_RW_SESSION, errorText);
        // The ID is typed as the browser shows it; objects already under it
        // are asked about, as for every key made. A second code key under
        // one ID is asked about too, not refused: the code window tells the
        // keys apart by their place in its list.
        if (rv == CKR_OK) {
            check = ResolveId(utils, session.m_session, answer.id);
            if (check.GoesOn())
                check = CheckIdInUse(context, utils, session.m_session,
                                     {answer.id, kOtpKeyLabel, {}, _("Enroll the 2FA key under this ID?")});
            if (check.GoesOn()) {
                CK_OBJECT_HANDLE key = 0;
                rv = utils.ImportSecretKey(session.m_session, kOtpKeyLabel, answer.id, secret, CKK_GENERIC_SECRET,
                                           answer.privateKey, key);
            }
        }
    }
    std::fill(secret.begin(), secret.end(), 0);
    switch (check.outcome) {
    case IdCheck::Outcome::kDeclined: return;
    case IdCheck::Outcome::kRefusedHere:
        context.ui.ShowError(
            wxString::Format(_("Failed to import key: %s"), wxGetTranslation(wxString::FromUTF8(check.reason))));
        return;
    case IdCheck::Outcome::kDeviceFailure:
        rv = check.rv;
        errorText = check.reason;
        break;
    case IdCheck::Outcome::kGoOn: break;
    }
    if (rv == CKR_OK) {
        context.ui.ShowNotice(_("2FA Key imported successfully."));
        return;
    }
    wxString message = wxString::Format(_("Failed to import key, error code: %s"), DescribeResult(rv));
    // A refused login says why (locked, or counted as wrong) beside its code,
    // as does a failed look at the ID.
    if (!errorText.empty())
        message += "\n" + wxString::FromUTF8(errorText);
    context.ui.ShowError(message);
}

void RunShowOneTimeCodes(CommandContext& context)
{
    if (OneTimeCodesDialog* dialog = context.ui.dialogs.Find<OneTimeCodesDialog>())
        dialog->ShowOneTimeCodes(context);
}
