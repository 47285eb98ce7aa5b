// Vendor functions: token settings, factory reset, backup and restore of the
// device storage, the device's event log, the Bitcoin key, and the clock
// setting of C_Initialize. None of them takes the context mutex (only the
// inner search calls of HasBitcoinKey do), and each writes the current slot
// unprotected: callers must not run them alongside other calls into the library.

#include "context.h"

#include "codec.h"
#include "session_call.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <vector>

namespace {

using namespace zerv_functions;

constexpr uint32_t kRestoreChunk = 1536;
const uint8_t kEmpty = 0;

// The derivation path as the device reads it: big-endian 32-bit words. The
// caller's array is left as it was given.
std::vector<uint8_t> BigEndianPath(const uint32_t* path, uint32_t pathLen)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(pathLen) * 4);
    for (uint32_t i = 0; i < pathLen; ++i)
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(path[i] >> shift));
    return bytes;
}

// The settings calls: one request to the slot whose only content is the
// handle and user-type fields `fill` sets (slot ids beyond the slot map's key
// range address no slot: the exchange then fails with "Port not found").
template <typename Fill>
CK_RV SettingCall(CContext& context, const char* name, uint32_t code, CK_SLOT_ID slot, Fill fill)
{
    return SlotCall(
        context, name, code, SlotIndex(slot), true,
        [&](zerv_Request& request, zerv_Response&) {
            fill(request);
            return CKR_OK;
        },
        NoOutput);
}

void SetHandles(zerv_Request& request, uint32_t handle)
{
    request.has_handle = true;
    request.handle = handle;
}

// GetBitcoinPub and SignBitcoinHash: the path in field 4, the optional hash in
// field 10, the output capacity in field 11, and the output back in field 3.
CK_RV BitcoinPathCall(CContext& context, const char* name, uint32_t function, CK_SESSION_HANDLE session,
                      const uint8_t* hash, uint32_t hashLen, const uint32_t* path, uint32_t pathLen, uint8_t* out,
                      uint32_t* outLen, bool argumentsValid)
{
    CK_RV rv = Preamble(context, name, argumentsValid);
    if (rv != CKR_OK)
        return rv;
    std::vector<uint8_t> pathBytes = BigEndianPath(path, pathLen);
    ByteRange pathRange{pathBytes.empty() ? &kEmpty : pathBytes.data(), pathBytes.size()};
    ByteRange hashRange{hash, hashLen};
    OutRange output{out, *outLen, 0, false};
    return CallOnSession(
        context, session, function,
        [&](zerv_Request& request, zerv_Response& response) {
            BindBytes(request.data, &pathRange);
            if (hash)
                BindBytes(request.data2, &hashRange);
            request.has_out_capacity = true;
            request.out_capacity = *outLen;
            BindOutput(response.data, &output);
            return CKR_OK;
        },
        [&](const zerv_Response& response) {
            if (response.rv == CKR_OK && output.received)
                *outLen = static_cast<uint32_t>(output.length);
            return WithRequired(response, output.received);
        });
}

// After a failed chunk the device may still hold this link's backup or
// restore open, and would refuse the next one as another program's until it
// times out: a request that no transfer in step sends ends it. For a backup,
// the continuation 0, which no answer hands out; for a restore, a total of 0.
// The device ends only the transfer of the link that asks (another program's
// goes on), so the answer, a refusal, is not looked at.
void EndTransfer(CContext& context, int32_t slot, uint32_t function)
{
    ByteRange nothing{kNoBytes, 0};
    CallOnSlot(
        context, slot, function,
        [&](zerv_Request& request, zerv_Response&) {
            SetHandles(request, 0);
            if (function == zerv_FN_RESTORE_STORAGE) {
                BindBytes(request.data, &nothing);
                request.has_handle2 = true;
                request.handle2 = 0;
            } else {
                request.has_out_capacity = true;
                request.out_capacity = 0;
            }
            return CKR_OK;
        },
        NoOutput);
}

}  // namespace

CK_RV CContext::GetTokenConfig(CK_SLOT_ID slot, TokenConfigRecord* cfg)
{
    return SlotCall(*this, "u32GetTokenConfig", zerv_FN_GET_TOKEN_CONFIG, SlotIndex(slot),
                    cfg && cfg->version == 1 && cfg->size == 8, NoInput, [&](const zerv_Response& response) {
                        if (response.rv == CKR_OK && response.has_config) {
                            // Absent fields decode as 0.
                            cfg->userMaxFail = static_cast<uint8_t>(response.config.user_max_fail);
                            cfg->soMaxFail = static_cast<uint8_t>(response.config.so_max_fail);
                            cfg->sessionTimeout = static_cast<uint8_t>(response.config.session_timeout);
                            cfg->options = static_cast<uint16_t>(response.config.options);
                        }
                        // A success without the settings leaves the record as
                        // the caller filled it: no reader may take that for them.
                        return WithRequired(response, response.has_config);
                    });
}

