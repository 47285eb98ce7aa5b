#pragma once
// "Enroll 2FA" and the "2FA" button: a one-time-code secret put on the
// device, and the codes the device makes with it.

#include "command_context.h"

#include <string>

// The label of every one-time-code key: the enrolment gives it, the code
// window lists the secret keys that carry it.
constexpr const char* kOtpKeyLabel = "2fa";

// What the enrolment dialog collects. secret is the base32 text as typed
// (UTF-8), id the key ID (UTF-8).
struct OtpEnrolment {
    std::string secret;
    std::string id;
    bool privateKey = true;
};

class OtpEnrolmentDialog {
public:
    virtual ~OtpEnrolmentDialog() = default;
    // False when cancelled, otherwise what the user typed.
    virtual bool AskOtpEnrolment(OtpEnrolment& answer) = 0;
};

class OneTimeCodesDialog {
public:
    virtual ~OneTimeCodesDialog() = default;
    // The dialog on the command's device; it returns when the dialog closes.
    virtual void ShowOneTimeCodes(CommandContext& context) = 0;
};
