/*
 * Builds the texts the signing dialog shows for the device's certificates, signs one file with a
 * chosen certificate's key, and checks one signature against a CA bundle before reporting its
 * signers. The certificate list comes from a user session opened by OpenCommandUserSession, and
 * each entry's text is built from its DER bytes with OpenSSL. Signing loads a signing context from
 * the bundled provider file and unloads it again on every outcome. Errors from the crypto object
 * arrive as UTF-8 text and reach the user through ErrorTextForUser, and IsTextFile decides the
 * text flag passed for both signing and verifying.
 */
#include "file_signature_actions.h"

#include "password_entry.h"

#include "resource_paths.h"

#include <openssl/x509.h>

#include <wx/filename.h>
#include <wx/intl.h>

namespace {

// Marked for translation here and translated where it is used.
const char* const kNoDetail = wxTRANSLATE("Detail message not available - please inspect the logs.");
// Not marked for translation, so it is shown as it stands wherever a common name is empty.
const char* const kNoCommonName = "[no certificate CN]";

// fn_str gives the path in the encoding the platform's file functions take.
std::string Native(const wxString& path) { return std::string(path.fn_str()); }

wxString CommonName(const std::string& name) { return wxString::FromUTF8(name.empty() ? kNoCommonName : name); }

// 32 bytes hold the 19 characters of a time such as 2030-01-31T23:59:59; strftime returns 0 when
// the text does not fit, and an empty string is shown then.
wxString TimeText(const struct tm& time)
{
    char text[32];
    if (strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &time) == 0)
        return wxString();
    return text;
}

}  // namespace

wxString SigningCertificateText(const SigningCertificate& certificate)
{
    wxString text = wxString::Format(_("%s (ID %s)"), wxString::FromUTF8(certificate.label),
                                     wxString::FromUTF8(IdDisplayText(certificate.id)));
    const unsigned char* bytes = certificate.value.data();
    // d2i_X509 advances the pointer it is given, so a local copy is passed and certificate.value
    // is left untouched; bytes that do not parse give the label and ID alone.
    X509* parsed = d2i_X509(nullptr, &bytes, static_cast<long>(certificate.value.size()));
    if (parsed == nullptr)
        return text;
    CertInfo info;
    GetCertInfo(info, parsed);
    // Freed once GetCertInfo has filled info; nothing below reads parsed.
    X509_free(parsed);
    return text + ": " +
           wxString::Format(_("%s, issued by %s, serial %s, valid until %s"), CommonName(info.subject.commonName),
                            CommonName(info.issuer.commonName), wxString::FromUTF8(info.serial),
                            TimeText(info.notAfter));
}

wxString ErrorTextForUser(const std::string& errorText)
{
    // A nonempty text is looked up in the catalog as well, and wxGetTranslation returns it
    // unchanged when no translation exists.
    return errorText.empty() ? wxGetTranslation(kNoDetail) : wxGetTranslation(wxString::FromUTF8(errorText));
}

CK_RV ListSigningCertificates(CommandContext& context, CCryptoUtils& utils,
                              std::vector<SigningCertificate>& certificates, std::string& errorText)
{
    CSessionGuard session;
    CK_RV rv = OpenCommandUserSession(context, utils, session, CKF_SERIAL_SESSION, errorText);
    if (rv != CKR_OK)
        return rv;
    // A certificate whose ID, label or value cannot be read is left out; the
    // others are still offered.
    std::vector<TokenObject> objects;
    std::vector<std::vector<CK_BYTE>> values;
    // The loop indexes values by the position in objects, so the two lists go together entry by
    // entry; the list's result code is returned even when some certificates were added.
    rv = utils.ListCertificatesInSession(errorText, session.m_session, objects, values);
    for (size_t i = 0; i < objects.size(); ++i) {
        // certificates is appended to, never cleared here.
        SigningCertificate certificate{objects[i].label, objects[i].id, values[i], wxString()};
        certificate.shown = SigningCertificateText(certificate);
        certificates.push_back(std::move(certificate));
    }
    return rv;
}

wxString GetSignatureExtension(bool detached) { return detached ? ".p7s" : ".p7m"; }

// Lower lets "TXT" match too; a path with no extension gives false.
bool IsTextFile(const wxString& path) { return wxFileName(path).GetExt().Lower() == "txt"; }

