#include "result_codes.h"

#include <wx/intl.h>

#include <iterator>

namespace {

#define ZERV_RESULT(code, reason) {code, #code, reason}

const ResultCodeEntry kResultCodes[] = {
    ZERV_RESULT(CKR_OK, wxTRANSLATE("success")),
    ZERV_RESULT(CKR_CANCEL, wxTRANSLATE("cancelled")),
    ZERV_RESULT(CKR_HOST_MEMORY, wxTRANSLATE("this computer ran out of memory")),
    ZERV_RESULT(CKR_SLOT_ID_INVALID, wxTRANSLATE("the device is not known to the library")),
    ZERV_RESULT(CKR_GENERAL_ERROR, wxTRANSLATE("the device reported an unrecoverable error")),
    ZERV_RESULT(CKR_FUNCTION_FAILED, wxTRANSLATE("the device could not complete the request")),
    ZERV_RESULT(CKR_ARGUMENTS_BAD, wxTRANSLATE("the request was not valid")),
    ZERV_RESULT(CKR_ACTION_PROHIBITED, wxTRANSLATE("the device's button was not pressed")),
    ZERV_RESULT(CKR_DATA_INVALID, wxTRANSLATE("the data sent to the device is not valid")),
    ZERV_RESULT(CKR_DATA_LEN_RANGE, wxTRANSLATE("the data sent to the device has the wrong length")),
    ZERV_RESULT(CKR_DEVICE_ERROR, wxTRANSLATE("the device reported an error")),
    ZERV_RESULT(CKR_DEVICE_MEMORY, wxTRANSLATE("the device's memory is full")),
    ZERV_RESULT(CKR_DEVICE_REMOVED, wxTRANSLATE("the device was disconnected")),
    ZERV_RESULT(CKR_FUNCTION_NOT_SUPPORTED, wxTRANSLATE("the device does not support this function")),
    ZERV_RESULT(CKR_OPERATION_ACTIVE, wxTRANSLATE("another operation is running on the device")),
    ZERV_RESULT(CKR_OPERATION_NOT_INITIALIZED, wxTRANSLATE("no such operation is in progress on the device")),
    ZERV_RESULT(CKR_PIN_INCORRECT, wxTRANSLATE("wrong password")),
    ZERV_RESULT(CKR_PIN_INVALID, wxTRANSLATE("the password contains characters the device does not accept")),
    ZERV_RESULT(CKR_PIN_LEN_RANGE, wxTRANSLATE("the password is too short or too long")),
    ZERV_RESULT(CKR_PIN_EXPIRED, wxTRANSLATE("the password has expired")),
    ZERV_RESULT(CKR_PIN_LOCKED, wxTRANSLATE("the password is locked after too many wrong attempts")),
    ZERV_RESULT(CKR_SESSION_CLOSED, wxTRANSLATE("the device closed the session")),
    ZERV_RESULT(CKR_SESSION_COUNT, wxTRANSLATE("the device has too many open sessions")),
    ZERV_RESULT(CKR_SESSION_HANDLE_INVALID, wxTRANSLATE("the session with the device has ended")),
    ZERV_RESULT(CKR_SESSION_READ_ONLY, wxTRANSLATE("the session is read-only")),
    ZERV_RESULT(CKR_TOKEN_NOT_PRESENT, wxTRANSLATE("the device is not connected")),
    ZERV_RESULT(CKR_TOKEN_NOT_RECOGNIZED, wxTRANSLATE("the device is not recognised")),
    ZERV_RESULT(CKR_TOKEN_WRITE_PROTECTED, wxTRANSLATE("the device is write-protected")),
    ZERV_RESULT(CKR_USER_ALREADY_LOGGED_IN, wxTRANSLATE("already logged in")),
    ZERV_RESULT(CKR_USER_NOT_LOGGED_IN, wxTRANSLATE("not logged in, or the device logged the session out")),
    ZERV_RESULT(CKR_USER_PIN_NOT_INITIALIZED, wxTRANSLATE("the user password has not been set")),
    ZERV_RESULT(CKR_USER_TYPE_INVALID, wxTRANSLATE("the kind of user is not valid")),
    ZERV_RESULT(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, wxTRANSLATE("another user is logged in")),
    ZERV_RESULT(CKR_BUFFER_TOO_SMALL, wxTRANSLATE("the device's answer is larger than expected")),
    ZERV_RESULT(CKR_CRYPTOKI_NOT_INITIALIZED, wxTRANSLATE("the library is not initialized")),
    ZERV_RESULT(CKR_CRYPTOKI_ALREADY_INITIALIZED, wxTRANSLATE("the library is already initialized")),
    {kRvOtherBackupDomain, "CKR_VENDOR_DEFINED+3",
     wxTRANSLATE("the backup was made on a device of another backup domain")},
    {kRvBackupInProgress, "CKR_VENDOR_DEFINED+4",
     wxTRANSLATE("another program is backing up or restoring the device - try again when it has finished")},
};

#undef ZERV_RESULT

struct ContextReason {
    ResultContext context;
    CK_RV code;
    const char* reason;
};

const ContextReason kContextReasons[] = {
    {ResultContext::kRestore, CKR_DATA_INVALID, wxTRANSLATE("the file is not a backup of this kind of device")},
    {ResultContext::kRestore, CKR_DATA_LEN_RANGE, wxTRANSLATE("the file is not a backup of this kind of device")},
};

}  // namespace

const ResultCodeEntry* FindResultCode(CK_RV rv) {
    for (const ResultCodeEntry& entry : kResultCodes)
        if (entry.code == rv) return &entry;
    return nullptr;
}

wxString DescribeResult(CK_RV rv, ResultContext context) {
    wxString hex = wxString::Format("0x%lx", static_cast<unsigned long>(rv));
    const ResultCodeEntry* entry = FindResultCode(rv);
    if (entry == nullptr) return hex + " " + _("(unknown code)");
    const char* reason = entry->reason;
    for (const ContextReason& special : kContextReasons)
        if (special.context == context && special.code == rv) reason = special.reason;
    return hex + " " + entry->name + ": " + wxGetTranslation(reason);
}
