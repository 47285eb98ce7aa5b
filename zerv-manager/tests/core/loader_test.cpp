// The provider loader against real libraries: ours, another maker's, a file
// that is no provider, and missing files.

#include "provider_loader.h"
#include "resource_paths.h"

#include "capture_log.h"
#include "test_world.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test runs inside a fresh temporary folder that is also the working directory, with
// SOFTHSM2_CONF pointing at a config there. TearDown returns to the old directory and puts back or
// removes the variables SetUp changed.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // m_folder owns the folder; TearDown releases it only after the working directory has
        // moved back out of it.
        m_folder = std::make_unique<zerv_test::TempDir>("zerv-loader-");
        m_dir = m_folder->path();
        fs::create_directories(m_dir / "tokens");
        // The token directory is written as an absolute path, so the config names this test's
        // tokens folder whatever the working directory is.
        std::ofstream(m_dir / "softhsm2.conf") << "directories.tokendir = " << (m_dir / "tokens").string() << "\n";
        // The old working directory is saved before the switch so that TearDown can return to it.
        // The case that plants a provider needs the working directory to be m_dir.
        m_cwd = fs::current_path();
        fs::current_path(m_dir);
        // Another maker's library loaded here finds its tokens in this test's folder only.
        if (const char* conf = std::getenv("SOFTHSM2_CONF"))
            m_softHsmConf = conf;
        // Overwrites any caller's value. The value saved just above lets TearDown restore it, or
        // unset the variable if there was none.
        setenv("SOFTHSM2_CONF", (m_dir / "softhsm2.conf").c_str(), 1);
        // No case inherits a library named by the outer environment or by an earlier test.
        unsetenv("ZERV_LIBRARY");
        // The loader writes these globals, and the cases compare them against null and against
        // vendor counts, so each test starts from empty.
        pFunctionList = nullptr;
        vendorFunctions = {};
    }
    void TearDown() override
    {
        // The working directory is left before the folder it points into is released.
        fs::current_path(m_cwd);
        m_folder.reset();
        if (m_softHsmConf)
            setenv("SOFTHSM2_CONF", m_softHsmConf->c_str(), 1);
        else
            unsetenv("SOFTHSM2_CONF");
        unsetenv("ZERV_LIBRARY");
        pFunctionList = nullptr;
    }
    std::unique_ptr<zerv_test::TempDir> m_folder;
    fs::path m_dir, m_cwd;
    std::optional<std::string> m_softHsmConf;
    // Static, so the handles outlive each test object. Nothing is ever unloaded from it.
    static std::vector<wxDllType> m_keep;
};
// The one definition of the static member.
std::vector<wxDllType> LoaderTest::m_keep;

// One row of the table-driven load test. An empty path makes the row go through iLoadDefaultLib
// with ZERV_LIBRARY set to library.
struct LoadCase {
    const char* name;
    std::string path;  // iLoadLib's path; empty: iLoadDefaultLib with ZERV_LIBRARY = library
    std::string library;
    bool plantProviderInCwd;  // a working provider named libzerv.so in the current directory
    int result;
    // The expected vendorFunctions.count. It is 0 for every failed load and for the other maker's
    // library.
    int vendorCount;
    // An empty string is found at position 0 in any log, so "" checks no line.
    const char* logged;  // a line the load logs
    // When empty, the reason must be empty and the log check on the reason is skipped.
    std::string why;     // what a failed load says about the file
};

