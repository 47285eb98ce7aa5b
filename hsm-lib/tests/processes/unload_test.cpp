// The life of the library in one process, driven through dlopen as an
// application would: load, initialize, use, finalize and unload a thousand
// times without keeping a descriptor or (under LeakSanitizer) any memory.
// This binary does not link the provider: the copy it loads is the only one.
#include "emulator_process.h"

#include <p11-kit/pkcs11.h>

#include <dirent.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

using namespace zerv_test;

namespace {

int OpenDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

// One cycle; false with a message on the first step that fails.
::testing::AssertionResult Cycle(bool withDevice)
{
    void* module = dlopen(ProviderPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return ::testing::AssertionFailure() << "dlopen: " << dlerror();
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (!getList || getList(&p11) != CKR_OK)
        return ::testing::AssertionFailure() << "C_GetFunctionList";
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (CK_RV rv = p11->C_Initialize(&args); rv != CKR_OK)
        return ::testing::AssertionFailure() << "C_Initialize 0x" << std::hex << rv;
    CK_ULONG slots = 0;
    p11->C_GetSlotList(CK_TRUE, nullptr, &slots);
    if (slots != (withDevice ? 1u : 0u))
        return ::testing::AssertionFailure() << slots << " slots";
    if (withDevice) {
        CK_SESSION_HANDLE session = 0;
        if (CK_RV rv = p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session); rv != CKR_OK)
            return ::testing::AssertionFailure() << "C_OpenSession 0x" << std::hex << rv;
    }
    if (CK_RV rv = p11->C_Finalize(nullptr); rv != CKR_OK)
        return ::testing::AssertionFailure() << "C_Finalize 0x" << std::hex << rv;
    dlclose(module);
    // Really gone, not kept loaded by something it left behind.
    if (void* still = dlopen(ProviderPath().c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        return ::testing::AssertionFailure() << "the library stayed loaded";
    }
    return ::testing::AssertionSuccess();
}

struct UnloadCase {
    const char* name;
    const char* link;  // "tls", "hid" (channel framing) or "" for no device
    int cycles;        // fewer with a device: each HID open waits for the framing probe
};

void PrintTo(const UnloadCase& c, std::ostream* out) { *out << c.name; }

class UnloadCycles : public ::testing::TestWithParam<UnloadCase> {};

TEST_P(UnloadCycles, KeepNothing)
{
    const std::string link = GetParam().link;
    EmulatorOptions options;
    options.tls = link == "tls";
    options.hid = link != "tls";
    options.framing = "channel";
    EmulatorProcess device(options);
    if (link == "tls") {
        PrepareWorkDir("{\"transport\": " + TlsTransportConfig(device) + "}");
    } else {
        if (link == "hid")
            UseHidEmulators({&device});
        else
            UseHidEmulators({});
        PrepareWorkDir("{}");
    }
    const bool withDevice = !link.empty();
    ASSERT_TRUE(Cycle(withDevice));  // what the system libraries set up once stays
    const int before = OpenDescriptors();
    for (int i = 0; i < GetParam().cycles; ++i)
        ASSERT_TRUE(Cycle(withDevice)) << "cycle " << i;
    EXPECT_EQ(OpenDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Links, UnloadCycles,
                         ::testing::Values(UnloadCase{"NoDevice", "", 1000}, UnloadCase{"Tls", "tls", 100},
                                           UnloadCase{"HidChannel", "hid", 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
