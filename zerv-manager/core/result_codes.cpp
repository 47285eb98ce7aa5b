/*
 * Turns PKCS#11 result values into text for the user. The main table pairs each known CK_RV with
 * its macro name and an English reason, and the second table replaces that reason for particular
 * codes in a given ResultContext. FindResultCode searches the main table in order. DescribeResult
 * builds the hexadecimal value, the name and the reason from both tables. The reasons are stored
 * untranslated, and marked with wxTRANSLATE only so that catalog extraction finds them; the
 * translation happens each time DescribeResult runs, so the current language is used.
 */
#include "result_codes.h"

#include <wx/intl.h>

#include <iterator>

namespace {

// A braced list, which clang-format would spread over four lines as a block.
// clang-format off
#define ZERV_RESULT(code, reason) {code, #code, reason}
// clang-format on

const ResultCodeEntry kResultCodes[] = {
    ZERV_RESULT(CKR_OK, wxTRANSLATE("success")),
    ZERV_RESULT(CKR_CANCEL, wxTRANSLATE("cancelled")),
    ZERV_RESULT(CKR_HOST_MEMORY, wxTRANSLATE("this computer ran out of memory")),
    ZERV_RESULT(CKR_SLOT_ID_INVALID, wxTRANSLATE("the device is not known to the library")),
    ZERV_RESULT(CKR_GENERAL_ERROR, wxTRANSLATE("the device reported an unrecoverable error")),
    ZERV_RESULT(CKR_FUNCTION_FAILED, wxTRANSLATE("the device could not complete the request")),
    ZERV_RESULT(CKR_ARGUMENTS_BAD, wxTRANSLATE("the request was not valid")),
    ZERV_RESULT(CKR_NO_EVENT, wxTRANSLATE("no device event is waiting")),
    ZERV_RESULT(CKR_NEED_TO_CREATE_THREADS, wxTRANSLATE("the library needs threads of its own")),
    ZERV_RESULT(CKR_CANT_LOCK, wxTRANSLATE("the library cannot lock as asked")),
    ZERV_RESULT(CKR_ATTRIBUTE_READ_ONLY, wxTRANSLATE("an attribute cannot be changed")),
    ZERV_RESULT(CKR_ATTRIBUTE_SENSITIVE, wxTRANSLATE("an attribute is secret and cannot be read")),
    ZERV_RESULT(CKR_ATTRIBUTE_TYPE_INVALID, wxTRANSLATE("the device does not know an attribute")),
    ZERV_RESULT(CKR_ATTRIBUTE_VALUE_INVALID, wxTRANSLATE("an attribute value is not valid")),
    ZERV_RESULT(CKR_ACTION_PROHIBITED, wxTRANSLATE("the device's button was not pressed")),
    ZERV_RESULT(CKR_DATA_INVALID, wxTRANSLATE("the data sent to the device is not valid")),
    ZERV_RESULT(CKR_DATA_LEN_RANGE, wxTRANSLATE("the data sent to the device has the wrong length")),
    ZERV_RESULT(CKR_DEVICE_ERROR, wxTRANSLATE("the device reported an error")),
    ZERV_RESULT(CKR_DEVICE_MEMORY, wxTRANSLATE("the device's memory is full")),
    ZERV_RESULT(CKR_DEVICE_REMOVED, wxTRANSLATE("the device was disconnected")),
    ZERV_RESULT(CKR_ENCRYPTED_DATA_INVALID, wxTRANSLATE("the encrypted data is not valid")),
    ZERV_RESULT(CKR_ENCRYPTED_DATA_LEN_RANGE, wxTRANSLATE("the encrypted data has the wrong length")),
    ZERV_RESULT(CKR_FUNCTION_CANCELED, wxTRANSLATE("the operation was cancelled")),
    ZERV_RESULT(CKR_FUNCTION_NOT_PARALLEL, wxTRANSLATE("no operation runs in parallel")),
    ZERV_RESULT(CKR_FUNCTION_NOT_SUPPORTED, wxTRANSLATE("the device does not support this function")),
    ZERV_RESULT(CKR_KEY_HANDLE_INVALID, wxTRANSLATE("the key is not on the device")),
    ZERV_RESULT(CKR_KEY_SIZE_RANGE, wxTRANSLATE("the device does not support this key size")),
    ZERV_RESULT(CKR_KEY_TYPE_INCONSISTENT, wxTRANSLATE("the key is of the wrong type for this operation")),
    ZERV_RESULT(CKR_KEY_NOT_NEEDED, wxTRANSLATE("a key was given where none is needed")),
    ZERV_RESULT(CKR_KEY_CHANGED, wxTRANSLATE("the key has changed")),
    ZERV_RESULT(CKR_KEY_NEEDED, wxTRANSLATE("a key is needed")),
    ZERV_RESULT(CKR_KEY_INDIGESTIBLE, wxTRANSLATE("the key cannot be digested")),
    ZERV_RESULT(CKR_KEY_FUNCTION_NOT_PERMITTED, wxTRANSLATE("the key's attributes do not allow this operation")),
    ZERV_RESULT(CKR_KEY_NOT_WRAPPABLE, wxTRANSLATE("the key cannot be wrapped")),
    ZERV_RESULT(CKR_KEY_UNEXTRACTABLE, wxTRANSLATE("the key cannot leave the device")),
    ZERV_RESULT(CKR_MECHANISM_INVALID, wxTRANSLATE("the device does not support this algorithm")),
    ZERV_RESULT(CKR_MECHANISM_PARAM_INVALID, wxTRANSLATE("the algorithm's parameters are not valid")),
    ZERV_RESULT(CKR_OBJECT_HANDLE_INVALID, wxTRANSLATE("the object is not on the device")),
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
    ZERV_RESULT(CKR_SESSION_PARALLEL_NOT_SUPPORTED, wxTRANSLATE("the device does not support parallel sessions")),
    ZERV_RESULT(CKR_SESSION_READ_ONLY, wxTRANSLATE("the session is read-only")),
    ZERV_RESULT(CKR_SESSION_EXISTS, wxTRANSLATE("a session with the device is open")),
    ZERV_RESULT(CKR_SESSION_READ_ONLY_EXISTS, wxTRANSLATE("a read-only session with the device is open")),
    ZERV_RESULT(CKR_SESSION_READ_WRITE_SO_EXISTS,
                wxTRANSLATE("the administrator is logged in to a read-write session")),
    ZERV_RESULT(CKR_SIGNATURE_INVALID, wxTRANSLATE("the signature is not valid")),
    ZERV_RESULT(CKR_SIGNATURE_LEN_RANGE, wxTRANSLATE("the signature has the wrong length")),
    ZERV_RESULT(CKR_TEMPLATE_INCOMPLETE, wxTRANSLATE("attributes the object needs are missing")),
    ZERV_RESULT(CKR_TEMPLATE_INCONSISTENT, wxTRANSLATE("the attributes contradict each other")),
    ZERV_RESULT(CKR_TOKEN_NOT_PRESENT, wxTRANSLATE("the device is not connected")),
    ZERV_RESULT(CKR_TOKEN_NOT_RECOGNIZED, wxTRANSLATE("the device is not recognised")),
    ZERV_RESULT(CKR_TOKEN_WRITE_PROTECTED, wxTRANSLATE("the device is write-protected")),
    ZERV_RESULT(CKR_UNWRAPPING_KEY_HANDLE_INVALID, wxTRANSLATE("the unwrapping key is not on the device")),
    ZERV_RESULT(CKR_UNWRAPPING_KEY_SIZE_RANGE, wxTRANSLATE("the unwrapping key has the wrong size")),
    ZERV_RESULT(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, wxTRANSLATE("the unwrapping key is of the wrong type")),
    ZERV_RESULT(CKR_USER_ALREADY_LOGGED_IN, wxTRANSLATE("already logged in")),
    ZERV_RESULT(CKR_USER_NOT_LOGGED_IN, wxTRANSLATE("not logged in, or the device logged the session out")),
    ZERV_RESULT(CKR_USER_PIN_NOT_INITIALIZED, wxTRANSLATE("the user password has not been set")),
    ZERV_RESULT(CKR_USER_TYPE_INVALID, wxTRANSLATE("the kind of user is not valid")),
    ZERV_RESULT(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, wxTRANSLATE("another user is logged in")),
    ZERV_RESULT(CKR_USER_TOO_MANY_TYPES, wxTRANSLATE("too many kinds of user are logged in")),
    ZERV_RESULT(CKR_WRAPPED_KEY_INVALID, wxTRANSLATE("the wrapped key is not valid")),
    ZERV_RESULT(CKR_WRAPPED_KEY_LEN_RANGE, wxTRANSLATE("the wrapped key has the wrong length")),
    ZERV_RESULT(CKR_WRAPPING_KEY_HANDLE_INVALID, wxTRANSLATE("the wrapping key is not on the device")),
    ZERV_RESULT(CKR_WRAPPING_KEY_SIZE_RANGE, wxTRANSLATE("the wrapping key has the wrong size")),
    ZERV_RESULT(CKR_WRAPPING_KEY_TYPE_INCONSISTENT, wxTRANSLATE("the wrapping key is of the wrong type")),
    ZERV_RESULT(CKR_RANDOM_SEED_NOT_SUPPORTED, wxTRANSLATE("the device's random generator takes no seed")),
    ZERV_RESULT(CKR_RANDOM_NO_RNG, wxTRANSLATE("the device has no random generator")),
    ZERV_RESULT(CKR_DOMAIN_PARAMS_INVALID, wxTRANSLATE("the key's domain parameters are not valid")),
    ZERV_RESULT(CKR_CURVE_NOT_SUPPORTED, wxTRANSLATE("the device does not support this curve")),
    ZERV_RESULT(CKR_BUFFER_TOO_SMALL, wxTRANSLATE("the device's answer is larger than expected")),
    ZERV_RESULT(CKR_SAVED_STATE_INVALID, wxTRANSLATE("the saved operation state is not valid")),
    ZERV_RESULT(CKR_INFORMATION_SENSITIVE, wxTRANSLATE("the information is secret")),
    ZERV_RESULT(CKR_STATE_UNSAVEABLE, wxTRANSLATE("the operation state cannot be saved")),
    ZERV_RESULT(CKR_CRYPTOKI_NOT_INITIALIZED, wxTRANSLATE("the library is not initialized")),
    ZERV_RESULT(CKR_CRYPTOKI_ALREADY_INITIALIZED, wxTRANSLATE("the library is already initialized")),
    ZERV_RESULT(CKR_MUTEX_BAD, wxTRANSLATE("a lock is not valid")),
    ZERV_RESULT(CKR_MUTEX_NOT_LOCKED, wxTRANSLATE("a lock was not held")),
    ZERV_RESULT(CKR_NEW_PIN_MODE, wxTRANSLATE("a new one-time password is needed")),
    ZERV_RESULT(CKR_NEXT_OTP, wxTRANSLATE("the next one-time password is needed")),
    ZERV_RESULT(CKR_EXCEEDED_MAX_ITERATIONS, wxTRANSLATE("the device gave up after too many attempts")),
    ZERV_RESULT(CKR_FIPS_SELF_TEST_FAILED, wxTRANSLATE("the device's self test failed")),
    ZERV_RESULT(CKR_LIBRARY_LOAD_FAILED, wxTRANSLATE("a library could not be loaded")),
    ZERV_RESULT(CKR_PIN_TOO_WEAK, wxTRANSLATE("the password is too weak")),
    ZERV_RESULT(CKR_PUBLIC_KEY_INVALID, wxTRANSLATE("the public key is not valid")),
    ZERV_RESULT(CKR_FUNCTION_REJECTED, wxTRANSLATE("the request was refused")),
    {CKR_ZERV_OTHER_BACKUP_DOMAIN, "CKR_VENDOR_DEFINED+3",
     wxTRANSLATE("the backup was made on a device of another backup domain")},
    {CKR_ZERV_BACKUP_IN_PROGRESS, "CKR_VENDOR_DEFINED+4",
     wxTRANSLATE("another program is backing up or restoring the device - try again when it has finished")},
};

#undef ZERV_RESULT

// One override: when DescribeResult is called with this context for this code, this reason is used
// in place of the main table's.
struct ContextReason {
    ResultContext context;
    CK_RV code;
    const char* reason;
};

// Both data-validity codes from a restore get the same message, because a file that fails either
// way is reported as not being a backup of this kind of device. Outside kRestore these codes keep
// their general reasons.
const ContextReason kContextReasons[] = {
    {ResultContext::kRestore, CKR_DATA_INVALID, wxTRANSLATE("the file is not a backup of this kind of device")},
    {ResultContext::kRestore, CKR_DATA_LEN_RANGE, wxTRANSLATE("the file is not a backup of this kind of device")},
};

}  // namespace

