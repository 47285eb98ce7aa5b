// A PKCS#11 library for the loader's tests whose answers come from the
// environment when the list is fetched: ZERV_FIXTURE_LIST_VERSION ("2.40"),
// ZERV_FIXTURE_MANUFACTURER ("Ostrane"), ZERV_FIXTURE_LIBRARY_VERSION ("1.6").
// It exports the kVendorFunctionCount vendor names the loader binds, all but
// bRead when built with ZERV_FIXTURE_WITHOUT_BREAD. zerv_fixture_initialize_calls()
// counts the C_Initialize calls.

#include <p11-kit/pkcs11.h>

#include "zerv/bound_vendor_functions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CK_FUNCTION_LIST list;
CK_INFO info;
int initializeCalls = 0;

CK_VERSION Version(const char* variable, const char* fallback)
{
    const char* text = std::getenv(variable);
    unsigned major = 0, minor = 0;
    std::sscanf(text ? text : fallback, "%u.%u", &major, &minor);
    return CK_VERSION{static_cast<CK_BYTE>(major), static_cast<CK_BYTE>(minor)};
}

CK_RV Initialize(CK_VOID_PTR)
{
    ++initializeCalls;
    return CKR_OK;
}
CK_RV Finalize(CK_VOID_PTR) { return CKR_OK; }
CK_RV GetInfo(CK_INFO_PTR out)
{
    *out = info;
    return CKR_OK;
}

}  // namespace

EXPORT int zerv_fixture_initialize_calls() { return initializeCalls; }

EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out)
{
    std::memset(&list, 0, sizeof list);
    list.version = Version("ZERV_FIXTURE_LIST_VERSION", "2.40");
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetInfo = GetInfo;
    std::memset(&info, ' ', sizeof info);
    info.cryptokiVersion = list.version;
    info.flags = 0;
    const char* maker = std::getenv("ZERV_FIXTURE_MANUFACTURER");
    if (maker == nullptr)
        maker = "Ostrane";
    std::memcpy(info.manufacturerID, maker, std::min(std::strlen(maker), sizeof info.manufacturerID));
    info.libraryVersion = Version("ZERV_FIXTURE_LIBRARY_VERSION", "1.6");
    *out = &list;
    return CKR_OK;
}

// The names the loader binds, from the one vendor list; the loader only
// binds them, these tests never call them. Built without bRead, its stub is
// exported under another name.
#ifdef ZERV_FIXTURE_WITHOUT_BREAD
#define bRead zerv_fixture_withheld_bRead
#endif
#define ZERV_FIXTURE_STUB(result, prefix, stem, params, args) \
    EXPORT void prefix##stem() {}
ZERV_BOUND_VENDOR_FUNCTIONS(ZERV_FIXTURE_STUB, ZERV_FIXTURE_STUB)
