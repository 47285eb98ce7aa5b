#pragma once
// How a device-calling function is written: the preamble every export shares
// (trace line, initialised check, argument check), the context lock where the
// call takes it, and the one exchange addressed by session or by slot, so that
// each function says only its function code, what it sends and what it reads
// back. Also small request helpers.

#include "context.h"

#include "codec.h"

#include <mutex>
#include <type_traits>

namespace zerv_functions {

using Lock = std::lock_guard<std::mutex>;

// A non-null source for byte fields that are sent empty.
inline const uint8_t kNoBytes[1] = {0};

// A mechanism whose parameter pointer is null but whose length is not has no
// encoding; it is refused before it can reach the device.
inline bool HasMissingParameter(CK_MECHANISM_PTR mechanism)
{
    return !mechanism->pParameter && mechanism->ulParameterLen != 0;
}

// A template and its count: a null template is a valid empty one with a count
// of 0, and nothing with any other count.
inline bool TemplateGiven(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) { return pTemplate || ulCount == 0; }

inline void SetHandle(zerv_Request& request, CK_OBJECT_HANDLE handle)
{
    request.has_handle = true;
    request.handle = static_cast<uint32_t>(handle);
}

inline void NoOutput(const zerv_Response&) {}

// The device call on `slot` (already the current slot), then `read` copies
// the answer out and judges it. An answer `read` refuses (a success without
// the output the call hands back, or output that does not fit what was
// asked) fails the call as one that did not decode does, and the link is
// brought back in step before the call returns.
template <typename Read>
CK_RV CallAndRead(CContext& context, int32_t slot, const zerv_Request& request, zerv_Response& response, Read read)
{
    context.CallFunction(request, response, false);
    if constexpr (std::is_void_v<decltype(read(response))>) {
        read(response);
        return response.rv;
    } else {
        CK_RV rv = read(response);  // the answer's result as `read` judged it
        if (rv == CKR_FUNCTION_FAILED && response.rv != CKR_FUNCTION_FAILED)
            context.RejectAnswer(slot);
        return rv;
    }
}

// The body these functions share, called with the context mutex held: look
// the session up, let `fill` set the request fields (and bind the response's
// decode callbacks; a result other than CKR_OK stops before the device call),
// make the one device call, let `read` copy the answer out, and return the
// device's result. What the callbacks point at lives in the caller.
template <typename Fill, typename Read>
CK_RV CallOnSession(CContext& context, CK_SESSION_HANDLE hSession, uint32_t code, Fill fill, Read read)
{
    zerv_Request request = zerv_Request_init_zero;
    request.function = code;
    CK_RV rv = context.LookupSession(request, hSession);
    if (rv != CKR_OK)
        return rv;
    zerv_Response response = zerv_Response_init_zero;
    rv = fill(request, response);
    if (rv != CKR_OK)
        return rv;
    return CallAndRead(context, context.SessionSlot(hSession), request, response, read);
}

// The same for a call addressed to a slot instead of a session: the slot
// becomes the current slot, then fill, the device call and read as above.
template <typename Fill, typename Read>
CK_RV CallOnSlot(CContext& context, int32_t slot, uint32_t code, Fill fill, Read read)
{
    zerv_Request request = zerv_Request_init_zero;
    request.function = code;
    zerv_Response response = zerv_Response_init_zero;
    CK_RV rv = fill(request, response);
    if (rv != CKR_OK)
        return rv;
    context.SetCurrentSlot(slot);
    return CallAndRead(context, slot, request, response, read);
}

// What the caller's arguments come to: a plain condition (false refuses with
// CKR_ARGUMENTS_BAD), or a check of its own that returns the refusal (and may
// log why) or CKR_OK.
inline CK_RV ArgumentsResult(bool valid) { return valid ? CKR_OK : CKR_ARGUMENTS_BAD; }

template <typename Check>
CK_RV ArgumentsResult(Check check)
{
    return check();
}

// The start every exported function shares: the trace line with the call's
// name, the initialised check, then the argument check.
template <typename Check>
CK_RV Preamble(CContext& context, const char* name, Check check)
{
    context.log(ostra::LOG_TRACE, name);
    if (!context.IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return ArgumentsResult(check);
}

// The preamble, then `body` under the context mutex.
template <typename Check, typename Body>
CK_RV Guarded(CContext& context, const char* name, Check check, Body body)
{
    CK_RV rv = Preamble(context, name, check);
    if (rv != CKR_OK)
        return rv;
    Lock lock(CContext::ContextMutex());
    return body();
}

// A whole call that is one device exchange on a session: the preamble, the
// context mutex, then CallOnSession with the call's function code, what it
// sends (`fill`) and what it reads back (`read`).
template <typename Check, typename Fill, typename Read>
CK_RV SessionCall(CContext& context, const char* name, uint32_t code, CK_SESSION_HANDLE hSession, Check check,
                  Fill fill, Read read)
{
    return Guarded(context, name, check, [&] { return CallOnSession(context, hSession, code, fill, read); });
}

// A whole call that is one device exchange on a slot; it takes no context
// mutex (the vendor calls, C_InitToken and C_GetTokenInfo run without it).
template <typename Check, typename Fill, typename Read>
CK_RV SlotCall(CContext& context, const char* name, uint32_t code, int32_t slot, Check check, Fill fill, Read read)
{
    CK_RV rv = Preamble(context, name, check);
    if (rv != CKR_OK)
        return rv;
    return CallOnSlot(context, slot, code, fill, read);
}

// Slot ids are small non-negative numbers; anything else names no slot.
inline int32_t SlotIndex(CK_SLOT_ID slotID)
{
    return slotID > static_cast<CK_SLOT_ID>(INT32_MAX) ? kNoSlot : static_cast<int32_t>(slotID);
}

// A fill that sends one object handle (Request field 6).
inline auto SendsHandle(CK_OBJECT_HANDLE handle)
{
    return [handle](zerv_Request& request, zerv_Response&) {
        SetHandle(request, handle);
        return CKR_OK;
    };
}

// A fill that sends nothing beyond the session or slot.
inline CK_RV NoInput(zerv_Request&, zerv_Response&) { return CKR_OK; }

// A device that claims success without an output the call must hand back
// has not answered this call.
inline CK_RV WithRequired(const zerv_Response& response, bool present)
{
    return response.rv == CKR_OK && !present ? CKR_FUNCTION_FAILED : static_cast<CK_RV>(response.rv);
}

// The result of an answer that carries output for the caller, and the length
// handed back in *pulOutLen. Success holds only with the data: with a buffer,
// the output must have arrived (and agree with a length the device gives);
// a length query needs the device's length. CKR_BUFFER_TOO_SMALL passes the
// length it needs. Otherwise *pulOutLen is left alone.
inline CK_RV CheckedOutput(const zerv_Response& response, const OutRange& output, bool haveBuffer,
                           CK_ULONG_PTR pulOutLen)
{
    if (response.rv == CKR_BUFFER_TOO_SMALL && response.has_out_len)
        *pulOutLen = response.out_len;
    if (response.rv != CKR_OK)
        return response.rv;
    if (!haveBuffer) {
        if (!response.has_out_len)
            return CKR_FUNCTION_FAILED;
        *pulOutLen = response.out_len;
        return CKR_OK;
    }
    size_t length = output.received ? output.length : 0;
    if ((!output.received && !(response.has_out_len && response.out_len == 0)) ||
        (response.has_out_len && response.out_len != length))
        return CKR_FUNCTION_FAILED;
    *pulOutLen = length;
    return CKR_OK;
}

}  // namespace zerv_functions
