// Replacing the loaded provider and test-loading another, as the settings
// command and dialog do: a library that fails leaves the loaded one bound
// and answering; one that loads unloads the old one.

#include "test_world.h"
#include "provider_loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool Mapped(const std::string& library)
{
    return zerv_test::ReadFile("/proc/self/maps").find(std::filesystem::canonical(library).string()) !=
           std::string::npos;
}

// The manufacturer the loaded provider reports, through pFunctionList.
std::string Manufacturer()
{
    if (pFunctionList == nullptr || pFunctionList->C_Initialize(nullptr) != CKR_OK)
        return "(none)";
    CK_INFO info = {};
    CK_RV rv = pFunctionList->C_GetInfo(&info);
    pFunctionList->C_Finalize(nullptr);
    if (rv != CKR_OK)
        return "(failed)";
    std::string text(reinterpret_cast<const char*>(info.manufacturerID), sizeof info.manufacturerID);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

bool SameVendorTable(const VendorFunctionList& a, const VendorFunctionList& b)
{
    return a.count == b.count && a.u32GetTokenConfig == b.u32GetTokenConfig && a.u32FactoryReset == b.u32FactoryReset &&
           a.u32BackupStorage == b.u32BackupStorage && a.pOpenPort == b.pOpenPort && a.bRead == b.bRead &&
           a.vFreeDeviceList == b.vFreeDeviceList;
}

TEST(ProviderReplaceTest, FailedLoadsKeepTheLoadedProviderAndGoodOnesUnloadIt)
{
    setenv("ZERV_FIXTURE_MANUFACTURER", "Ostrane", 1);
    // Another test of the same process may hold the provider loaded for good
    // (the loader's tests keep what they load); the unmapping below can be
    // seen only when this test's load is the only one (as under ctest).
    const bool loadedElsewhere = Mapped(ZERV_PROVIDER);
    wxDllType handle = nullptr;
    pFunctionList = nullptr;
    ASSERT_EQ(iReplaceLib(&handle, ZERV_PROVIDER), kLoadOk);
    const wxDllType ours = handle;
    const CK_FUNCTION_LIST_PTR list = pFunctionList;
    const VendorFunctionList table = vendorFunctions;
    ASSERT_EQ(table.count, kVendorFunctionCount);

    struct Case {
        const char* library;
        int result;
    };
    const Case cases[] = {
        // Binds its vendor table before it finds one missing.
        {ZERV_FIXTURE_PROVIDER_WITHOUT_BREAD, kLoadVendorMissing},
        {ZERV_NOT_A_PROVIDER, kLoadNotFound},
        {"/nonexistent/libprovider.so", kLoadNotFound},
        // Loads: the test load alone must still leave everything as it was.
        {ZERV_FIXTURE_PROVIDER, kLoadOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        EXPECT_EQ(iTestLoadLib(c.library), c.result);
        EXPECT_EQ(pFunctionList, list);
        EXPECT_TRUE(SameVendorTable(vendorFunctions, table));
        if (c.result == kLoadOk)
            continue;
        EXPECT_EQ(iReplaceLib(&handle, c.library), c.result);
        EXPECT_EQ(handle, ours);
        EXPECT_EQ(pFunctionList, list);
        EXPECT_TRUE(SameVendorTable(vendorFunctions, table));
        EXPECT_EQ(Manufacturer(), "Ostrane") << "the loaded provider still answers";
    }

    // Another library that loads takes over and ours is unloaded.
    setenv("ZERV_FIXTURE_MANUFACTURER", "Other", 1);
    ASSERT_EQ(iReplaceLib(&handle, ZERV_FIXTURE_PROVIDER), kLoadOk);
    EXPECT_NE(handle, ours);
    if (!loadedElsewhere) {
        EXPECT_FALSE(Mapped(ZERV_PROVIDER));
    }
    EXPECT_EQ(vendorFunctions.count, 0);
    EXPECT_EQ(Manufacturer(), "Other");
    vUnloadLib(handle);
    pFunctionList = nullptr;
    unsetenv("ZERV_FIXTURE_MANUFACTURER");
}

}  // namespace
