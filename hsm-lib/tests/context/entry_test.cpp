// The library as a PKCS#11 application sees it: loaded with dlopen and driven
// only through C_GetFunctionList.

#include "pkcs11.h"
#include "work_dir.h"
#include "zerv/vendor_function_list.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace {

// Tallies each mutex callback the provider calls; createResult is what CountCreate hands back, so
// a case can make mutex creation fail. SetUp resets the whole struct before every test, so counts
// and a changed createResult never carry over.
struct MutexCounts {
    int create = 0, destroy = 0, lock = 0, unlock = 0;
    CK_RV createResult = CKR_OK;
} g_counts;

// Only its address is used: it is the mutex handle given to the provider, and no callback looks at
// what it points to.
int g_mutexObject;

// Counts the call and fills *mutex even when createResult is a failure code.
CK_RV CountCreate(void** mutex)
{
    ++g_counts.create;
    *mutex = &g_mutexObject;
    return g_counts.createResult;
}
CK_RV CountDestroy(void*)
{
    ++g_counts.destroy;
    return CKR_OK;
}
CK_RV CountLock(void*)
{
    ++g_counts.lock;
    return CKR_OK;
}
CK_RV CountUnlock(void*)
{
    ++g_counts.unlock;
    return CKR_OK;
}

class ProviderEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_counts = MutexCounts{};
        // RTLD_NOW binds every symbol at load, so an unresolved one fails the test here;
        // RTLD_LOCAL keeps the provider's symbols out of the global scope, so lookups must go
        // through m_handle.
        m_handle = dlopen(ZERV_PROVIDER_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_handle, "C_GetFunctionList"));
        ASSERT_NE(getList, nullptr);
        ASSERT_EQ(getList(&p11), CKR_OK);
    }

    // A test that stops half-way leaves the library initialized for the next
    // test in this process: finalize it (no-op when it is not) and unload it.
    void TearDown() override
    {
        // p11 stays null when SetUp stopped before C_GetFunctionList succeeded, and m_handle when
        // dlopen failed.
        if (p11)
            p11->C_Finalize(nullptr);
        if (m_handle)
            dlclose(m_handle);
    }

    // A valid baseline: all four callbacks set, flags 0 and pReserved null; each InitCase changes
    // one thing from here.
    CK_C_INITIALIZE_ARGS CallbackArgs() const
    {
        CK_C_INITIALIZE_ARGS args{};
        args.CreateMutex = CountCreate;
        args.DestroyMutex = CountDestroy;
        args.LockMutex = CountLock;
        args.UnlockMutex = CountUnlock;
        return args;
    }

    // dlsym on a handle also searches the libraries the provider depends on, so dladdr checks the
    // file the symbol lives in; a name found only elsewhere counts as not exported.
    bool ExportedByProvider(const char* name)
    {
        void* symbol = dlsym(m_handle, name);
        Dl_info info;
        return symbol && dladdr(symbol, &info) && info.dli_fname && strstr(info.dli_fname, "libzerv.so");
    }

    // C_GetInfo returns CKR_CRYPTOKI_NOT_INITIALIZED before C_Initialize and after C_Finalize, so
    // its success serves as the probe.
    bool Initialized()
    {
        CK_INFO info;
        return p11->C_GetInfo(&info) == CKR_OK;
    }

    zerv_test::WorkDir m_dir{"{}"};  // an empty configuration: no device, no log
    void* m_handle = nullptr;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
};

