// "Generate RSA Key Pair...", "Generate EC Key Pair..." and "Generate
// Symmetric Key...": the key dialog, then the key made inside the selected
// device. EC and AES keys are made while the command waits; an RSA pair takes
// seconds, so it is made by a background job with a provider scope of its own.

#include "key_generation_commands.h"

#include "password_entry.h"

#include "command_list.h"
#include "id_in_use.h"

#include "crypto_utils.h"
#include "file_writer.h"
#include "result_codes.h"

#include <wx/intl.h>
#include <wx/log.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// The user password as the job holds it: wiped when the last copy goes.
struct JobPassword {
    explicit JobPassword(const std::string& text) : value(text) {}
    ~JobPassword() { WipeText(value); }
    std::string value;
};

// The dialog's choices as the generators take them; keys are always kept on
// the device.
KeyOptions Options(const KeyRequest& request)
{
    KeyOptions options;
    options.isPrivate = request.isPrivate;
    options.extractable = request.extractable;
    return options;
}

// The error text with the device's answer after it.
std::string WithResult(const std::string& text, CK_RV rv)
{
    std::string result = std::string(DescribeResult(rv).utf8_str());
    return text.empty() ? result : text + " (" + result + ")";
}

// The key dialog of this kind, then the user password, then a check that the
// device is still the one the user selected; false when the command ends here.
bool AskKey(CommandContext& context, KeyRequest& request)
{
    KeyParametersDialog* dialog = context.ui.dialogs.Find<KeyParametersDialog>();
    return dialog != nullptr && dialog->AskKeyParameters(request) && UserPasswordStep(context) &&
           StillTheSelectedDevice(context);
}

// A user session on the command's device, read-write; on failure its text.
CK_RV OpenUserSession(CommandContext& context, CCryptoUtils& utils, CSessionGuard& session, std::string& error)
{
    CK_RV rv = OpenCommandUserSession(context, utils, session, CKF_SERIAL_SESSION | CKF_RW_SESSION, error);
    if (rv != CKR_OK)
        error = WithResult(error, rv);
    return rv;
}

// What a request of this kind makes.
std::vector<ObjectToMake> ObjectsMade(const KeyRequest& request)
{
    switch (request.kind) {
    case KeyRequest::Kind::kRsa: return {{CKO_PRIVATE_KEY, "RSA"}, {CKO_PUBLIC_KEY, "RSA"}};
    case KeyRequest::Kind::kEc: return {{CKO_PRIVATE_KEY, "EC"}, {CKO_PUBLIC_KEY, "EC"}};
    default: return {{CKO_SECRET_KEY, "AES"}};
    }
}

// Before a key goes under the ID the user typed, in the command's logged-in
// session: the typed ID resolved to its bytes (request.id takes them), then
// the "ID in use" question (default No) when objects already carry it.
IdCheck ResolveAndCheckId(CommandContext& context, CCryptoUtils& utils, CK_SESSION_HANDLE session, KeyRequest& request)
{
    IdCheck check = ResolveId(utils, session, request.id);
    if (check.GoesOn()) {
        ObjectsUnderId made(request.id, request.label, ObjectsMade(request), _("Generate another key under this ID?"));
        check = CheckIdInUse(context, utils, session, made);
    }
    return check;
}

// A check that stopped the command, as the failure box tells it: a twin, or
// an ID that names two, is refused here with its reason alone.
std::string RefusalText(const IdCheck& check)
{
    return check.outcome == IdCheck::Outcome::kDeviceFailure ? WithResult(check.reason, check.rv) : check.reason;
}

// A failed generation's text, with whether the device made the key anyway
// (an answer lost on the way back leaves the key on the device).
// The look is made in a fresh session: the failure may have cost the
// generation's own session (the provider drops a link that lost an answer).
std::string FailedGeneration(CCryptoUtils& utils, CK_SLOT_ID slot, const std::string& pin, const KeyRequest& request,
                             const std::string& error, CK_RV rv)
{
    CSessionGuard look;
    std::string ignored;
    CK_RV opened = utils.OpenSessionAndLogin(look, ignored, slot, pin, CKU_USER, CKF_SERIAL_SESSION);
    std::string made = opened == CKR_OK
                           ? WhatWasMade(utils, look.m_session, request.id, request.label, ObjectsMade(request))
                           : "Whether the device made the key could not be checked.";
    return WithResult(error, rv) + "\n" + made;
}