// Searches the table from the top, so if a code appeared twice, the first entry would win. A code
// that is not listed, including any vendor-defined value other than the two in the table, gives
// nullptr.
const ResultCodeEntry* FindResultCode(CK_RV rv)
{
    for (const ResultCodeEntry& entry : kResultCodes)
        if (entry.code == rv)
            return &entry;
    return nullptr;
}

wxString DescribeResult(CK_RV rv, ResultContext context)
{
    // The hexadecimal value always starts the text, so even an unknown code can be identified. For
    // example, CKR_PIN_INCORRECT (0xa0) gives "0xa0 CKR_PIN_INCORRECT: wrong password".
    wxString hex = wxString::Format("0x%lx", static_cast<unsigned long>(rv));
    const ResultCodeEntry* entry = FindResultCode(rv);
    // For a code missing from the table there is no name or reason, only the value and "(unknown
    // code)", which is translated.
    if (entry == nullptr)
        return hex + " " + _("(unknown code)");
    // Starts with the general reason. An override replaces it only when both the context and the
    // code match.
    const char* reason = entry->reason;
    // The loop does not stop at a match, so if several overrides matched, the last one would be
    // used.
    for (const ContextReason& special : kContextReasons)
        if (special.context == context && special.code == rv)
            reason = special.reason;
    // The macro name stays in English as written in the table. Only the reason goes through
    // wxGetTranslation. The two vendor entries show their own names, for example
    // "CKR_VENDOR_DEFINED+3".
    return hex + " " + entry->name + ": " + wxGetTranslation(reason);
}