TEST_F(ProviderEntry, FunctionListBeforeInitializeHasVersionAndStubs)
{
    EXPECT_EQ(p11->version.major, 2);
    EXPECT_EQ(p11->version.minor, 40);
    EXPECT_EQ(p11->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);

    // No C_Initialize has run, yet these return their fixed codes: the stubs answer without
    // checking initialization or the session handle 1.
    EXPECT_EQ(p11->C_GetFunctionStatus(1), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(p11->C_CancelFunction(1), CKR_FUNCTION_NOT_PARALLEL);
    CK_BYTE b[8];
    CK_ULONG n = sizeof b;
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    // All ten calls run while the array is built, before any result is checked.
    const CK_RV notSupported[] = {
        p11->C_GetOperationState(1, b, &n),         p11->C_SetOperationState(1, b, n, 0, 0),
        p11->C_SignRecoverInit(1, &m, 1),           p11->C_SignRecover(1, b, n, b, &n),
        p11->C_VerifyRecoverInit(1, &m, 1),         p11->C_VerifyRecover(1, b, n, b, &n),
        p11->C_DigestEncryptUpdate(1, b, n, b, &n), p11->C_DecryptDigestUpdate(1, b, n, b, &n),
        p11->C_SignEncryptUpdate(1, b, n, b, &n),   p11->C_DecryptVerifyUpdate(1, b, n, b, &n),
    };
    for (CK_RV rv : notSupported)
        EXPECT_EQ(rv, CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(ProviderEntry, EveryStandardNameIsExportedAndNoInternals)
{
    const char* names[] = {
        "C_Initialize",
        "C_Finalize",
        "C_GetInfo",
        "C_GetFunctionList",
        "C_GetSlotList",
        "C_GetSlotInfo",
        "C_GetTokenInfo",
        "C_GetMechanismList",
        "C_GetMechanismInfo",
        "C_InitToken",
        "C_InitPIN",
        "C_SetPIN",
        "C_OpenSession",
        "C_CloseSession",
        "C_CloseAllSessions",
        "C_GetSessionInfo",
        "C_GetOperationState",
        "C_SetOperationState",
        "C_Login",
        "C_Logout",
        "C_CreateObject",
        "C_CopyObject",
        "C_DestroyObject",
        "C_GetObjectSize",
        "C_GetAttributeValue",
        "C_SetAttributeValue",
        "C_FindObjectsInit",
        "C_FindObjects",
        "C_FindObjectsFinal",
        "C_EncryptInit",
        "C_Encrypt",
        "C_EncryptUpdate",
        "C_EncryptFinal",
        "C_DecryptInit",
        "C_Decrypt",
        "C_DecryptUpdate",
        "C_DecryptFinal",
        "C_DigestInit",
        "C_Digest",
        "C_DigestUpdate",
        "C_DigestKey",
        "C_DigestFinal",
        "C_SignInit",
        "C_Sign",
        "C_SignUpdate",
        "C_SignFinal",
        "C_SignRecoverInit",
        "C_SignRecover",
        "C_VerifyInit",
        "C_Verify",
        "C_VerifyUpdate",
        "C_VerifyFinal",
        "C_VerifyRecoverInit",
        "C_VerifyRecover",
        "C_DigestEncryptUpdate",
        "C_DecryptDigestUpdate",
        "C_SignEncryptUpdate",
        "C_DecryptVerifyUpdate",
        "C_GenerateKey",
        "C_GenerateKeyPair",
        "C_WrapKey",
        "C_UnwrapKey",
        "C_DeriveKey",
        "C_SeedRandom",
        "C_GenerateRandom",
        "C_GetFunctionStatus",
        "C_CancelFunction",
        "C_WaitForSlotEvent",
    };
    // The function list points at the exports of the same names, in the standard order.
    auto* entries = reinterpret_cast<void**>(&p11->C_Initialize);
    // Reads the list's function pointers as one array starting at C_Initialize, so names must
    // follow the struct's field order; entry i is compared with the export named names[i].
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        void* symbol = dlsym(m_handle, names[i]);
        EXPECT_NE(symbol, nullptr) << names[i];
        EXPECT_EQ(entries[i], symbol) << names[i];
    }
    // Every name of the vendor list is exported.
#define ZERV_VENDOR_NAME(result, prefix, stem, params, args) #prefix #stem,
    // The X-macro turns each vendor entry into the literal prefix followed by stem, the same macro
    // serving all three kinds of entry.
    for (const char* name : {ZERV_VENDOR_FUNCTION_LIST(ZERV_VENDOR_NAME, ZERV_VENDOR_NAME, ZERV_VENDOR_NAME)})
        EXPECT_NE(dlsym(m_handle, name), nullptr) << name;
#undef ZERV_VENDOR_NAME
    // Internals and the static libraries stay hidden so they never clash with the host application.
    for (const char* hidden :
         {"_ZN8CContext11GetInstanceEv", "_Z12GetConfigDirRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
          "pb_encode", "pb_decode", "EncodeTemplate"})
        EXPECT_FALSE(ExportedByProvider(hidden)) << hidden;
}

// The initialization check comes first in both calls; once initialized, C_WaitForSlotEvent gives
// CKR_FUNCTION_NOT_SUPPORTED, and the text fields of CK_INFO are padded with spaces to their 32
// bytes.
TEST_F(ProviderEntry, GetInfoAndWaitForSlotEventFollowInitialization)
{
    CK_INFO info;
    EXPECT_EQ(p11->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_WaitForSlotEvent(0, nullptr, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "Ostrane" + std::string(25, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
              "Ostrane PKCS11 Library" + std::string(10, ' '));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.libraryVersion.major, 2);
    EXPECT_EQ(info.libraryVersion.minor, 10);
    EXPECT_EQ(p11->C_WaitForSlotEvent(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(ProviderEntry, InitializeTwiceAndFinalizeArguments)
{
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    int reserved;
    // A non-null reserved pointer is refused without finalizing, as the next check shows.
    EXPECT_EQ(p11->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(Initialized());
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_FALSE(Initialized());
    // A later C_Initialize starts afresh.
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
}

// adjust edits the baseline from CallbackArgs; creates is how often CreateMutex must have been
// called; initialized is whether C_GetInfo succeeds afterwards.
struct InitCase {
    const char* name;
    void (*adjust)(CK_C_INITIALIZE_ARGS&);
    CK_RV expected;
    int creates;
    bool initialized;
};

class InitializeArguments : public ProviderEntry, public ::testing::WithParamInterface<InitCase> {};

// The result, the create count and the state are all read after one C_Initialize call with the
// adjusted arguments.
TEST_P(InitializeArguments, ChecksAndMutexCallbacks)
{
    const InitCase& c = GetParam();
    CK_C_INITIALIZE_ARGS args = CallbackArgs();
    c.adjust(args);
    EXPECT_EQ(p11->C_Initialize(&args), c.expected);
    EXPECT_EQ(g_counts.create, c.creates);
    EXPECT_EQ(Initialized(), c.initialized);
}

// Only its address matters, as a non-null pReserved.
int g_reserved;

// With CKF_OS_LOCKING_OK and all four callbacks, no mutex is created; a partial set of callbacks
// is refused whatever the flag; a failing CreateMutex is called once and reported as
// CKR_CANT_LOCK, not as its own code; all-zero arguments mean no locking at all.
INSTANTIATE_TEST_SUITE_P(
    Table, InitializeArguments,
    ::testing::Values(InitCase{"ReservedNotNull", [](CK_C_INITIALIZE_ARGS& a) { a.pReserved = &g_reserved; },
                               CKR_ARGUMENTS_BAD, 0, false},
                      InitCase{"OsLockingWinsOverCallbacks",
                               [](CK_C_INITIALIZE_ARGS& a) { a.flags = CKF_OS_LOCKING_OK; }, CKR_OK, 0, true},
                      InitCase{"LockMutexMissing", [](CK_C_INITIALIZE_ARGS& a) { a.LockMutex = nullptr; },
                               CKR_ARGUMENTS_BAD, 0, false},
                      InitCase{"DestroyMutexMissing", [](CK_C_INITIALIZE_ARGS& a) { a.DestroyMutex = nullptr; },
                               CKR_ARGUMENTS_BAD, 0, false},
                      // Some but not all four callbacks are bad, whatever else is given.
                      InitCase{"CreateMutexMissing", [](CK_C_INITIALIZE_ARGS& a) { a.CreateMutex = nullptr; },
                               CKR_ARGUMENTS_BAD, 0, false},
                      InitCase{"OsLockingWithSomeCallbacks",
                               [](CK_C_INITIALIZE_ARGS& a) {
                                   a.flags = CKF_OS_LOCKING_OK;
                                   a.UnlockMutex = nullptr;
                               },
                               CKR_ARGUMENTS_BAD, 0, false},
                      InitCase{"CreateMutexFails",
                               [](CK_C_INITIALIZE_ARGS&) { g_counts.createResult = CKR_HOST_MEMORY; }, CKR_CANT_LOCK, 1,
                               false},
                      InitCase{"NoCreateMutexMeansNoLocking",
                               [](CK_C_INITIALIZE_ARGS& a) { a = CK_C_INITIALIZE_ARGS{}; }, CKR_OK, 0, true}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

// With an empty configuration, one mutex is created at C_Initialize, locked and unlocked once, and
// destroyed once by C_Finalize; any further device lock would change these counts.
TEST_F(ProviderEntry, ApplicationMutexGuardsEnumerationAndIsDestroyedByFinalize)
{
    CK_C_INITIALIZE_ARGS args = CallbackArgs();
    ASSERT_EQ(p11->C_Initialize(&args), CKR_OK);
    EXPECT_EQ(g_counts.create, 1);
    // With no device the only device lock is the one around the enumeration.
    EXPECT_EQ(g_counts.lock, 1);
    EXPECT_EQ(g_counts.unlock, 1);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(g_counts.destroy, 1);
}

}  // namespace