CK_RV CContext::SetMaxLoginFailCnt(CK_SLOT_ID slot, CK_USER_TYPE user, uint32_t count)
{
    return SettingCall(*this, "u32SetMaxLoginFailCnt", zerv_FN_SET_MAX_LOGIN_FAIL_CNT, slot,
                       [&](zerv_Request& request) {
                           SetHandles(request, count & 0xFF);
                           request.has_user_type = true;
                           request.user_type = static_cast<uint32_t>(user);
                       });
}

CK_RV CContext::SetSessionTimeout(CK_SLOT_ID slot, uint32_t timeout)
{
    return SettingCall(*this, "u32SetSessionTimeout", zerv_FN_SET_SESSION_TIMEOUT, slot,
                       [&](zerv_Request& request) { SetHandles(request, timeout & 0xFF); });
}

CK_RV CContext::SetPasswordLengths(CK_SLOT_ID slot, uint32_t minLen, uint32_t maxLen)
{
    return SettingCall(*this, "u32SetPasswordLengths", zerv_FN_SET_PASSWORD_LENGTHS, slot, [&](zerv_Request& request) {
        SetHandles(request, minLen & 0xFF);
        request.has_handle2 = true;
        request.handle2 = maxLen & 0xFF;
    });
}

CK_RV CContext::SetBitOptions(CK_SLOT_ID slot, uint32_t options)
{
    return SettingCall(*this, "u32SetBitOptions", zerv_FN_SET_BIT_OPTIONS, slot, [&](zerv_Request& request) {
        request.has_config = true;
        request.config.has_options = true;
        request.config.options = options & 0xFFFF;
    });
}

CK_RV CContext::FactoryReset(CK_SLOT_ID slot)
{
    return SettingCall(*this, "u32FactoryReset", zerv_FN_FACTORY_RESET, slot, [](zerv_Request&) {});
}

CK_RV CContext::BackupStorage(CK_SLOT_ID slot, uint8_t* buf, uint32_t* len)
{
    int32_t index = SlotIndex(slot);
    CK_RV rv = Preamble(*this, "u32BackupStorage", [&] {
        if (!SlotTransport(index))
            return CKR_SLOT_ID_INVALID;
        return buf && len && *len != 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    });
    if (rv != CKR_OK)
        return rv;

    // The device answers 0x90 while more chunks follow, each with a
    // continuation value that the next request hands back, and CKR_OK with
    // the last chunk. Every chunk carries bytes: an answer without them
    // leaves the image short, however it ends, and the backup fails whole.
    const uint32_t capacity = *len;
    uint32_t received = 0;
    bool haveContinuation = false;
    uint32_t continuation = 0;
    do {
        OutRange chunk{buf + received, capacity - received, 0, false};
        rv = CallOnSlot(
            *this, index, zerv_FN_BACKUP_STORAGE,
            [&](zerv_Request& request, zerv_Response& response) {
                request.has_out_capacity = true;
                request.out_capacity = capacity;
                request.has_handle = haveContinuation;
                request.handle = continuation;
                BindOutput(response.data, &chunk);
                return CKR_OK;
            },
            [&](const zerv_Response& response) {
                if (response.rv == CKR_OK || response.rv == CKR_ZERV_MORE_DATA) {
                    received += static_cast<uint32_t>(chunk.length);
                    continuation = response.has_handle ? response.handle : 0;
                    haveContinuation = true;
                }
                if ((response.rv == CKR_ZERV_MORE_DATA || response.rv == CKR_OK) && chunk.length == 0) {
                    // "More follows" without a byte would never end; "done"
                    // without the last chunk would hand back part of an image.
                    log(ostra::LOG_ERROR, "backup chunk without data");
                    return static_cast<CK_RV>(CKR_FUNCTION_FAILED);
                }
                return static_cast<CK_RV>(response.rv);
            });
    } while (rv == CKR_ZERV_MORE_DATA);
    if (rv != CKR_OK)
        EndTransfer(*this, index, zerv_FN_BACKUP_STORAGE);
    *len = received;
    return rv;
}