TEST_F(LoaderTest, LoadsProvidersAndRefusesEverythingElse)
{
    const std::string fifo = (m_dir / "fifo.so").string(), folder = (m_dir / "folder.so").string();
    const std::string missing = "/nonexistent/libzerv.so";
    // The same text is expected from the missing path and from ZERV_LIBRARY naming it. This shows
    // the environment's path was the one tried and reported.
    const std::string noSuchFile =
        missing + " cannot be loaded: cannot open shared object file: No such file or directory.";
    const LoadCase cases[] = {
        {"our provider", ZERV_PROVIDER, "", false, kLoadOk, kVendorFunctionCount, "Loading module at", ""},
        {"another maker's library", "/usr/lib/softhsm/libsofthsm2.so", "", false, kLoadOk, 0,
         "Library manufacturer: SoftHSM", ""},
        {"a missing file", missing, "", false, kLoadNotFound, 0, "Loading module at", noSuchFile},
        {"a library without C_GetFunctionList", ZERV_NOT_A_PROVIDER, "", false, kLoadNotFound, 0, "",
         std::string(ZERV_NOT_A_PROVIDER) + " is not a PKCS#11 library: it has no C_GetFunctionList."},
        // Refused at once: opening it would wait for a writer for ever.
        {"a FIFO", fifo, "", false, kLoadNotFound, 0, "fifo.so is a pipe (FIFO), not a file.",
         fifo + " is a pipe (FIFO), not a file."},
        {"a folder", folder, "", false, kLoadNotFound, 0, "", folder + " is a folder, not a file."},
        {"a file that is no library", (m_dir / "text.so").string(), "", false, kLoadNotFound, 0, "",
         (m_dir / "text.so").string() + " cannot be loaded: invalid ELF header."},
        {"ZERV_LIBRARY names our provider", "", ZERV_PROVIDER, false, kLoadOk, kVendorFunctionCount, "", ""},
        // The environment names a missing file while a provider lies in the
        // current directory: that one is never loaded.
        {"ZERV_LIBRARY missing, provider in the current directory", "", missing, true, kLoadNotFound, 0, "",
         noSuchFile},
    };
    // The FIFO, folder and text file must exist before the loop, since their rows expect specific
    // refusals rather than "No such file".
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    // 4096 bytes of 't' with no ELF magic, so the dynamic loader reports an invalid ELF header.
    std::ofstream(m_dir / "text.so") << std::string(4096, 't');
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy exists only for this row and is removed at the row's end.
        if (c.plantProviderInCwd)
            fs::copy_file(ZERV_PROVIDER, m_dir / "libzerv.so", fs::copy_options::overwrite_existing);
        // Reset per row so a success left over from the previous row cannot satisfy the null
        // checks below.
        pFunctionList = nullptr;
        vendorFunctions = {};
        CaptureLog log;
        wxDllType handle = nullptr;
        std::string why;
        int result;
        // iLoadDefaultLib gets no list pointer, yet pFunctionList is checked below. The rows
        // therefore expect it to fill the global list itself.
        if (c.path.empty()) {
            setenv("ZERV_LIBRARY", c.library.c_str(), 1);
            result = iLoadDefaultLib(&handle, &why);
        } else {
            result = iLoadLib(&handle, &pFunctionList, c.path.c_str(), &why);
        }
        EXPECT_EQ(result, c.result) << log.text;
        EXPECT_EQ(why, c.why);
        if (!c.why.empty()) {
            EXPECT_NE(log.text.find(c.why), std::string::npos) << "the reason is logged too:\n" << log.text;
        }
        EXPECT_EQ(vendorFunctions.count, c.vendorCount);
        // A handle and a function list are set exactly when the load reports kLoadOk, and neither
        // is set otherwise.
        EXPECT_EQ(handle != nullptr, result == kLoadOk);
        EXPECT_EQ(pFunctionList != nullptr, result == kLoadOk);
        EXPECT_NE(log.text.find(c.logged), std::string::npos) << log.text;
        if (result == kLoadOk) {
            // The bound list works: another initialization of the library.
            EXPECT_EQ(pFunctionList->C_Initialize(nullptr), CKR_OK);
            CK_INFO info = {};
            EXPECT_EQ(pFunctionList->C_GetInfo(&info), CKR_OK);
            // Each extra initialization is paired with a finalize before the next row.
            EXPECT_EQ(pFunctionList->C_Finalize(nullptr), CKR_OK);
        }
        if (c.plantProviderInCwd) {
            // No log line may name m_dir, where the planted copy lies.
            EXPECT_EQ(log.text.find(m_dir.string()), std::string::npos) << "loaded from the current directory:\n"
                                                                        << log.text;
            // Removed so no later row finds a provider in the working directory.
            fs::remove(m_dir / "libzerv.so");
        }
        // Loaded libraries stay: a provider's process-wide state (our
        // context is never destroyed) lives until the process ends.
        if (handle != nullptr)
            m_keep.push_back(handle);
    }
}

