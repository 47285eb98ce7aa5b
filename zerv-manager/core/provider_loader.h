#pragma once
// Run-time binding of a PKCS#11 provider. All device work of the manager goes
// through the two tables bound here: the provider's standard function list and,
// for the maker's provider only, its kVendorFunctionCount vendor functions.

#include <p11-kit/pkcs11.h>

#include "function_list.h"
#include "zerv/bound_vendor_functions.h"

#include <wx/dynlib.h>

#include <cstdint>
#include <string>

// The vendor functions the manager binds, in the table's slot order: the
// CALL and PORT rows of the one vendor list (zerv/bound_vendor_functions.h), each
// X(result, prefix, stem, params, args) for the export <prefix><stem>. From
// them come the PFN_<name> typedefs, the fields of VendorFunctionList, the
// binding by name and the count.
#define ZERV_VENDOR_FUNCTIONS(X) ZERV_BOUND_VENDOR_FUNCTIONS(X, X)

extern "C" {
#define ZERV_VENDOR_TYPEDEF(result, prefix, stem, params, args) typedef result(*PFN_##prefix##stem) params;
ZERV_VENDOR_FUNCTIONS(ZERV_VENDOR_TYPEDEF)
#undef ZERV_VENDOR_TYPEDEF
}

// The vendor table. count is kVendorFunctionCount when the loaded library
// is the maker's and every entry was found, otherwise 0: test it before using
// any pointer.
struct VendorFunctionList {
    uint8_t count;
#define ZERV_VENDOR_FIELD(result, prefix, stem, params, args) PFN_##prefix##stem prefix##stem;
    ZERV_VENDOR_FUNCTIONS(ZERV_VENDOR_FIELD)
#undef ZERV_VENDOR_FIELD
};

#define ZERV_VENDOR_ONE(result, prefix, stem, params, args) +1
constexpr uint8_t kVendorFunctionCount = 0 ZERV_VENDOR_FUNCTIONS(ZERV_VENDOR_ONE);
#undef ZERV_VENDOR_ONE

extern VendorFunctionList vendorFunctions;

// Results of iLoadLib and iLoadDefaultLib.
enum LoadResult {
    kLoadOk = 0,
    kLoadNotFound = 1,       // the library or its C_GetFunctionList cannot be loaded
    kLoadRefused = 2,        // version, initialization, information or maker's version refused
    kLoadVendorMissing = 3,  // a vendor function is missing from the maker's library
};

// Every load below can say why it failed: when why is given, a failed load
// leaves there one sentence that names the file and what is wrong with it
// ("/opt/lib is a folder, not a file.", dlerror's text, "... has no
// C_GetFunctionList ...", the versions); the same sentence is logged.

// The default provider: libzerv.so beside the executable, or the path in
// ZERV_LIBRARY. Loads into pFunctionList.
int iLoadDefaultLib(wxDllType* handle, std::string* why = nullptr);

// Loads the library at pathUtf8 into *functionList and binds vendorFunctions.
// *handle is written only on success; the caller unloads it with vUnloadLib.
// A path that names no regular file (a folder, a FIFO) is refused before the
// platform's loader opens it, so a FIFO never blocks.
int iLoadLib(wxDllType* handle, CK_FUNCTION_LIST_PTR* functionList, const char* pathUtf8, std::string* why = nullptr);

CK_FUNCTION_LIST_PTR pGetFunctionListPtr(wxDynamicLibrary& library);

void vUnloadLib(wxDllType handle);

// The settings dialog's test: loads the library at pathUtf8 and unloads it at
// once. pFunctionList and vendorFunctions stay as they were, whatever the
// result.
int iTestLoadLib(const char* pathUtf8, std::string* why = nullptr);

// Replaces the loaded provider with the library at pathUtf8 (empty: the
// default provider). On success the old library (*handle) is unloaded and
// *handle, pFunctionList and vendorFunctions are the new one's. On failure
// nothing changes: the old provider stays loaded and bound, so no table ever
// points into an unloaded library. Only while no provider scope is open.
int iReplaceLib(wxDllType* handle, const std::string& pathUtf8, std::string* why = nullptr);

// Loads the provider at pathUtf8 (empty: the default one) afresh, so that it
// reads its configuration file again: a library still loaded would only be
// handed out a second time, so the old one (*handle) is unloaded first. On
// failure no provider is loaded: *handle and pFunctionList are null and the
// vendor table is empty. Only while no provider scope is open.
int iReloadLib(wxDllType* handle, const std::string& pathUtf8, std::string* why = nullptr);

// What the user is shown when a library did not load: "Failed to load the
// shared library." and, on the next line, why (a reason of the loads above).
wxString LoadFailureMessage(const std::string& why);

// Why a command for the maker's provider only cannot run: no library is
// loaded at all, or the loaded one is another maker's.
wxString NoVendorFunctionsMessage();
