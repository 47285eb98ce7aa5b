// Vendor functions: token settings, factory reset, backup and restore of the
// device storage, the device's event log, the Bitcoin key, and the clock
// setting of C_Initialize. None of them takes the context mutex (only the
// inner search calls of HasBitcoinKey do), and each writes the current slot
// unprotected: callers must not run them alongside other calls into the library.

#include "context.h"

#include "codec.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <vector>

namespace {

constexpr uint32_t kRestoreChunk = 1536;
const uint8_t kEmpty = 0;

// Slot ids beyond the slot map's key range address no slot (the exchange
// then fails with "Port not found").
int32_t SlotIndex(CK_SLOT_ID slot)
{
    return slot > static_cast<CK_SLOT_ID>(INT32_MAX) ? kNoSlot : static_cast<int32_t>(slot);
}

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

} // namespace

// One request of `function` with the fields already set in `request`, to the slot.
static CK_RV CallSlot(CContext& context, CK_SLOT_ID slot, zerv_Request& request)
{
    context.SetCurrentSlot(SlotIndex(slot));
    zerv_Response response = zerv_Response_init_zero;
    context.CallFunction(request, response, true);
    return response.rv;
}

CK_RV CContext::GetTokenConfig(CK_SLOT_ID slot, TokenConfigRecord* cfg)
{
    log(ostra::LOG_TRACE, "u32GetTokenConfig");
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!cfg || cfg->version != 1 || cfg->size != 8)
        return CKR_ARGUMENTS_BAD;
    SetCurrentSlot(SlotIndex(slot));
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_GET_TOKEN_CONFIG;
    zerv_Response response = zerv_Response_init_zero;
    CallFunction(request, response, true);
    if (response.has_config) {
        // Absent fields decode as 0.
        cfg->userMaxFail = static_cast<uint8_t>(response.config.user_max_fail);
        cfg->soMaxFail = static_cast<uint8_t>(response.config.so_max_fail);
        cfg->sessionTimeout = static_cast<uint8_t>(response.config.session_timeout);
        cfg->options = static_cast<uint16_t>(response.config.options);
    }
    return response.rv;
}

CK_RV CContext::SetMaxLoginFailCnt(CK_SLOT_ID slot, CK_USER_TYPE user, uint32_t count)
{
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_SET_MAX_LOGIN_FAIL_CNT;
    request.has_handle = true;
    request.handle = count & 0xFF;
    request.has_user_type = true;
    request.user_type = static_cast<uint32_t>(user);
    return CallSlot(*this, slot, request);
}

CK_RV CContext::SetSessionTimeout(CK_SLOT_ID slot, uint32_t timeout)
{
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_SET_SESSION_TIMEOUT;
    request.has_handle = true;
    request.handle = timeout & 0xFF;
    return CallSlot(*this, slot, request);
}

CK_RV CContext::SetPasswordLengths(CK_SLOT_ID slot, uint32_t minLen, uint32_t maxLen)
{
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_SET_PASSWORD_LENGTHS;
    request.has_handle = true;
    request.handle = minLen & 0xFF;
    request.has_handle2 = true;
    request.handle2 = maxLen & 0xFF;
    return CallSlot(*this, slot, request);
}

CK_RV CContext::SetBitOptions(CK_SLOT_ID slot, uint32_t options)
{
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_SET_BIT_OPTIONS;
    request.has_config = true;
    request.config.has_options = true;
    request.config.options = options & 0xFFFF;
    return CallSlot(*this, slot, request);
}

CK_RV CContext::FactoryReset(CK_SLOT_ID slot)
{
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_FACTORY_RESET;
    return CallSlot(*this, slot, request);
}

CK_RV CContext::BackupStorage(CK_SLOT_ID slot, uint8_t* buf, uint32_t* len)
{
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    int32_t index = SlotIndex(slot);
    if (!SlotTransport(index))
        return CKR_SLOT_ID_INVALID;
    if (!buf || !len || *len == 0)
        return CKR_ARGUMENTS_BAD;

    // The device answers 0x90 while more chunks follow, each with a
    // continuation value that the next request hands back.
    const uint32_t capacity = *len;
    uint32_t received = 0;
    bool haveContinuation = false;
    uint32_t continuation = 0;
    CK_RV rv;
    do {
        SetCurrentSlot(index);
        zerv_Request request = zerv_Request_init_zero;
        request.function = zerv_FN_BACKUP_STORAGE;
        request.has_out_capacity = true;
        request.out_capacity = capacity;
        request.has_handle = haveContinuation;
        request.handle = continuation;
        OutRange chunk{buf + received, capacity - received, 0, false};
        zerv_Response response = zerv_Response_init_zero;
        BindOutput(response.data, &chunk);
        CallFunction(request, response, false);
        rv = response.rv;
        if (rv == CKR_OK || rv == CKR_ZERV_MORE_DATA) {
            received += static_cast<uint32_t>(chunk.length);
            continuation = response.has_handle ? response.handle : 0;
            haveContinuation = true;
        }
        if (rv == CKR_ZERV_MORE_DATA && chunk.length == 0) {
            // "More follows" without a byte would never end.
            log(ostra::LOG_ERROR, "backup chunk without data");
            rv = CKR_FUNCTION_FAILED;
        }
    } while (rv == CKR_ZERV_MORE_DATA);
    *len = received;
    return rv;
}