TEST_F(LoaderTest, DefaultProviderIsBesideTheProgram)
{
    // The test program's folder holds no libzerv.so; the first path tried is there.
    CaptureLog log;
    wxDllType handle = nullptr;
    // Called without a reason argument. ZERV_LIBRARY is unset by SetUp, so the default search
    // applies.
    EXPECT_EQ(iLoadDefaultLib(&handle), kLoadNotFound);
    // The expected path is the program's directory joined with libzerv.so.
    EXPECT_NE(log.text.find("Loading module at " + std::string(ProgramDirectory().utf8_str()) + "/libzerv.so"),
              std::string::npos)
        << log.text;
    EXPECT_EQ(handle, nullptr);
}

TEST_F(LoaderTest, VendorTableHoldsTheSpecifiedFunctionsInSlotOrder)
{
    // The table as its callers know it: these names in these slots, and no
    // more (a slot's number is also what "Function not found: %d" reports).
    const char* const slots[] = {"u32GetTokenConfig",
                                 "u32SetMaxLoginFailCnt",
                                 "u32SetSessionTimeout",
                                 "u32SetPasswordLengths",
                                 "u32SetBitOptions",
                                 "u32FactoryReset",
                                 "u32BackupStorage",
                                 "u32RestoreStorage",
                                 "bReadLogEntries",
                                 "pOpenPort",
                                 "vClosePort",
                                 "bWrite",
                                 "bRead",
                                 "pListDevices",
                                 "vFreeDeviceList"};
    wxDllType handle = nullptr;
    // Loads our provider through the explicit path.
    ASSERT_EQ(iLoadLib(&handle, &pFunctionList, ZERV_PROVIDER), kLoadOk);
    // Kept loaded so the addresses compared below stay valid.
    m_keep.push_back(handle);
    ASSERT_EQ(vendorFunctions.count, std::size(slots));
    void* table[std::size(slots)];
    // The struct's tail, from u32GetTokenConfig to its end, must be exactly 15 pointers. For
    // example, that is 120 bytes with 8-byte pointers. This keeps the memcpy below inside the
    // struct and makes it cover every slot.
    ASSERT_EQ(sizeof vendorFunctions - offsetof(VendorFunctionList, u32GetTokenConfig), sizeof table);
    std::memcpy(table, &vendorFunctions.u32GetTokenConfig, sizeof table);
    for (size_t i = 0; i < std::size(slots); ++i)
        EXPECT_EQ(table[i], dlsym(handle, slots[i])) << "slot " << i << ": " << slots[i];
}

}  // namespace

