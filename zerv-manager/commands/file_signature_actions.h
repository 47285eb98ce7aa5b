#pragma once
// What the sign and verify file dialogs do, without windows: list the
// device's certificates a file can be signed with, sign one file with the
// key of one of them, and check one signature. Each tells the user the
// outcome through the UserInterface it is given, with the dialogs' texts.

#include "command_context.h"
#include "crypto_utils.h"
#include "sign_verify_files_commands.h"

#include <wx/string.h>

#include <string>
#include <vector>

// Inside the command's provider scope, on its slot: the certificates of the
// device (at most kMaxListedObjects) whose ID and label can be read, in the
// order the device lists them, in a read-only session logged in with the
// command's user password. On failure errorText says why (UTF-8).
CK_RV ListSigningCertificates(CommandContext& context, CCryptoUtils& utils,
                              std::vector<SigningCertificate>& certificates, std::string& errorText);

// A crypto object's error text (UTF-8) as the user reads it: translated, or
// "Detail message not available - please inspect the logs." when empty.
wxString ErrorTextForUser(const std::string& errorText);

// How the signing dialog names a certificate: "label (ID shown): subject CN,
// issued by issuer CN, serial S, valid until T", the label and ID alone when
// its bytes cannot be read.
wxString SigningCertificateText(const SigningCertificate& certificate);

// ".p7s" for a detached signature, ".p7m" for an enveloping one.
wxString GetSignatureExtension(bool detached);
// A file whose extension is "txt" (in any case) is signed and verified as
// text: its lines in canonical form. Any other file is taken byte for byte.
bool IsTextFile(const wxString& path);

// One press of "Sign". Paths are full paths.
struct SignRequest {
    std::string certificateId;               // the raw CKA_ID of the certificate and its key
    std::vector<unsigned char> certificate;  // the chosen certificate's DER bytes
    wxString source;
    wxString destination;
    bool detached = true;
};

// Signs request.source with the key of the command's device (found by its
// serial number, so another device's key with the same ID never signs) and
// the command's user password, through a signing context that loads the
// provider file of the resources directory and finalizes it when it is done.
// Run with no provider scope open. An existing destination is replaced only
// when the user agrees; the outcome is shown. True when the file was signed.
bool SignOneFile(CommandContext& context, CCryptoUtils& utils, const SignRequest& request);

// One press of "Verify". Paths are full paths; an empty one names nothing.
struct VerifyRequest {
    bool customCa = false;
    wxString caBundle;  // the user's bundle, when customCa
    bool acceptSelfSigned = false;
    wxString signature;
    bool detached = false;
    wxString signedFile;
};

// Checks the signature against the user's CA bundle or the program's (the
// one of the resources directory, else the system's), then shows the
// signers or the reason it failed. True when the signature verified.
bool VerifyOneFile(UserInterface& ui, CCryptoUtils& utils, const VerifyRequest& request);

// The text shown for a verified signature: what was verified (signedFile
// and the signature file, or when signedFile is empty the content that the
// signature file holds), then who signed it, in the signers' order.
wxString VerificationReport(const std::vector<CertInfo>& signers, const wxString& signature,
                            const wxString& signedFile);
