// The exported PKCS#11 function list and vendor calls, expanded from the one
// list in calls.h. Every export fetches the one context and forwards its
// arguments unchanged to the method of the same stem, under a guard that keeps
// C++ exceptions out of the caller's C code. The twelve stubs touch nothing.

#include "context.h"
#include "export.h"
#include "vendor_exports.h"

#include <exception>
#include <new>
#include <type_traits>

namespace {

template <typename Result>
Result FailureResult(CK_RV rv)
{
    if constexpr (std::is_same_v<Result, bool>) {
        (void)rv;
        return false;
    } else {
        return static_cast<Result>(rv);
    }
}

void LogEscape(const char* function, const char* what)
{
    try {
        CContext::GetInstance()->logf(ostra::LOG_ERROR, "%s: %s", function, what);
    } catch (...) {
    }
}

// Runs one export's body: an exception that would leave it becomes
// CKR_HOST_MEMORY when memory ran out and CKR_GENERAL_ERROR otherwise
// (false for the exports that answer true or false), with a log line.
template <typename Call>
auto AtBoundary(const char* function, Call call) -> decltype(call())
{
    using Result = decltype(call());
    try {
        return call();
    } catch (const std::bad_alloc&) {
        LogEscape(function, "out of memory");
        return FailureResult<Result>(CKR_HOST_MEMORY);
    } catch (const std::exception& e) {
        LogEscape(function, e.what());
        return FailureResult<Result>(CKR_GENERAL_ERROR);
    } catch (...) {
        LogEscape(function, "unknown exception");
        return FailureResult<Result>(CKR_GENERAL_ERROR);
    }
}

}  // namespace

#define ZERV_DEFINE_EXPORT(stem, params, args)                                           \
    ZERV_EXPORT CK_RV C_##stem params                                                    \
    {                                                                                    \
        return AtBoundary(__func__, [&] { return CContext::GetInstance()->stem args; }); \
    }
#define ZERV_DEFINE_STUB(stem, params, result) \
    ZERV_EXPORT CK_RV C_##stem params { return result; }
#define ZERV_DEFINE_VENDOR_EXPORT(result, prefix, stem, params, args)                    \
    ZERV_EXPORT result prefix##stem params                                               \
    {                                                                                    \
        return AtBoundary(__func__, [&] { return CContext::GetInstance()->stem args; }); \
    }
#define ZERV_LIST_ENTRY(stem, ...) C_##stem,

extern "C" {
ZERV_PKCS11_CALLS(ZERV_DEFINE_EXPORT, ZERV_DEFINE_STUB, ZERV_IGNORE_CALL)
// Vendor functions: settings, reset, backup and restore, event log, Bitcoin key.
ZERV_VENDOR_CALLS(ZERV_DEFINE_VENDOR_EXPORT)
}  // extern "C"

namespace {

CK_FUNCTION_LIST g_functionList = {{2, 40}, ZERV_PKCS11_CALLS(ZERV_LIST_ENTRY, ZERV_LIST_ENTRY, ZERV_LIST_ENTRY)};

}  // namespace

extern "C" ZERV_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    CContext* context = CContext::GetInstance();
    context->log(ostra::LOG_TRACE, "C_GetFunctionList");
    if (!ppFunctionList)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &g_functionList;
    return CKR_OK;
}