// The RSA job's work, on the worker thread inside the job's provider scope.
void MakeRsaKeyPair(ostra::ILogTarget* log, CK_SLOT_ID slot, const std::string& pin, const KeyRequest& request,
                    JobResult& result)
{
    CCryptoUtils utils(log);
    CSessionGuard session;
    std::string error;
    CK_RV rv = utils.OpenSessionAndLogin(session, error, slot, pin, CKU_USER, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    if (rv != CKR_OK) {
        result.message = WithResult(error, rv);
        return;
    }
    std::string pem;
    rv = utils.GenerateRSAKeyPairInSession(error, session.m_session, request.label, request.id,
                                           static_cast<CK_ULONG>(request.bits), Options(request), pem);
    if (rv != CKR_OK) {
        result.message = FailedGeneration(utils, slot, pin, request, error, rv);
        return;
    }
    result.payload = pem;
    result.ok = true;
}

// The RSA job's end, on the GUI thread: the public key offered for saving,
// or the job's error text.
void ReportRsaKeyPair(UserInterface& ui, const JobResult& result)
{
    if (!result.ok) {
        wxLogMessage("RSA key pair generation failed: %s", wxString::FromUTF8(result.message));
        ui.ShowError(wxString::FromUTF8(result.message));
        return;
    }
    wxString path = ui.ChooseFileToSave(_("Save the public key PEM file"), wxEmptyString, _("PEM files (*.pem)|*.pem"));
    if (path.empty())
        return;
    // Written beside the target and renamed over it when whole.
    std::string why;
    if (!WriteFileAtomically(std::string(path.fn_str()), result.payload.data(), result.payload.size(),
                             FileAccess::kShared, why)) {
        wxLogError("Cannot save pem in file '%s': %s", path, wxString(why.c_str(), wxConvFile));
        ui.ShowError(_("Unable to save to file.") + "\n" + wxString(why.c_str(), wxConvFile));
    }
}

// The EC and AES commands: the dialog, a user session, then generate in it;
// the outcome in a box.
void GenerateInSession(
    CommandContext& context, KeyRequest::Kind kind, const wxString& failure, const wxString& success,
    const std::function<CK_RV(CCryptoUtils&, CK_SESSION_HANDLE, const KeyRequest&, std::string&)>& generate)
{
    KeyRequest request;
    request.kind = kind;
    if (!AskKey(context, request))
        return;
    CCryptoUtils utils(context.log);
    CSessionGuard session;
    auto fail = [&context, &failure](const std::string& why) {
        context.ui.ShowError(wxString::Format(failure, wxString::FromUTF8(why)));
    };
    std::string error;
    CK_RV rv = OpenUserSession(context, utils, session, error);
    if (rv != CKR_OK) {
        fail(error);
        return;
    }
    IdCheck check = ResolveAndCheckId(context, utils, session.m_session, request);
    if (check.outcome == IdCheck::Outcome::kDeclined)
        return;
    if (!check.GoesOn()) {
        fail(RefusalText(check));
        return;
    }
    rv = generate(utils, session.m_session, request, error);
    if (rv != CKR_OK) {
        fail(FailedGeneration(utils, context.slot, context.userPassword, request, error, rv));
        return;
    }
    context.ui.ShowNotice(success);
}

}  // namespace

void RunGenerateRsaKeyPair(CommandContext& context)
{
    KeyRequest request;
    request.kind = KeyRequest::Kind::kRsa;
    if (!AskKey(context, request))
        return;
    {
        // The ID is looked at in the command's scope, before the job starts.
        CCryptoUtils utils(context.log);
        CSessionGuard session;
        JobResult refused;
        if (OpenUserSession(context, utils, session, refused.message) != CKR_OK) {
            ReportRsaKeyPair(context.ui, refused);
            return;
        }
        IdCheck check = ResolveAndCheckId(context, utils, session.m_session, request);
        if (check.outcome == IdCheck::Outcome::kDeclined)
            return;
        if (!check.GoesOn()) {
            refused.message = RefusalText(check);
            ReportRsaKeyPair(context.ui, refused);
            return;
        }
    }
    // The job owns copies of everything it needs: the command ends at once.
    CK_SLOT_ID slot = context.slot;
    ostra::ILogTarget* log = context.log;
    auto pin = std::make_shared<JobPassword>(context.userPassword);
    context.ui.RunJobInBackground(
        _("Please wait while the key is being generated..."),
        [log, slot, pin, request](JobResult& result) { MakeRsaKeyPair(log, slot, pin->value, request, result); },
        ReportRsaKeyPair);
}

void RunGenerateEcKeyPair(CommandContext& context)
{
    GenerateInSession(
        context, KeyRequest::Kind::kEc, _("Failed to generate EC Key Pair: %s"), _("EC Key Pair generated."),
        [](CCryptoUtils& utils, CK_SESSION_HANDLE session, const KeyRequest& request, std::string& error) {
            CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
            return utils.GenerateECKeyPairInSession(error, session, request.label, request.id, request.family,
                                                    request.bits, Options(request), publicKey, privateKey);
        });
}

void RunGenerateSymmetricKey(CommandContext& context)
{
    GenerateInSession(
        context, KeyRequest::Kind::kSymmetric, _("Failed to generate Key: %s"), _("Key generated."),
        [](CCryptoUtils& utils, CK_SESSION_HANDLE session, const KeyRequest& request, std::string& error) {
            CK_OBJECT_HANDLE key = 0;
            return utils.GenerateSymmetricKeyInSession(error, session, request.label, request.id, request.bits,
                                                       Options(request), key);
        });
}
