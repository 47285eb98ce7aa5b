#include "provider_loader.h"

#include "file_reader.h"
#include "resource_paths.h"
#include "result_codes.h"

#include <dlfcn.h>

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include <cstdlib>
#include <cstring>

CK_FUNCTION_LIST_PTR pFunctionList = nullptr;
VendorFunctionList vendorFunctions = {};

namespace {

constexpr CK_RV kLibraryTooOld = 0x80000000UL;  // the first vendor-defined CK_RV

// Library versions of the maker's provider below this are refused.
constexpr CK_BYTE kMinMajor = 1;
constexpr CK_BYTE kMinMinor = 6;

bool IsMakersLibrary(const CK_INFO& info)
{
    static const char kMaker[] = "Ostrane";
    return std::memcmp(info.manufacturerID, kMaker, sizeof kMaker - 1) == 0;
}

// The table's slots, numbered as the list orders them.
enum VendorSlotIndex {
#define ZERV_VENDOR_INDEX(result, prefix, stem, params, args) kSlot_##prefix##stem,
    ZERV_VENDOR_FUNCTIONS(ZERV_VENDOR_INDEX)
#undef ZERV_VENDOR_INDEX
};

const char* const kVendorNames[kVendorFunctionCount] = {
#define ZERV_VENDOR_NAME(result, prefix, stem, params, args) #prefix #stem,
    ZERV_VENDOR_FUNCTIONS(ZERV_VENDOR_NAME)
#undef ZERV_VENDOR_NAME
};

// The table's pointer in slot index.
const void* VendorSlot(const VendorFunctionList& v, int index)
{
    const void* slots[kVendorFunctionCount] = {
#define ZERV_VENDOR_SLOT(result, prefix, stem, params, args) reinterpret_cast<const void*>(v.prefix##stem),
        ZERV_VENDOR_FUNCTIONS(ZERV_VENDOR_SLOT)
#undef ZERV_VENDOR_SLOT
    };
    return slots[index];
}

// Looks up the name of slot index and stores what is found (or null) there.
void BindVendorSlot(wxDynamicLibrary& library, VendorFunctionList& v, int index)
{
    void* symbol = library.GetSymbol(kVendorNames[index]);
    switch (index) {
#define ZERV_VENDOR_BIND(result, prefix, stem, params, args) \
    case kSlot_##prefix##stem: v.prefix##stem = reinterpret_cast<PFN_##prefix##stem>(symbol); break;
        ZERV_VENDOR_FUNCTIONS(ZERV_VENDOR_BIND)
#undef ZERV_VENDOR_BIND
    }
}

void BindVendorFunctions(wxDynamicLibrary& library)
{
    // The look-up order is the table's, except that bReadLogEntries comes right
    // after u32SetBitOptions; the toolkit logs every name it cannot find.
    for (int i = 0; i < kVendorFunctionCount; ++i) {
        if (i == kSlot_bReadLogEntries)
            continue;
        BindVendorSlot(library, vendorFunctions, i);
        if (i == kSlot_u32SetBitOptions)
            BindVendorSlot(library, vendorFunctions, kSlot_bReadLogEntries);
    }
}

}  // namespace

CK_FUNCTION_LIST_PTR pGetFunctionListPtr(wxDynamicLibrary& library)
{
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(library.GetSymbol("C_GetFunctionList"));
    if (getList == nullptr)
        return nullptr;
    CK_FUNCTION_LIST_PTR list = nullptr;
    CK_RV rv = getList(&list);
    if (list == nullptr && rv != CKR_OK)
        wxLogError("C_GetFunctionList failed...error no = 0x%lx", rv);
    return list;
}

namespace {

// The reason of a failed load: logged, and kept for the caller when it asked.
int Failed(int result, std::string* why, const std::string& reason)
{
    wxLogMessage("%s", wxString::FromUTF8(reason));
    if (why != nullptr)
        *why = reason;
    return result;
}

// Loads the library with the toolkit's class; quiet, as its own message
// would be an error box with dlerror's text, which the caller is given here.
bool OpenLibrary(wxDynamicLibrary& library, const std::string& path, std::string& why)
{
    dlerror();  // no earlier failure is taken for this one
    if (library.Load(wxString::FromUTF8(path), wxDL_NOW | wxDL_QUIET))
        return true;
    const char* error = dlerror();
    std::string text = error != nullptr ? error : "unknown error";
    // dlerror's text usually begins with the path: it is said once.
    if (text.compare(0, path.size() + 2, path + ": ") == 0)
        text.erase(0, path.size() + 2);
    why = path + " cannot be loaded: " + text + ".";
    return false;
}

std::string VersionText(const CK_VERSION& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }

std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

}  // namespace

