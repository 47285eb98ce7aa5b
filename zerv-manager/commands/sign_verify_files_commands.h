#pragma once
// "Sign files" and "Verify files": the sign and verify file dialogs.

#include "command_context.h"

#include <wx/string.h>

#include <string>
#include <vector>

// One certificate of the device that a file can be signed with: its label
// (UTF-8), its raw CKA_ID bytes, which find its key, and its DER bytes, which
// tell it from other certificates under the same ID. shown is how the dialog
// names it: label, ID as the browser shows it, subject, issuer, serial and
// end of validity.
struct SigningCertificate {
    std::string label;
    std::string id;
    std::vector<unsigned char> value;
    wxString shown;
};

class SignFilesDialog {
public:
    virtual ~SignFilesDialog() = default;
    // The dialog on the command's device, offering these certificates (the
    // first one selected); it returns when the dialog closes. It runs with no
    // provider scope open: each signature loads and finalizes the provider on
    // its own.
    virtual void SignFiles(CommandContext& context, const std::vector<SigningCertificate>& certificates) = 0;
};

class VerifyFilesDialog {
public:
    virtual ~VerifyFilesDialog() = default;
    // The dialog; it needs no device. signaturePath, when given, is the
    // signature file it opens with.
    virtual void VerifyFiles(const wxString& signaturePath) = 0;
};