CK_RV CContext::RestoreStorage(CK_SLOT_ID slot, const uint8_t* buf, uint32_t len)
{
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    int32_t index = SlotIndex(slot);
    if (!SlotTransport(index))
        return CKR_SLOT_ID_INVALID;
    if (!buf || len == 0)
        return CKR_ARGUMENTS_BAD;

    // The device answers 0x90 to ask for the next chunk and CKR_OK once it
    // holds the whole image; field 12 tells it where each chunk ends.
    uint32_t sent = 0;
    CK_RV rv;
    do {
        uint32_t n = std::min(len - sent, kRestoreChunk);
        SetCurrentSlot(index);
        zerv_Request request = zerv_Request_init_zero;
        request.function = zerv_FN_RESTORE_STORAGE;
        ByteRange chunk{buf + sent, n};
        BindBytes(request.data, &chunk);
        request.has_handle = true;
        request.handle = len;
        request.has_handle2 = true;
        request.handle2 = sent + n;
        zerv_Response response = zerv_Response_init_zero;
        CallFunction(request, response, true);
        rv = response.rv;
        sent += n;
    } while (rv == CKR_ZERV_MORE_DATA && sent < len);
    return rv;
}

bool CContext::ReadLogEntries(CK_SLOT_ID slot, uint8_t* buf, uint32_t* len)
{
    log(ostra::LOG_TRACE, "bReadLogEntries");
    if (!m_initialized || !len)
        return false;
    if (!buf && *len > 0)
        return false;
    SetCurrentSlot(SlotIndex(slot));
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_READ_LOG_ENTRIES;
    request.has_out_capacity = true;
    request.out_capacity = *len;
    OutRange out{buf, *len, 0, false};
    zerv_Response response = zerv_Response_init_zero;
    BindOutput(response.data, &out);
    CallFunction(request, response, false);
    if (response.rv == CKR_OK)
        return true;
    // The log does not fit: the device tells its size.
    if (response.has_out_len)
        *len = response.out_len;
    return false;
}

CK_RV CContext::HasBitcoinKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* key)
{
    log(ostra::LOG_TRACE, "u32HasBitcoinKey");
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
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
    CK_RV rv = FindObjectsInit(session, search, 6);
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
    log(ostra::LOG_TRACE, "u32ImportBitcoinKey");
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!key || len == 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = HasBitcoinKey(session, nullptr);
    if (rv == CKR_OK)
        return CKR_ZERV_BITCOIN_KEY_EXISTS;
    if (rv != CKR_ZERV_NO_BITCOIN_KEY)
        return rv;
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_IMPORT_BITCOIN_KEY;
    rv = LookupSession(request, session);
    if (rv != CKR_OK)
        return rv;
    ByteRange bytes{key, len};
    BindBytes(request.data, &bytes);
    zerv_Response response = zerv_Response_init_zero;
    CallFunction(request, response, true);
    return response.rv;
}

// GetBitcoinPub and SignBitcoinHash: the path in field 4, the optional hash in
// field 10, the output capacity in field 11, and the output back in field 3.
static CK_RV BitcoinPathCall(CContext& context, uint32_t function, CK_SESSION_HANDLE session, const uint8_t* hash,
                             uint32_t hashLen, const uint32_t* path, uint32_t pathLen, uint8_t* out, uint32_t* outLen)
{
    zerv_Request request = zerv_Request_init_zero;
    request.function = function;
    CK_RV rv = context.LookupSession(request, session);
    if (rv != CKR_OK)
        return rv;
    std::vector<uint8_t> pathBytes = BigEndianPath(path, pathLen);
    ByteRange pathRange{pathBytes.empty() ? &kEmpty : pathBytes.data(), pathBytes.size()};
    BindBytes(request.data, &pathRange);
    ByteRange hashRange{hash, hashLen};
    if (hash)
        BindBytes(request.data2, &hashRange);
    request.has_out_capacity = true;
    request.out_capacity = *outLen;
    OutRange output{out, *outLen, 0, false};
    zerv_Response response = zerv_Response_init_zero;
    BindOutput(response.data, &output);
    context.CallFunction(request, response, false);
    if (response.rv == CKR_OK && output.received)
        *outLen = static_cast<uint32_t>(output.length);
    return response.rv;
}

CK_RV CContext::GetBitcoinPub(CK_SESSION_HANDLE session, uint32_t* path, uint32_t pathLen, uint8_t* pub,
                              uint32_t* pubLen)
{
    log(ostra::LOG_TRACE, "u32GetBitcoinPub");
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!path || !pub || !pubLen || *pubLen == 0)
        return CKR_ARGUMENTS_BAD;
    return BitcoinPathCall(*this, zerv_FN_GET_BITCOIN_PUB, session, nullptr, 0, path, pathLen, pub, pubLen);
}

CK_RV CContext::SignBitcoinHash(CK_SESSION_HANDLE session, const uint8_t* hash, uint32_t hashLen, uint32_t* path,
                                uint32_t pathLen, uint8_t* sig, uint32_t* sigLen)
{
    log(ostra::LOG_TRACE, "u32SignBitcoinHash");
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!path || !hash || !sig || !sigLen || *sigLen == 0 || hashLen == 0)
        return CKR_ARGUMENTS_BAD;
    return BitcoinPathCall(*this, zerv_FN_SIGN_BITCOIN_HASH, session, hash, hashLen, path, pathLen, sig, sigLen);
}

bool CContext::SetDateTime(int32_t slot)
{
    log(ostra::LOG_TRACE, "bSetDateTime");
    if (!m_initialized)
        return false;
    SetCurrentSlot(slot);
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_SET_DATE_TIME;
    request.has_handle = true;
    request.handle = static_cast<uint32_t>(time(nullptr));
    zerv_Response response = zerv_Response_init_zero;
    CallFunction(request, response, true);
    return response.rv == CKR_OK;
}
