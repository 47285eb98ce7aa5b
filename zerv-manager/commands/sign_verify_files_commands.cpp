// "Sign files..." and "Verify files...": CMS signatures made with a
// certificate's key on the selected device, and their verification (the
// dialogs CSignfileDlg and CVerifyfileDlg).

#include "command_list.h"

#include "crypto_utils.h"
#include "file_signature_actions.h"

#include <wx/intl.h>

void RunSignFiles(CommandContext& context)
{
    std::vector<SigningCertificate> certificates;
    std::string errorText;
    CCryptoUtils utils(context.log);
    CK_RV rv = ListSigningCertificates(context, utils, certificates, errorText);
    if (rv != CKR_OK) {
        context.ui.ShowError(
            wxString::Format(_("Failed to enumerate device certificates: \n%s\n"), ErrorTextForUser(errorText)));
        return;
    }
    if (certificates.empty()) {
        context.ui.ShowError(_("No valid certificates found on device."));
        return;
    }
    // Each signature loads the provider through a signing context of its own
    // and finalizes it when done, which would end the command's provider
    // scope under it: the dialog opens once that scope has ended.
    context.afterProviderScope = [certificates](CommandContext& c) {
        if (SignFilesDialog* dialog = c.ui.dialogs.Find<SignFilesDialog>())
            dialog->SignFiles(c, certificates);
    };
}

void RunVerifyFiles(CommandContext& context)
{
    if (VerifyFilesDialog* dialog = context.ui.dialogs.Find<VerifyFilesDialog>())
        dialog->VerifyFiles(wxString());
}