namespace {

// One row of the version test. The three strings are handed to the fixture provider through
// environment variables.
struct VersionCase {
    const char* name;
    const char* library;
    const char* listVersion;
    const char* manufacturer;
    const char* libraryVersion;
    int result;
    int vendorCount;
    // How many times C_Initialize is expected to run during the load. It is 0 for a PKCS#11 3.0
    // library, which is refused before initialization.
    int initializeCalls;
    const char* logged;
    // Appended to the library's path to form the expected reason. An empty string expects an empty
    // reason.
    const char* why;  // after the library's path
};

TEST_F(LoaderTest, VersionsAndTheVendorTableDecide)
{
    const VersionCase cases[] = {
        {"another maker, PKCS#11 2.20", ZERV_FIXTURE_PROVIDER, "2.20", "Other", "1.0", kLoadOk, 0, 1,
         "PKCS#11 version is old: 20", ""},
        {"the maker's library 1.5", ZERV_FIXTURE_PROVIDER, "2.40", "Ostrane", "1.5", kLoadRefused, 0, 1,
         "Zerv library version too old.\n", " is Zerv library version 1.5; version 1.6 or later is needed."},
        {"the maker's library 0.9", ZERV_FIXTURE_PROVIDER, "2.40", "Ostrane Ltd", "0.9", kLoadRefused, 0, 1,
         "Library load failed 80000000", " is Zerv library version 0.9; version 1.6 or later is needed."},
        {"the maker's library 1.6", ZERV_FIXTURE_PROVIDER, "2.40", "Ostrane", "1.6", kLoadOk, kVendorFunctionCount, 1,
         "", ""},
        {"the maker's library 2.0", ZERV_FIXTURE_PROVIDER, "2.40", "Ostrane", "2.0", kLoadOk, kVendorFunctionCount, 1,
         "", ""},
        {"PKCS#11 3.0 is refused before C_Initialize", ZERV_FIXTURE_PROVIDER, "3.0", "Ostrane", "2.0", kLoadRefused, 0,
         0, "PKCS#11 version is not supported.", " is a library of PKCS#11 version 3.0; only version 2 is supported."},
        {"the maker's library without bRead", ZERV_FIXTURE_PROVIDER_WITHOUT_BREAD, "2.40", "Ostrane", "2.0",
         kLoadVendorMissing, 0, 1, "Function not found: 12", " is the maker's library but has no bRead."},
        {"another maker without bRead", ZERV_FIXTURE_PROVIDER_WITHOUT_BREAD, "2.40", "Other", "2.0", kLoadOk, 0, 1,
         "Library manufacturer: Other", ""},
    };
    // The fixture provider's defaults again for the tests after this one, however it ends.
    struct FixtureDefaults {
        // Runs on every exit from the test, including an ASSERT failure, which returns from the
        // function.
        ~FixtureDefaults()
        {
            for (const char* name :
                 {"ZERV_FIXTURE_LIST_VERSION", "ZERV_FIXTURE_MANUFACTURER", "ZERV_FIXTURE_LIBRARY_VERSION"})
                unsetenv(name);
        }
    } defaults;
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the load so the fixture provider answers with this row's versions and
        // manufacturer.
        setenv("ZERV_FIXTURE_LIST_VERSION", c.listVersion, 1);
        setenv("ZERV_FIXTURE_MANUFACTURER", c.manufacturer, 1);
        setenv("ZERV_FIXTURE_LIBRARY_VERSION", c.libraryVersion, 1);
        // The test's own reference keeps the library, and its call counter, loaded.
        wxDynamicLibrary own(c.library);
        ASSERT_TRUE(own.IsLoaded());
        auto calls = reinterpret_cast<int (*)()>(own.GetSymbol("zerv_fixture_initialize_calls"));
        // The counter is cumulative over the process, so only the difference across the load is
        // compared.
        int before = calls();
        // Starts as a non-null dummy so that a refused load is seen to clear it to null.
        CK_FUNCTION_LIST_PTR list = reinterpret_cast<CK_FUNCTION_LIST_PTR>(1);
        vendorFunctions = {};
        CaptureLog log;
        wxDllType handle = nullptr;
        std::string why;
        EXPECT_EQ(iLoadLib(&handle, &list, c.library, &why), c.result) << log.text;
        // *c.why is false only for an empty reason, which expects an empty string.
        EXPECT_EQ(why, *c.why ? c.library + std::string(c.why) : std::string());
        EXPECT_EQ(list != nullptr, c.result == kLoadOk);
        EXPECT_EQ(handle != nullptr, c.result == kLoadOk);
        EXPECT_EQ(vendorFunctions.count, c.vendorCount);
        EXPECT_EQ(calls() - before, c.initializeCalls);
        EXPECT_NE(log.text.find(c.logged), std::string::npos) << log.text;
        // Drops the loader's reference. The library itself stays loaded until own goes out of
        // scope.
        vUnloadLib(handle);
    }
}

}  // namespace
