// "Generate Certificate Signing Request (CSR)..." and "Request Zerv Daemon
// certificate...": a request signed by a key pair on the selected device,
// saved as a PEM file; and a software key for the network daemon, saved
// owner-only before its request goes to the update server on a worker.

#include "cert_request_commands.h"

#include "password_entry.h"

#include "command_list.h"

#include "crypto_utils.h"
#include "file_writer.h"
#include "pkcs11_guards.h"
#include "update_rpc.h"

#include <wx/intl.h>
#include <wx/log.h>

#include <exception>
#include <memory>

namespace {

// The subject of the dialog's fields; false (and it has said why) when one
// of them cannot go into a request.
bool SubjectOf(CommandContext& context, const CertificateDetails& details, std::string& subject)
{
    std::string error;
    subject = BuildRequestSubject(details.fields, error);
    if (error.empty())
        return true;
    context.ui.ShowError(wxGetTranslation(wxString::FromUTF8(error)));
    return false;
}

// The request job's copies: the key is already saved when the job starts.
struct CertificateRequestJob {
    std::string server;
    std::string caBundle;
    std::string serial;
    std::string email;
    std::string csr;
};

// The details dialog; false when it was cancelled (or there is none).
bool AskDetails(CommandContext& context, CertificateDetails& details)
{
    CertificateDetailsDialog* dialog = context.ui.dialogs.Find<CertificateDetailsDialog>();
    return dialog != nullptr && dialog->AskCertificateDetails(details);
}

}  // namespace

void RunGenerateCsr(CommandContext& context)
{
    CertificateDetails details;
    details.keyUsage = true;
    if (!AskDetails(context, details))
        return;
    std::string subject;
    if (!SubjectOf(context, details, subject))
        return;
    std::string id;
    if (!context.ui.AskAlphanumeric(_("Please enter the ID of the key pair to sign the CSR with"), _("Key pair ID"),
                                    id) ||
        id.empty())
        return;
    if (!UserPasswordStep(context))
        return;
    // The dialogs took the user's time.
    if (!StillTheSelectedDevice(context))
        return;

    CCryptoUtils utils(context.log);
    std::string error, csr;
    CK_RV rv;
    {
        CSessionGuard session;
        rv = OpenCommandUserSession(context, utils, session, CKF_SERIAL_SESSION, error);
        // The ID is typed as the browser shows it.
        bool refused = false;
        if (rv == CKR_OK)
            rv = utils.ResolveTypedId(error, session.m_session, id, id, refused);
        if (rv == CKR_OK)
            rv = utils.GenerateCsrInSession(session.m_session, subject,
                                            reinterpret_cast<const unsigned char*>(id.data()), id.size(), error, csr,
                                            details.usage);
    }
    if (rv != CKR_OK) {
        context.ui.ShowError(wxString::Format(_("Failed to generate certificate signing request: %s"),
                                              wxGetTranslation(wxString::FromUTF8(error))));
        return;
    }
    wxString path =
        context.ui.ChooseFileToSave(_("Save the key CSR file"), wxEmptyString, _("CSR files (*.csr)|*.csr"));
    if (path.empty())
        return;
    // Written beside the target and renamed over it when whole: an older
    // request stays as it was when anything fails.
    std::string why;
    if (!WriteFileAtomically(std::string(path.fn_str()), csr.data(), csr.size(), FileAccess::kShared, why)) {
        wxLogError("Cannot save csr in file '%s': %s", path, wxString(why.c_str(), wxConvFile));
        context.ui.ShowError(_("Unable to save to file.") + "\n" + wxString(why.c_str(), wxConvFile));
    }
}

void RunRequestDaemonCertificate(CommandContext& context)
{
    CertificateDetails details;
    details.keyUsage = false;
    if (!AskDetails(context, details))
        return;
    std::string subject;
    if (!SubjectOf(context, details, subject))
        return;

    CCryptoUtils utils(context.log);
    std::string csr, key;
    if (!utils.GenerateKeyAndCsr(subject, csr, key)) {
        context.ui.ShowError(_("Failed to generate certificate signing request."));
        return;
    }
    wxString path =
        context.ui.ChooseFileToSave(_("Save the key PEM file"), wxEmptyString, _("PEM files (*.pem)|*.pem"));
    if (path.empty()) {
        // Nothing is sent for a key that is dropped.
        WipeText(key);
        return;
    }
    // The key is written owner-only and every write checked; when any of it
    // fails the request is emptied and never leaves the program.
    std::string error;
    if (utils.SavePrivateKeyPem(error, std::string(path.fn_str()), key, csr) != CKR_OK) {
        wxLogError("Cannot save pem in file '%s'.", path);
        context.ui.ShowError(wxString(error.c_str(), wxConvFile));
        return;
    }

    auto job = std::make_shared<CertificateRequestJob>();
    job->server = context.updateServer;
    job->caBundle = context.updateServerCA;
    job->serial = context.serial;
    job->email = details.fields.email;
    job->csr = csr;
    context.ui.RunJobInBackground(
        _("Please wait while the certificate request is submitted..."),
        [job](JobResult& result) {
            UpdateRPC rpc(0, job->server, job->caBundle);
            std::string message;
            result.ok = rpc.GetCert(job->serial, job->email, job->csr, message);
            result.message = message;
        },
        [](UserInterface& ui, const JobResult& result) {
            if (result.ok)
                ui.ShowNotice(_("Certificate requested. Please check your email."));
            else
                ui.ShowNotice(wxString::FromUTF8(result.message));
        });
}
