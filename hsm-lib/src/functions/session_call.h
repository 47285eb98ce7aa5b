#pragma once
// What the object, key and cryptographic functions share: the body of a call
// addressed by session, and small request helpers.

#include "context.h"

#include "codec.h"

#include <mutex>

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

inline void SetHandle(zerv_Request& request, CK_OBJECT_HANDLE handle)
{
    request.has_handle = true;
    request.handle = static_cast<uint32_t>(handle);
}

inline void NoOutput(const zerv_Response&) {}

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
    context.CallFunction(request, response, false);
    read(response);
    return response.rv;
}

} // namespace zerv_functions