CK_RV CContext::RestoreStorage(CK_SLOT_ID slot, const uint8_t* buf, uint32_t len)
{
    int32_t index = SlotIndex(slot);
    CK_RV rv = Preamble(*this, "u32RestoreStorage", [&] {
        if (!SlotTransport(index))
            return CKR_SLOT_ID_INVALID;
        return buf && len != 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    });
    if (rv != CKR_OK)
        return rv;

    // The device answers 0x90 to ask for the next chunk and CKR_OK once it
    // holds the whole image; field 12 tells it where each chunk ends.
    uint32_t sent = 0;
    do {
        uint32_t n = std::min(len - sent, kRestoreChunk);
        ByteRange chunk{buf + sent, n};
        rv = CallOnSlot(
            *this, index, zerv_FN_RESTORE_STORAGE,
            [&](zerv_Request& request, zerv_Response&) {
                BindBytes(request.data, &chunk);
                SetHandles(request, len);
                request.has_handle2 = true;
                request.handle2 = sent + n;
                return CKR_OK;
            },
            NoOutput);
        sent += n;
    } while (rv == CKR_ZERV_MORE_DATA && sent < len);
    if (rv != CKR_OK)
        EndTransfer(*this, index, zerv_FN_RESTORE_STORAGE);
    return rv;
}

bool CContext::ReadLogEntries(CK_SLOT_ID slot, uint8_t* buf, uint32_t* len)
{
    OutRange out{buf, len ? *len : 0, 0, false};
    CK_RV rv = SlotCall(
        *this, "bReadLogEntries", zerv_FN_READ_LOG_ENTRIES, SlotIndex(slot), len && (buf || *len == 0),
        [&](zerv_Request& request, zerv_Response& response) {
            request.has_out_capacity = true;
            request.out_capacity = *len;
            BindOutput(response.data, &out);
            return CKR_OK;
        },
        [&](const zerv_Response& response) {
            // The log does not fit: the device tells its size.
            if (response.rv != CKR_OK && response.has_out_len)
                *len = response.out_len;
        });
    return rv == CKR_OK;
}

CK_RV CContext::HasBitcoinKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* key)
{
    CK_RV rv = Preamble(*this, "u32HasBitcoinKey", true);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_EC;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE name[] = {'b', 't', 'c'};
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_LABEL, name, sizeof name},
        {CKA_ID, name, sizeof name},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
    };
    rv = FindObjectsInit(session, search, 6);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    rv = FindObjects(session, &found, 1, &count);
    if (rv == CKR_OK && count == 0)
        rv = CKR_ZERV_NO_BITCOIN_KEY;
    else if (rv == CKR_OK && key)
        *key = found;
    FindObjectsFinal(session);
    return rv;
}

CK_RV CContext::ImportBitcoinKey(CK_SESSION_HANDLE session, const uint8_t* key, uint32_t len)
{
    CK_RV rv = Preamble(*this, "u32ImportBitcoinKey", key && len != 0);
    if (rv != CKR_OK)
        return rv;
    rv = HasBitcoinKey(session, nullptr);
    if (rv == CKR_OK)
        return CKR_ZERV_BITCOIN_KEY_EXISTS;
    if (rv != CKR_ZERV_NO_BITCOIN_KEY)
        return rv;
    ByteRange bytes{key, len};
    return CallOnSession(
        *this, session, zerv_FN_IMPORT_BITCOIN_KEY,
        [&](zerv_Request& request, zerv_Response&) {
            BindBytes(request.data, &bytes);
            return CKR_OK;
        },
        NoOutput);
}

CK_RV CContext::GetBitcoinPub(CK_SESSION_HANDLE session, uint32_t* path, uint32_t pathLen, uint8_t* pub,
                              uint32_t* pubLen)
{
    return BitcoinPathCall(*this, "u32GetBitcoinPub", zerv_FN_GET_BITCOIN_PUB, session, nullptr, 0, path, pathLen, pub,
                           pubLen, path && pub && pubLen && *pubLen != 0);
}

CK_RV CContext::SignBitcoinHash(CK_SESSION_HANDLE session, const uint8_t* hash, uint32_t hashLen, uint32_t* path,
                                uint32_t pathLen, uint8_t* sig, uint32_t* sigLen)
{
    return BitcoinPathCall(*this, "u32SignBitcoinHash", zerv_FN_SIGN_BITCOIN_HASH, session, hash, hashLen, path,
                           pathLen, sig, sigLen, path && hash && sig && sigLen && *sigLen != 0 && hashLen != 0);
}

bool CContext::SetDateTime(int32_t slot)
{
    CK_RV rv = SlotCall(
        *this, "bSetDateTime", zerv_FN_SET_DATE_TIME, slot, true,
        [](zerv_Request& request, zerv_Response&) {
            SetHandles(request, static_cast<uint32_t>(time(nullptr)));
            return CKR_OK;
        },
        NoOutput);
    return rv == CKR_OK;
}
