// "Import X509 Certificate..." and "Import a private key...": a certificate
// (PEM or DER, the first of a chain) or an RSA private key file with its
// public half, stored on the selected device under the label and ID of the
// object identity dialog.

#include "import_commands.h"

#include "password_entry.h"

#include "command_list.h"
#include "id_in_use.h"

#include "crypto_utils.h"
#include "pkcs11_guards.h"
#include "result_codes.h"

#include <wx/intl.h>
#include <wx/log.h>

#include <vector>

namespace {

// The outcome of an import as the user reads it: a code the device (or
// provider) gave is named as every command names it.
void ReportImport(CommandContext& context, const wxString& path, CK_RV rv, const std::string& error)
{
    if (rv == CKR_OK) {
        context.ui.ShowNotice(_("Import completed."));
        return;
    }
    wxString message = wxString::Format(_("Import failed: %s (error code: %s)"),
                                        wxGetTranslation(wxString::FromUTF8(error)), DescribeResult(rv));
    wxLogMessage("Import of %s failed: %s", path, message);
    context.ui.ShowError(message);
}

// An import refused here (a file, an ID): its reason alone.
void ReportRefusal(CommandContext& context, const wxString& path, const std::string& reason)
{
    wxString message = wxString::Format(_("Import failed: %s"), wxGetTranslation(wxString::FromUTF8(reason)));
    wxLogMessage("Import of %s failed: %s", path, message);
    context.ui.ShowError(message);
}

// Whether the look at the ID ended the import: a No ends it without a word,
// a refusal or a failure with its message.
bool EndedByIdCheck(CommandContext& context, const wxString& path, const IdCheck& check)
{
    switch (check.outcome) {
    case IdCheck::Outcome::kGoOn: return false;
    case IdCheck::Outcome::kDeclined: break;
    case IdCheck::Outcome::kRefusedHere: ReportRefusal(context, path, check.reason); break;
    case IdCheck::Outcome::kDeviceFailure: ReportImport(context, path, check.rv, check.reason); break;
    }
    return true;
}

// The identity dialog; false when it was cancelled (or there is none).
bool AskIdentity(CommandContext& context, const wxString& header, std::string& label, std::string& id)
{
    ObjectIdentityDialog* dialog = context.ui.dialogs.Find<ObjectIdentityDialog>();
    return dialog != nullptr && dialog->AskObjectIdentity(header, label, id);
}

// Before the certificate of file goes under the ID the user typed (id takes
// its bytes): a key of another pair is refused before anything is asked; the
// certificate's own key pair asks nothing, anything else there (another
// certificate, a key whose public half cannot be compared) the question.
IdCheck CheckCertificateId(CommandContext& context, CCryptoUtils& utils, CK_SESSION_HANDLE session,
                           const std::vector<unsigned char>& file, const std::string& label, std::string& id)
{
    IdCheck check = ResolveId(utils, session, id);
    if (!check.GoesOn())
        return check;
    std::string reason;
    bool refused = false;
    std::vector<TokenObject> ownKeys;
    CK_RV rv = utils.CheckCertificateKeys(reason, session, file, id, ownKeys, refused);
    check = IdCheck::Of(rv, refused, reason);
    if (!check.GoesOn())
        return check;
    return CheckIdInUse(context, utils, session,
                        {id, label, {{CKO_CERTIFICATE, ""}}, _("Import the certificate under this ID?"), ownKeys});
}

}  // namespace

void RunImportCertificate(CommandContext& context)
{
    std::string label, id;
    if (!AskIdentity(context, wxString(), label, id))
        return;
    wxString path = context.ui.ChooseFileToOpen(_("Select the certificate PEM file"),
                                                _("Certificate files (*.pem;*.crt;*.der)|*.pem;*.crt;*.der"));
    if (path.empty())
        return;
    if (!StillTheSelectedDevice(context))
        return;

    CCryptoUtils utils(context.log);
    std::string error, subject;
    size_t certificates = 0;
    // The file is read once, before anything goes to the device: the check
    // of its key and the import use these bytes.
    std::vector<unsigned char> file;
    CK_RV rv = utils.ReadCertificateFile(error, std::string(path.utf8_str()), file, &certificates, &subject);
    if (rv != CKR_OK) {
        ReportRefusal(context, path, error);
        return;
    }
    IdCheck check;
    {
        // A certificate is a public object: no login.
        CSessionGuard session;
        rv = pFunctionList->C_OpenSession(context.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                          &session.m_session);
        if (rv != CKR_OK) {
            error = "Failed to open session.";
        } else {
            session.m_released = false;
            // The ID is typed as the browser shows it.
            check = CheckCertificateId(context, utils, session.m_session, file, label, id);
            if (check.GoesOn())
                rv = utils.ImportCertificateInSession(error, session.m_session, label,
                                                      reinterpret_cast<const unsigned char*>(id.data()), id.size(),
                                                      file);
        }
    }
    if (EndedByIdCheck(context, path, check))
        return;
    if (rv == CKR_OK && certificates > 1) {
        // Only the first certificate of a chain is stored.
        context.ui.ShowNotice(_("Import completed.") + "\n" +
                              wxString::Format(_("The file holds %zu certificates: the first, %s, was imported; the "
                                                 "others were not."),
                                               certificates, wxString::FromUTF8(subject)));
        return;
    }
    ReportImport(context, path, rv, error);
}

void RunImportPrivateKey(CommandContext& context)
{
    wxString path = context.ui.ChooseFileToOpen(_("Select the key file"), _("Key files (*.pem;*.key)|*.pem;*.key"));
    if (path.empty())
        return;
    std::string label, id;
    if (!AskIdentity(context, _("Enter a label and ID for the imported key."), label, id))
        return;
    std::string password;
    if (!context.ui.AskPassword(_("Please enter the key file password (or leave empty if none set)."),
                                _("Key password"), password))
        return;
    // The key is read, and refused when it cannot be sent to the device,
    // before the user password step, the first that reaches the device.
    CCryptoUtils utils(context.log);
    std::string error;
    CKeyToImport key;
    CK_RV rv = utils.ReadPrivateKeyFile(error, password, label, id, std::string(path.utf8_str()), key);
    WipeText(password);
    if (rv != CKR_OK) {
        ReportRefusal(context, path, error);
        return;
    }
    // The user password last, after the key file's.
    if (!UserPasswordStep(context) || !StillTheSelectedDevice(context))
        return;
    IdCheck check;
    {
        CSessionGuard session;
        rv = OpenCommandUserSession(context, utils, session, CKF_SERIAL_SESSION | CKF_RW_SESSION, error);
        // The ID is typed as the browser shows it.
        if (rv == CKR_OK) {
            check = ResolveId(utils, session.m_session, id);
            if (check.GoesOn()) {
                ObjectsUnderId imported(id, label, {{CKO_PRIVATE_KEY, "RSA"}, {CKO_PUBLIC_KEY, "RSA"}},
                                        _("Import the key under this ID?"));
                check = CheckIdInUse(context, utils, session.m_session, imported);
            }
            if (check.GoesOn()) {
                key.SetId(id);
                rv = utils.ImportKeyInSession(error, session.m_session, key);
            }
        }
    }
    if (EndedByIdCheck(context, path, check))
        return;
    ReportImport(context, path, rv, error);
}