int iLoadLib(wxDllType* handle, CK_FUNCTION_LIST_PTR* functionList, const char* pathUtf8, std::string* why)
{
    const std::string path = pathUtf8;
    wxLogMessage("Loading module at %s", pathUtf8);
    // The loader opens a path as it is: a FIFO chosen as the library would
    // block the window for ever, so what is no regular file is refused first.
    // A bare name is looked up in the system's library folders.
    std::string reason;
    if (path.find('/') != std::string::npos && CheckRegularFile(path, 0, reason) == ReadResult::kRefused)
        return Failed(kLoadNotFound, why, reason);
    wxDynamicLibrary library;
    if (!OpenLibrary(library, path, reason))
        return Failed(kLoadNotFound, why, reason);
    // Every return before the hand-over unloads the library again (the
    // wxDynamicLibrary destructor does it).
    if (!library.HasSymbol("C_GetFunctionList"))
        return Failed(kLoadNotFound, why, path + " is not a PKCS#11 library: it has no C_GetFunctionList.");
    CK_FUNCTION_LIST_PTR list = pGetFunctionListPtr(library);
    *functionList = list;
    if (list == nullptr)
        return Failed(kLoadNotFound, why, "C_GetFunctionList of " + path + " gave no function list.");

    if (list->version.major != 2) {
        wxLogError("PKCS#11 version is not supported.");
        *functionList = nullptr;
        return Failed(
            kLoadRefused, why,
            path + " is a library of PKCS#11 version " + VersionText(list->version) + "; only version 2 is supported.");
    }
    if (list->version.minor < 40)
        wxLogWarning("PKCS#11 version is old: %d", int(list->version.minor));

    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = list->C_Initialize(&args);
    if (rv != CKR_OK) {
        wxLogError("C_Initialize failed %lx", rv);
        *functionList = nullptr;
        return Failed(kLoadRefused, why, "C_Initialize of " + path + " failed: " + Utf8(DescribeResult(rv)) + ".");
    }
    CK_INFO info = {};
    rv = list->C_GetInfo(&info);
    std::string refusal = rv != CKR_OK ? "C_GetInfo of " + path + " failed: " + Utf8(DescribeResult(rv)) + "." : "";
    bool makers = false;
    if (rv == CKR_OK) {
        makers = IsMakersLibrary(info);
        if (makers) {
            const CK_VERSION& v = info.libraryVersion;
            if (v.major < kMinMajor || (v.major == kMinMajor && v.minor < kMinMinor)) {
                wxLogError("Zerv library version too old.");
                rv = kLibraryTooOld;
                refusal = path + " is Zerv library version " + VersionText(v) + "; version " +
                          VersionText(CK_VERSION{kMinMajor, kMinMinor}) + " or later is needed.";
            }
        } else {
            wxLogMessage(
                "Library manufacturer: %s",
                wxString::FromUTF8(reinterpret_cast<const char*>(info.manufacturerID), sizeof info.manufacturerID));
        }
    }
    list->C_Finalize(nullptr);
    if (rv != CKR_OK) {
        wxLogError("Library load failed %lx", rv);
        *functionList = nullptr;
        return Failed(kLoadRefused, why, refusal);
    }

    BindVendorFunctions(library);
    vendorFunctions.count = 0;
    if (makers) {
        for (int i = 0; i < kVendorFunctionCount; ++i) {
            if (VendorSlot(vendorFunctions, i) == nullptr) {
                *functionList = nullptr;
                wxLogError("Function not found: %d", i);
                return Failed(kLoadVendorMissing, why,
                              path + " is the maker's library but has no " + kVendorNames[i] + ".");
            }
        }
        vendorFunctions.count = kVendorFunctionCount;
    }
    *handle = library.Detach();
    return kLoadOk;
}

int iLoadDefaultLib(wxDllType* handle, std::string* why)
{
    return iLoadLib(handle, &pFunctionList, DefaultLibraryPath().utf8_str(), why);
}

void vUnloadLib(wxDllType handle)
{
    if (handle != nullptr)
        wxDynamicLibrary::Unload(handle);
}

int iTestLoadLib(const char* pathUtf8, std::string* why)
{
    // iLoadLib binds the vendor table of whatever it loads, even on some of
    // its failures: the loaded provider's table is put back afterwards.
    const VendorFunctionList bound = vendorFunctions;
    wxDllType handle = nullptr;
    CK_FUNCTION_LIST_PTR list = nullptr;
    int result = iLoadLib(&handle, &list, pathUtf8, why);
    if (result == kLoadOk)
        vUnloadLib(handle);
    vendorFunctions = bound;
    return result;
}

namespace {

std::string PathOrDefault(const std::string& pathUtf8)
{
    return pathUtf8.empty() ? std::string(DefaultLibraryPath().utf8_str()) : pathUtf8;
}

}  // namespace

int iReplaceLib(wxDllType* handle, const std::string& pathUtf8, std::string* why)
{
    const VendorFunctionList bound = vendorFunctions;
    wxDllType loaded = nullptr;
    CK_FUNCTION_LIST_PTR list = nullptr;
    int result = iLoadLib(&loaded, &list, PathOrDefault(pathUtf8).c_str(), why);
    if (result != kLoadOk) {
        vendorFunctions = bound;
        return result;
    }
    vUnloadLib(*handle);
    *handle = loaded;
    pFunctionList = list;
    return kLoadOk;
}

int iReloadLib(wxDllType* handle, const std::string& pathUtf8, std::string* why)
{
    pFunctionList = nullptr;
    vendorFunctions = {};
    vUnloadLib(*handle);
    *handle = nullptr;
    int result = iLoadLib(handle, &pFunctionList, PathOrDefault(pathUtf8).c_str(), why);
    if (result != kLoadOk) {
        pFunctionList = nullptr;
        vendorFunctions = {};
    }
    return result;
}

wxString LoadFailureMessage(const std::string& why)
{
    wxString message = _("Failed to load the shared library.");
    if (!why.empty())
        message += "\n" + wxString::FromUTF8(why);
    return message;
}

wxString NoVendorFunctionsMessage()
{
    if (pFunctionList == nullptr)
        return _("No PKCS#11 library is loaded: choose one in Tools > Settings.");
    return _("Function not available - not an Ostrane device.");
}
