// Refusals that name their reason, as a user meets them in the real window:
// a library chosen in the settings that is a folder, a FIFO or no PKCS#11
// library; the maker-only commands with no library loaded at all; and key
// files in DER, with a wrong or a missing passphrase, or claiming more key
// derivation iterations than the import runs. What stayed as it was is read
// back by another road: the loaded provider, pkcs11-tool's object listing,
// and the manager's log.

#include "test_world.h"
#include "device_test_support.h"
#include "emulator_process.h"
#include "key_file_fixtures.h"
#include "key_file_patch.h"
#include "manager_config.h"
#include "manager_harness.h"
#include "object_identity_dlg.h"
#include "provider_loader.h"
#include "settings_dlg.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace zerv_ui_test;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<zerv_test::EmulatorProcess> g_daemon;

const char* const kRefusalsDeviceSerial = "0D0E0F101299";

// The manager's log so far, in the HOME the application started in.
std::string ManagerLog()
{
    std::string log;
    for (const auto& entry : fs::directory_iterator(StartHomeDirectory() + "/.Ostrane Device Manager"))
        if (entry.path().filename().string().rfind("zerv-manager-", 0) == 0)
            log += zerv_test::ReadFile(entry.path());
    return log;
}

class RefusalReasonsTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        if (!g_daemon->running())
            g_daemon->restart();
        ResetDevice(*g_daemon, "refusals");
        m_folder = std::make_unique<zerv_test::TempDir>("zerv-refusals-ui-");
    }
    void TearDown() override
    {
        ManagerTest::TearDown();
        // A test that left no provider loaded gives the next one ours again.
        if (pFunctionList == nullptr) {
            CloseMainWindows();
            EXPECT_EQ(iReloadLib(&CMainWindow::s_library, ""), kLoadOk);
        }
        m_folder.reset();
    }
    std::string Path(const std::string& name) const { return m_folder->path() + "/" + name; }

    std::unique_ptr<zerv_test::TempDir> m_folder;
};

struct LibraryCase {
    const char* name;
    std::string path;
    std::string reason;  // the line after "Failed to load the shared library."
};

TEST_F(RefusalReasonsTest, LibraryChosenInTheSettingsIsRefusedNamingTheFileAndWhy)
{
    const std::string folder = Path("folder.so"), fifo = Path("fifo.so");
    fs::create_directory(folder);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const LibraryCase cases[] = {
        {"a folder", folder, folder + " is a folder, not a file."},
        // Refused before it is opened for reading: the dialog never waits for a writer.
        {"a FIFO", fifo, fifo + " is a pipe (FIFO), not a file."},
        {"a library without C_GetFunctionList", ZERV_NOT_A_PROVIDER,
         std::string(ZERV_NOT_A_PROVIDER) + " is not a PKCS#11 library: it has no C_GetFunctionList."},
        // dlerror's own words.
        {"a file that is no library", Path("text.so"), Path("text.so") + " cannot be loaded: file too short."},
    };
    std::ofstream(Path("text.so")) << "not a library\n";
    CMainWindow* window = OpenMainWindow();
    ASSERT_EQ(DeviceSerials(window), std::vector<std::string>{kRefusalsDeviceSerial});
    const CK_FUNCTION_LIST_PTR loaded = pFunctionList;
    for (const LibraryCase& c : cases) {
        SCOPED_TRACE(c.name);
        hook().Expect(Dialog("Settings")
                          .Do([&c](wxDialog& d) {
                              Tick(d, CSettingsDlg::ID_USE_EXTERNAL_LIB_CHECK, true);
                              if (auto* field = FindControl<wxTextCtrl>(d, CSettingsDlg::ID_LIBRARY_PATH))
                                  field->SetValue(wxString::FromUTF8(c.path));
                          })
                          .Press(wxID_OK)
                          .Press(wxID_CANCEL));
        hook().Expect(MessageBox("Error", "Failed to load the shared library.\n" + c.reason));
        ChooseMenu(window, ID_PREFERENCES_MI);
        Settle();
        ASSERT_TRUE(hook().AllAnswered());
        EXPECT_EQ(pFunctionList, loaded) << "the loaded provider stays";
        EXPECT_FALSE(window->Config().m_pkcs11Lib == c.path);
    }
    Click(window, ID_REFRESH_BUTTON);
    EXPECT_EQ(DeviceSerials(window), std::vector<std::string>{kRefusalsDeviceSerial});
}

TEST_F(RefusalReasonsTest, WithNoLibraryLoadedMakerOnlyCommandsSaySo)
{
    // The settings name a folder as the library: the window starts with none.
    const std::string folder = Path("provider-folder");
    fs::create_directory(folder);
    WriteSettings(nlohmann::json{{"pkcs11_lib", folder}}.dump());
    CloseMainWindows();
    std::string why;
    ASSERT_EQ(iReloadLib(&CMainWindow::s_library, folder, &why), kLoadNotFound);
    EXPECT_EQ(why, folder + " is a folder, not a file.");
    CMainWindow* window = OpenMainWindow();
    ASSERT_EQ(pFunctionList, nullptr);
    EXPECT_TRUE(DeviceSerials(window).empty());
    EXPECT_TRUE(
        zerv_test::Contains(ManagerLog(), "Failed to load shared library: " + folder + " is a folder, not a file."));
    // The page says it too, not only the log.
    const std::string page = PageText(window);
    EXPECT_TRUE(zerv_test::Contains(page, "Failed to load Zerv dynamic library.")) << page;
    EXPECT_TRUE(zerv_test::Contains(page, folder + " is a folder, not a file.")) << page;

    for (int command : {ID_BACKUP_MI, ID_RESTORE_MI, ID_REQUEST_CERT_MI}) {
        SCOPED_TRACE(command);
        hook().Expect(MessageBox("Error", "No PKCS#11 library is loaded: choose one in Tools > Settings."));
        ChooseMenu(window, command);
        Settle();
        ASSERT_TRUE(hook().AllAnswered());
    }
    WriteSettings();
}