bool SignOneFile(CommandContext& context, CCryptoUtils& utils, const SignRequest& request)
{
    UserInterface& ui = context.ui;
    // Declining leaves the destination untouched and returns false before any device work.
    if (wxFileName::Exists(request.destination) &&
        !ui.Ask(_("The destination file already exists.") + "\n" + _("Do you want to overwrite it?"),
                _("Overwrite file"), true))
        return false;

    bool text = IsTextFile(request.source);
    // The provider file beside the program, whatever provider the settings
    // name: the signing context loads it by its path.
    wxString provider = BundledProviderPath();
    std::string errorText;
    CK_RV rv = CKR_FUNCTION_FAILED;
    // When the engine does not load, rv stays CKR_FUNCTION_FAILED and the message shows whatever
    // errorText holds.
    if (utils.LoadEngine(errorText, Native(provider), context.serial) != nullptr) {
        // The raw ID bytes go with their size, without a terminator.
        const auto* id = reinterpret_cast<const unsigned char*>(request.certificateId.data());
        rv = utils.SignFile(errorText, context.userPassword, id, request.certificateId.size(), Native(request.source),
                            Native(request.destination), !text, request.detached, &request.certificate);
    }
    // Finalizes the provider: nothing of this signature outlives the press.
    utils.UnloadEngine();
    if (rv != CKR_OK) {
        ui.ShowError(wxString::Format(_("Failed to sign: \n%s\n"), ErrorTextForUser(errorText)));
        return false;
    }
    ui.ShowNotice(_("Successfully signed the file."), _("Success"));
    return true;
}

bool VerifyOneFile(UserInterface& ui, CCryptoUtils& utils, const VerifyRequest& request)
{
    // The program's bundle is the default; it is replaced only for a custom CA that names an
    // existing file.
    std::string bundle = CaBundlePath(Native(ResourcesDirectory()));
    if (request.customCa) {
        if (request.caBundle.empty() || !wxFileName::Exists(request.caBundle)) {
            ui.ShowError(_("CA bundle file is invalid."));
            return false;
        }
        bundle = Native(request.caBundle);
    }
    // A detached check needs an existing signed file; both checks stop before the crypto object is
    // called.
    if (request.detached && (request.signedFile.empty() || !wxFileName::Exists(request.signedFile))) {
        ui.ShowError(_("A detached signature requires the signed file to be specified."));
        return false;
    }
    // The signed file counts only while the detached box is ticked: its
    // picker is disabled otherwise, whatever path it still shows.
    wxString signedFile = request.detached ? request.signedFile : wxString();
    // An empty signedFile gives false here, so a signature checked on its own is always passed as
    // not text.
    bool text = IsTextFile(signedFile);
    std::string errorText;
    std::vector<CertInfo> signers;
    CK_RV rv = utils.VerifyFile(errorText, bundle, Native(request.signature), Native(signedFile), signers, !text,
                                request.acceptSelfSigned);
    if (rv != CKR_OK) {
        ui.ShowError(wxString::Format(_("Failed to verify:\n%s"), ErrorTextForUser(errorText)));
        return false;
    }
    ui.ShowNotice(VerificationReport(signers, request.signature, signedFile), _("Signature Verified"));
    return true;
}

wxString VerificationReport(const std::vector<CertInfo>& signers, const wxString& signature, const wxString& signedFile)
{
    // What was verified, named: the file the window shows, or the content the
    // signature file holds itself.
    wxString report;
    // The two wordings follow from signedFile alone, which VerifyOneFile empties when the detached
    // box is off.
    if (!signedFile.empty())
        report = _("Successfully verified the signed file:") + "\n" + signedFile + "\n" +
                 wxString::Format(_("Signature file: %s"), signature) + "\n" + _("The file was signed by:");
    else
        report = _("Successfully verified the content held in the signature file:") + "\n" + signature + "\n" +
                 _("No separate signed file was verified.") + "\n" + _("The content was signed by:");
    report += "\n\n";
    // Each signer's block ends with a newline; with no signers the report is only the heading and
    // a blank line.
    for (const CertInfo& signer : signers) {
        report += _("Signer Common Name:") + " " + CommonName(signer.subject.commonName);
        // The address on a line of its own, under the name it belongs to.
        if (!signer.subject.mail.empty())
            report += "\n" + _("e-mail: ") + wxString::FromUTF8(signer.subject.mail);
        report += "\n" + _("Certificate Issuer:") + " " + CommonName(signer.issuer.commonName);
        report += "\n" + _("Valid Not After:") + " " + TimeText(signer.notAfter);
        report += "\n" + _("Valid Not Before:") + " " + TimeText(signer.notBefore);
        report += "\n" + _("Serial:") + " " + wxString::FromUTF8(signer.serial);
        report += "\n";
    }
    return report;
}