struct KeyFileCase {
    const char* name;
    const char* file;
    const char* password;
    const char* shown;
};

TEST_F(RefusalReasonsTest, KeyFileRefusalsSayWhyBeforeTheUserPassword)
{
    // What a wrong passphrase gives depends on the file's salt: the 3DES files are fixtures (2048 iterations).
    using zerv_key_fixtures::kPbes2Des3;
    zerv_key_fixtures::WriteKeyFile(Path("des3.pem"), kPbes2Des3);
    zerv_key_fixtures::WriteKeyFile(Path("p12.pem"), zerv_key_fixtures::kPkcs12Des3);
    ASSERT_EQ(RunShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | openssl pkcs8 "
                       "-topk8 -v2 aes-256-cbc -iter 2048 -passout pass:right -out " +
                       Path("aes.pem"))
                  .status,
              0);
    ASSERT_EQ(
        RunShell("openssl pkey -in " + Path("des3.pem") + " -passin pass:right -outform DER -out " + Path("key.der"))
            .status,
        0);
    for (const char* file : {"p12.pem", "aes.pem"})
        fs::copy_file(Path(file), Path(std::string("claims-") + file));
    fs::copy_file(Path("des3.pem"), Path("claims-des3.pem"));
    for (const char* file : {"claims-des3.pem", "claims-p12.pem", "claims-aes.pem"})
        ASSERT_TRUE(zerv_key_file_patch::ClaimIterations(Path(file), 2048, uint64_t(1) << 31)) << file;

    const char* const tooMany =
        "Import failed: Failed to read key from file. Its key derivation asks for 2147483648 iterations, more than the "
        "10000000 accepted ";
    const std::string pbes2 = std::string(tooMany) + "(PBES2).", pkcs12 = std::string(tooMany) + "(PKCS#12).";
    const KeyFileCase cases[] = {
        {"wrong passphrase", "des3.pem", kPbes2Des3.wrong,
         "Import failed: Failed to read key from file. The passphrase is wrong."},
        {"wrong passphrase decrypting to no key", "des3.pem", kPbes2Des3.wrongNoKey,
         "Import failed: Failed to read key from file. The passphrase is wrong, or the file is damaged."},
        {"a DER key", "key.der", "",
         "Import failed: Failed to read key from file. It is in DER (binary) form, and only PEM (text) key files are "
         "read."},
        {"no passphrase", "des3.pem", "",
         "Import failed: Failed to read key from file. The key is encrypted and no passphrase was given."},
        {"pbes2 3des claiming 2^31 iterations", "claims-des3.pem", "right", pbes2.c_str()},
        {"pkcs#12 3des claiming 2^31 iterations", "claims-p12.pem", "right", pkcs12.c_str()},
        {"pbes2 aes claiming 2^31 iterations", "claims-aes.pem", "right", pbes2.c_str()},
    };
    CMainWindow* window = OpenMainWindow();
    ASSERT_EQ(DeviceSerials(window), std::vector<std::string>{kRefusalsDeviceSerial});
    for (const KeyFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        hook().Expect(FileChooser("Select the key file", Path(c.file)));
        hook().Expect(Dialog("Object Identity")
                          .Type(CObjectIdentityDlg::ID_LABEL, "refused")
                          .Type(CObjectIdentityDlg::ID_ID, "refused")
                          .Press(wxID_OK));
        hook().Expect(Dialog("Key password").Type(wxID_ANY, c.password).Press(wxID_OK));
        // No user password is asked: the refusal comes before any login.
        hook().Expect(MessageBox("Error", c.shown));
        auto start = std::chrono::steady_clock::now();
        ChooseMenu(window, ID_IMPORT_PRIVATE_KEY_MI);
        Settle();
        ASSERT_TRUE(hook().AllAnswered());
        // The claimed count would hold the window for an hour; the margin is for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
    EXPECT_TRUE(ObjectBlocks("Private Key Object", "refused").empty());
    EXPECT_TRUE(ObjectBlocks("Public Key Object", "refused").empty());
    std::string log = ManagerLog();
    EXPECT_TRUE(zerv_test::Contains(log, "The key file cannot be read: the passphrase is wrong")) << log;
    EXPECT_TRUE(zerv_test::Contains(log, "The key file cannot be read: its key derivation asks for 2147483648")) << log;
    // The file still imports with its passphrase.
    hook().Expect(FileChooser("Select the key file", Path("des3.pem")));
    hook().Expect(Dialog("Object Identity")
                      .Type(CObjectIdentityDlg::ID_LABEL, "des3")
                      .Type(CObjectIdentityDlg::ID_ID, "des3")
                      .Press(wxID_OK));
    hook().Expect(Dialog("Key password").Type(wxID_ANY, "right").Press(wxID_OK));
    hook().Expect(Dialog("User password required").Type(wxID_ANY, kUserPin).Press(wxID_OK));
    hook().Expect(MessageBox("", "Import completed."));
    ChooseMenu(window, ID_IMPORT_PRIVATE_KEY_MI);
    ASSERT_TRUE(hook().AllAnswered());
    EXPECT_EQ(ObjectBlocks("Private Key Object", "des3").size(), 1u);
}

}  // namespace

int main(int argc, char** argv)
{
    return RunGuiTestsWithDaemon(argc, argv, g_daemon, kRefusalsDeviceSerial, "refusals");
}
