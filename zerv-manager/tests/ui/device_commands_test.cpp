// Backup and restore, the event log and the device settings dialog against
// the device behind a network daemon (TLS), through the menus, buttons and
// dialogs. The provider reads its configuration once per process, so this is
// a program of its own, started with the daemon already listening.

#include "test_world.h"
#include "backup_client_run.h"
#include "device_settings_dlg.h"
#include "change_password_dlg.h"
#include "device_test_support.h"
#include "emulator_process.h"
#include "initialize_dlg.h"
#include "manager_harness.h"
#include "pkcs11_guards.h"

#include <nlohmann/json.hpp>
#include <wx/menu.h>
#include <wx/textctrl.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>

using namespace zerv_ui_test;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<zerv_test::EmulatorProcess> g_daemon;

const char* const kCommandsDeviceSerial = "0D0E0F101112";
const char* const kRestoreQuestion =
    "Any data currently on the device but not present in the selected backup file will be lost. Continue?";

using zerv_test::Contains;

// The objects pkcs11-tool lists after a user login.
std::string Objects() { return Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --list-objects"); }

class DeviceCommandsTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        if (!g_daemon->running())
            g_daemon->restart();
        ResetDevice(*g_daemon, "daemon");
        m_dir = zerv_test::MakeTempDir("zerv-backups-");
        m_window = OpenMainWindow();
        ASSERT_EQ(DeviceSerials(m_window), std::vector<std::string>{kCommandsDeviceSerial});
    }
    void TearDown() override
    {
        ManagerTest::TearDown();
        fs::remove_all(m_dir);
    }

    // Tools > Backup device..., the file saved as path.
    void Backup(const std::string& path)
    {
        hook().Expect(FileChooser("Save the device backup file", path));
        hook().Expect(MessageBox("", "Backup completed.\nFile: " + path));
        ChooseMenu(m_window, ID_BACKUP_MI);
    }
    // The restore question for the file at path: it names the device as the
    // page shows it, and the file.
    std::string RestoreQuestion(const std::string& path)
    {
        return std::string(kRestoreQuestion) + "\nDevice: " + kCommandsDeviceSerial + " (label \"" +
               PageFields(m_window)["Label:"] + "\")\nFile: " + path;
    }
    // Tools > Restore device... with path, confirmed; then the given message.
    void Restore(const std::string& path, const ExpectedDialog& outcome)
    {
        hook().Expect(FileChooser("Restore a backup file", path));
        hook().Expect(MessageBox("Confirm restore", RestoreQuestion(path), wxID_YES));
        hook().Expect(outcome);
        ChooseMenu(m_window, ID_RESTORE_MI);
    }

    std::string m_dir;
    CMainWindow* m_window = nullptr;
};

TEST_F(DeviceCommandsTest, BackupThenRestoreBringsDeletedKeysBack)
{
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --keypairgen --key-type rsa:2048 --id 01 --label signer");
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --keygen --key-type AES:32 --id 02 --label secret");
    Pkcs11Tool("--read-object --type pubkey --id 01 -o " + m_dir + "/signer.der");
    ASSERT_EQ(
        RunShell("openssl pkey -pubin -inform DER -in " + m_dir + "/signer.der -out " + m_dir + "/signer.pem").status,
        0);
    std::string before = Objects();

    std::string path = m_dir + "/device.zbk";
    Backup(path);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the backup is the device's whole storage";
    EXPECT_GT(info.st_size, 0);
    EXPECT_EQ(zerv_test::ReadFile(path).substr(0, 8), "ZERVIMG2") << "the device's bytes, nothing added";

    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --delete-object --type privkey --id 01");
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --delete-object --type secrkey --id 02");
    EXPECT_FALSE(Contains(Objects(), "signer") && Contains(Objects(), "secret"));

    Restore(path, MessageBox("", "Restore completed."));
    EXPECT_EQ(Objects(), before);

    // The restored private key signs, and the public key read before the
    // backup verifies it.
    std::ofstream(m_dir + "/data") << "backed up and restored";
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --sign --id 01 --mechanism SHA256-RSA-PKCS -i " + m_dir +
               "/data -o " + m_dir + "/data.sig");
    CommandResult verify = RunShell("openssl dgst -sha256 -verify " + m_dir + "/signer.pem -signature " + m_dir +
                                    "/data.sig " + m_dir + "/data");
    EXPECT_EQ(verify.status, 0) << verify.output;
}

TEST_F(DeviceCommandsTest, ThePageShowsTheRestoredLabel)
{
    std::string path = m_dir + "/device.zbk";
    Backup(path);
    Pkcs11Tool(std::string("--init-token --so-pin ") + kSoPin + " --label relabelled");
    Click(m_window, ID_REFRESH_BUTTON);
    ASSERT_EQ(PageFields(m_window)["Label:"], "relabelled");

    Restore(path, MessageBox("", "Restore completed."));
    EXPECT_EQ(Pkcs11ToolTokens(zerv_test::ProviderPath()).at(0).at("token label"), "daemon");
    EXPECT_EQ(PageFields(m_window)["Label:"], "daemon") << "the page was read again";
}

// A restore brings back the backup's user password: the one the window
// cached before is forgotten, so the next command asks instead of spending
// one of the device's tries on it.
TEST_F(DeviceCommandsTest, ARestoreForgetsTheCachedUserPassword)
{
    const char* const noKeys = "No 2FA keys found - first enroll a key with the \"Enroll 2FA\" menu option.";
    std::string path = m_dir + "/device.zbk";
    Backup(path);
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --change-pin --new-pin before-restore");
    auto codes = [&](const std::string& typed) {
        hook().Expect(Dialog("User password required").Type(wxID_ANY, typed).Press(wxID_OK));
        hook().Expect(MessageBox("Error", noKeys));
        Click(m_window, ID_2FA_BUTTON);
        EXPECT_TRUE(hook().AllAnswered());
    };
    codes("before-restore");  // now cached
    Restore(path, MessageBox("", "Restore completed."));
    codes(kUserPin);  // asked again: the backup's password
    EXPECT_EQ(DeviceState(*g_daemon)["userFailures"].get<int>(), 0);
}

TEST_F(DeviceCommandsTest, ReleasedButtonStopsBackupAndRestoreWhenTheOptionIsSet)
{
    std::string path = m_dir + "/device.zbk";
    Backup(path);
    ASSERT_EQ(AsAdmin([](CK_SLOT_ID slot) { return vendorFunctions.u32SetBitOptions(slot, kOptionButtonForBackup); }),
              CKR_OK);
    EXPECT_EQ(g_daemon->control("button released"), "ok button released");

    hook().Expect(MessageBox("Error", "Backup failed, button was not pressed."));
    ChooseMenu(m_window, ID_BACKUP_MI);
    Restore(path, MessageBox("Error", "Restore failed, button was not pressed."));
    EXPECT_EQ(zerv_test::ReadFile(path).substr(0, 8), "ZERVIMG2");
}

TEST_F(DeviceCommandsTest, AFailedBackupLeavesNoFileAndKeepsTheOlderOne)
{
    Pkcs11Tool(std::string("--login --pin ") + kUserPin +
               " --keypairgen --key-type rsa:4096 --id 03 --label big");  // the image takes several chunks
    std::string path = m_dir + "/device.zbk";
    std::ofstream(path) << "older backup";

    // The device drops the connection at the second chunk's request, inside
    // the emulator: the backup is cut off in its middle.
    EXPECT_EQ(g_daemon->control("fault on 59 2 close"), "ok fault on 59 2 close 1");
    hook().Expect(MessageBox(
        "Error", "Backup failed, error code: 0x6 CKR_FUNCTION_FAILED: the device could not complete the request"));
    ChooseMenu(m_window, ID_BACKUP_MI);
    EXPECT_EQ(g_daemon->control("fault"), "ok fault none") << "the trigger fired";
    EXPECT_EQ(zerv_test::ReadFile(path), "older backup");

    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);

    // A file that cannot be created (no one may create files in /proc) is
    // reported, where it used to pass without a word.
    hook().Expect(FileChooser("Save the device backup file", "/proc/zerv-device.zbk"));
    hook().Expect(MessageBox(
        "Error", "Backup failed - cannot write to file.\nCannot create a file in /proc: No such file or directory."));
    ChooseMenu(m_window, ID_BACKUP_MI);
    EXPECT_FALSE(fs::exists("/proc/zerv-device.zbk"));
}

TEST_F(DeviceCommandsTest, ATruncatedRestoreFileIsRefusedAndChangesNothing)
{
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --keygen --key-type AES:16 --id 04 --label kept");
    std::string path = m_dir + "/device.zbk";
    Backup(path);
    std::string image = zerv_test::ReadFile(path);
    std::ofstream(m_dir + "/torn.zbk", std::ios::binary) << image.substr(0, image.size() / 2);
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --keygen --key-type AES:16 --id 05 --label later");
    std::string before = Objects();

    Restore(m_dir + "/torn.zbk",
            MessageBox(
                "Error",
                "Restore failed, error code: 0x20 CKR_DATA_INVALID: the file is not a backup of this kind of device"));
    EXPECT_EQ(Objects(), before);
    EXPECT_TRUE(Contains(before, "later"));

    hook().Expect(FileChooser("Restore a backup file", m_dir + "/device.zbk"));
    hook().Expect(MessageBox("Confirm restore", RestoreQuestion(m_dir + "/device.zbk"), wxID_NO));
    ChooseMenu(m_window, ID_RESTORE_MI);
    EXPECT_EQ(Objects(), before) << "declining the question touches nothing";
}

// Another program (zerv_backup_client) backs up the device beside the
// window. The backup that began first is held between its messages (the
// device answers its second request late), so the other one certainly comes
// while it runs: that one is refused with a message, the first completes, and
// its file restores the device whole.
const char* const kBackupRefused =
    "Backup failed, error code: 0x80000004 CKR_VENDOR_DEFINED+4: another program is backing up or restoring the "
    "device - try again when it has finished";
const char* const kHeldNote = "fault: answer after 8000 ms";

TEST_F(DeviceCommandsTest, BackupsOfTwoProgramsAtOnceNeverMixAndTheLaterOneIsRefused)
{
    // Keys enough for an image of several messages.
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --keypairgen --key-type rsa:2048 --id 01 --label signer");
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --keygen --key-type AES:32 --id 02 --label secret");
    const std::string before = Objects();
    const std::string work = fs::current_path().string(), client = m_dir + "/client";
    fs::create_directories(client);

    // The other program's backup first: the window's is refused. The notes
    // are counted before that program starts, which may reach its held
    // message before this thread runs again.
    const int notes = g_daemon->traceNotes(kHeldNote);
    ASSERT_EQ(g_daemon->control("fault on 59 2 delay 8000").rfind("ok", 0), 0u);
    std::vector<zerv_test::ClientRound> rounds;
    std::thread other([&] { rounds = zerv_test::RunBackupClient(ZERV_BACKUP_CLIENT, work, 1, client); });
    const ::testing::AssertionResult held = zerv_test::WaitForTraceNote(*g_daemon, kHeldNote, notes + 1);
    if (held) {
        hook().Expect(MessageBox("Error", kBackupRefused));
        ChooseMenu(m_window, ID_BACKUP_MI);
    }
    other.join();
    ASSERT_TRUE(held) << "the other program's backup never reached its second message";
    ASSERT_EQ(rounds.size(), 1u);
    EXPECT_EQ(rounds[0].rv, CKR_OK);
    const std::string saved = client + "/backup-0.zbk";
    EXPECT_EQ(fs::file_size(saved), rounds[0].length);

    // The window's backup first: the other program's is refused.
    const std::string path = m_dir + "/device.zbk";
    ASSERT_EQ(g_daemon->control("fault on 59 2 delay 8000").rfind("ok", 0), 0u);
    std::thread later([&] {
        if (zerv_test::WaitForTraceNote(*g_daemon, kHeldNote, notes + 2))
            rounds = zerv_test::RunBackupClient(ZERV_BACKUP_CLIENT, work, 1, m_dir + "/later");
        else
            rounds.clear();
    });
    fs::create_directories(m_dir + "/later");
    Backup(path);
    later.join();
    ASSERT_EQ(rounds.size(), 1u) << "the window's backup never reached its second message";
    EXPECT_EQ(rounds[0].rv, 0x80000004ul);
    EXPECT_FALSE(fs::exists(m_dir + "/later/backup-0.zbk"));

    // Each file reported saved restores the wiped device whole.
    for (const std::string& file : {saved, path}) {
        SCOPED_TRACE(file);
        ResetDevice(*g_daemon, "daemon");
        ASSERT_NE(Objects(), before);
        Restore(file, MessageBox("", "Restore completed."));
        EXPECT_EQ(Objects(), before);
    }
}

// Filled to the last object it takes, the device backs up through the window
// and the backup brings every object back.
TEST_F(DeviceCommandsTest, ADeviceFilledToItsCapacityBacksUpAndRestoresWhole)
{
    int count = 0;
    {
        ASSERT_EQ(pFunctionList->C_Initialize(nullptr), CKR_OK);
        CFinalizeGuard finalize;
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(pFunctionList->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        std::string pin = kUserPin;
        ASSERT_EQ(pFunctionList->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
                  CKR_OK);
        // Large objects first, then ever smaller ones into what is left.
        CK_RV rv = CKR_OK;
        for (size_t size = 1600; size > 0; size /= 2) {
            for (rv = CKR_OK; rv == CKR_OK;) {
                rv = zerv_test::CreateTokenData(pFunctionList->C_CreateObject, session, "fill" + std::to_string(count),
                                                std::string(size, 'v'));
                if (rv == CKR_OK)
                    ++count;
            }
            ASSERT_EQ(rv, CKR_DEVICE_MEMORY) << "the device's storage-full answer";
        }
    }
    EXPECT_GT(count, 100);
    const std::string before = Objects();

    std::string path = m_dir + "/full.zbk";
    Backup(path);
    EXPECT_GT(fs::file_size(path), 500u * 1024) << "the device was full";
    EXPECT_LE(fs::file_size(path), 512u * 1024);

    ResetDevice(*g_daemon, "daemon");
    ASSERT_FALSE(Contains(Objects(), "fill0"));
    Restore(path, MessageBox("", "Restore completed."));
    EXPECT_EQ(Objects(), before);
    EXPECT_TRUE(Contains(before, "fill" + std::to_string(count - 1)));
}

// Opens the settings with the device button; steps is what the user does in
// the dialog, the admin password is asked when Save is pressed.
ExpectedDialog Settings() { return Dialog("Device Settings"); }
ExpectedDialog AdminPassword(const std::string& password = kSoPin)
{
    return Dialog("Enter Password").Type(wxID_ANY, password).Press(wxID_OK);
}

// The questions that delete or overwrite what is on the device have No as
// their default button: Enter answers No and nothing happens to the device.
TEST_F(DeviceCommandsTest, EnterOnTheRestoreAndResetQuestionsAnswersNo)
{
    std::string path = m_dir + "/device.zbk";
    Backup(path);
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --keygen --key-type AES:16 --id 06 --label after");
    std::string before = Objects();

    hook().Expect(FileChooser("Restore a backup file", path));
    hook().Expect(MessageBox("Confirm restore", RestoreQuestion(path), kPressEnter));
    ChooseMenu(m_window, ID_RESTORE_MI);
    EXPECT_EQ(Objects(), before);

    const char* question =
        "A factory reset will clear all key material and settings - press the button on the Zerv and click \"Yes\" "
        "to continue or \"No\" to cancel";
    hook().Expect(Settings().Press(CZERVSettings::ID_FACTORY_RESET_BUTTON).Press(wxID_CANCEL));
    hook().Expect(MessageBox("Perform factory reset", question, kPressEnter));
    Click(m_window, ID_SETTINGS_BUTTON);
    EXPECT_EQ(Objects(), before);
    EXPECT_FALSE(std::regex_search(Pkcs11Tool("-T"), std::regex("token state: +uninitialized")));
}

TEST_F(DeviceCommandsTest, EventLogShowsTheDeviceEntries)
{
    ASSERT_EQ(AsAdmin([](CK_SLOT_ID slot) { return vendorFunctions.u32SetSessionTimeout(slot, 7); }), CKR_OK);

    hook().Expect(Dialog("Enter Password").Type(wxID_ANY, "wrong-password").Press(wxID_OK));
    hook().Expect(MessageBox("Error", "Login failed\nThe device counted this wrong password."));
    ChooseMenu(m_window, ID_READ_LOGS_MI);
    EXPECT_EQ(PageFields(m_window)["Wrong Security Officer PIN entered:"], "Yes") << "the page was read again";

    hook().Expect(Dialog("Enter Password").Type(wxID_ANY, kSoPin).Press(wxID_OK));
    ChooseMenu(m_window, ID_READ_LOGS_MI);

    // The page against the device's own record of its log (newest last; the
    // page carries the newest entries that fit one answer).
    std::ifstream in(g_daemon->stateFile());
    nlohmann::json state = nlohmann::json::parse(in);
    const auto& log = state.at("log");
    ASSERT_GE(log.size(), 2u);
    std::string page = std::string(m_window->PageText().utf8_str());
    for (size_t i = log.size() >= 5 ? log.size() - 5 : 0; i < log.size(); ++i) {
        time_t t = log[i].at("time").get<int64_t>();
        struct tm tm;
        gmtime_r(&t, &tm);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
        std::string entry = std::string(stamp) + " " + log[i].at("text").get<std::string>() + "<br>";
        EXPECT_TRUE(Contains(page, entry)) << entry << "\n" << page;
    }
    EXPECT_TRUE(Contains(PageText(m_window), "Session timeout set to 7 minutes"));

    // An answer that does not decode, to the size query and to the read:
    // the user reads that the log could not be read and why, and the page
    // stays as it was.
    const std::string unread = "The device's event log could not be read: the device ";
    const std::pair<const char*, std::string> failures[] = {
        {"fault on 45 1 garbage", unread + "did not answer the query for its size."},
        {"fault on 45 2 garbage", unread + "told its size but did not hand it over."},
    };
    for (const auto& [fault, text] : failures) {
        SCOPED_TRACE(fault);
        ASSERT_EQ(g_daemon->control(fault), "ok " + std::string(fault) + " 1");
        hook().Expect(Dialog("Enter Password").Type(wxID_ANY, kSoPin).Press(wxID_OK));
        hook().Expect(MessageBox("Error", text));
        ChooseMenu(m_window, ID_READ_LOGS_MI);
        EXPECT_EQ(g_daemon->control("fault"), "ok fault none") << "the fault hit its answer";
        EXPECT_EQ(std::string(m_window->PageText().utf8_str()), page);
    }
}

TEST_F(DeviceCommandsTest, SavedSettingsReachTheDevice)
{
    bool stayedOpen = false;
    ExpectedDialog settings = Settings()
                                  .Do([](wxDialog& d) {
                                      SetSpin(d, CZERVSettings::ID_MIN_PASSWORD_LENGTH, 9);
                                      SetSpin(d, CZERVSettings::ID_MAX_PASSWORD_LENGTH, 20);
                                      Tick(d, CZERVSettings::ID_SESSION_TIMEOUT_CHECK, true);  // 0 becomes 1
                                      Tick(d, CZERVSettings::ID_SU_FAIL_COUNT_CHECK, false);
                                      SetSpin(d, CZERVSettings::ID_SO_FAIL_COUNT, 12);
                                      Tick(d, CZERVSettings::ID_BUTTON_PRESS_CHECK, true);
                                      Tick(d, CZERVSettings::ID_FIDO_CHECK, true);
                                  })
                                  .Press(wxID_OK)
                                  .Do([&stayedOpen](wxDialog& d) {
                                      // A wrong password keeps everything typed.
                                      auto* count = FindControl<wxSpinCtrl>(d, CZERVSettings::ID_SO_FAIL_COUNT);
                                      stayedOpen = count != nullptr && count->GetValue() == 12;
                                  })
                                  .Press(wxID_OK);
    hook().Expect(settings);
    hook().Expect(AdminPassword("wrong-password"));
    hook().Expect(MessageBox("Error", "Failed to login, incorrect password\nThe device counted this wrong password."));
    hook().Expect(AdminPassword());
    Click(m_window, ID_SETTINGS_BUTTON);
    EXPECT_TRUE(stayedOpen);

    TokenConfigRecord config = ReadTokenConfig();
    EXPECT_EQ(config.sessionTimeout, 1);
    EXPECT_EQ(config.userMaxFail, 0);
    EXPECT_EQ(config.soMaxFail, 12);
    EXPECT_EQ(config.options, kOptionButtonForBackup | kOptionFido);
    auto tokens = Pkcs11ToolTokens(zerv_test::ProviderPath());
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].at("pin min/max"), "9/20");
    ExpectPageShowsToken(m_window, tokens[0]);
}

TEST_F(DeviceCommandsTest, SettingsDialogOpensWithTheDeviceValues)
{
    ASSERT_EQ(AsAdmin([](CK_SLOT_ID slot) {
                  vendorFunctions.u32SetMaxLoginFailCnt(slot, CKU_USER, 0);
                  vendorFunctions.u32SetMaxLoginFailCnt(slot, CKU_SO, 5);
                  vendorFunctions.u32SetPasswordLengths(slot, 8, 24);
                  return vendorFunctions.u32SetBitOptions(slot, 0x0003);
              }),
              CKR_OK);
    Click(m_window, ID_REFRESH_BUTTON);
    hook().Expect(Settings()
                      .Do([](wxDialog& d) {
                          auto box = [&d](int id) {
                              auto* control = FindControl<wxCheckBox>(d, id);
                              return control != nullptr && control->IsChecked();
                          };
                          auto spin = [&d](int id) {
                              auto* control = FindControl<wxSpinCtrl>(d, id);
                              return control != nullptr ? control->GetValue() : -1;
                          };
                          EXPECT_TRUE(box(CZERVSettings::ID_SO_FAIL_COUNT_CHECK));
                          EXPECT_EQ(spin(CZERVSettings::ID_SO_FAIL_COUNT), 5);
                          EXPECT_FALSE(box(CZERVSettings::ID_SU_FAIL_COUNT_CHECK));
                          EXPECT_EQ(spin(CZERVSettings::ID_SU_FAIL_COUNT), 0);
                          EXPECT_FALSE(box(CZERVSettings::ID_SESSION_TIMEOUT_CHECK));
                          EXPECT_TRUE(box(CZERVSettings::ID_BUTTON_PRESS_CHECK));
                          EXPECT_TRUE(box(CZERVSettings::ID_FIDO2_CHECK));
                          EXPECT_FALSE(box(CZERVSettings::ID_FIDO_CHECK));
                          EXPECT_EQ(spin(CZERVSettings::ID_MIN_PASSWORD_LENGTH), 8);
                          EXPECT_EQ(spin(CZERVSettings::ID_MAX_PASSWORD_LENGTH), 24);
                          // The tick rule: 0 takes the default, a count goes to 0.
                          Tick(d, CZERVSettings::ID_SU_FAIL_COUNT_CHECK, true);
                          EXPECT_EQ(spin(CZERVSettings::ID_SU_FAIL_COUNT), 3);
                          SetSpin(d, CZERVSettings::ID_SU_FAIL_COUNT, 7);
                          Tick(d, CZERVSettings::ID_SU_FAIL_COUNT_CHECK, true);
                          EXPECT_EQ(spin(CZERVSettings::ID_SU_FAIL_COUNT), 0);
                          SaveWindowPicture(&d, OutputFolder() + "/device-settings.png");
                      })
                      .Press(wxID_CANCEL));
    Click(m_window, ID_SETTINGS_BUTTON);
    TokenConfigRecord config = ReadTokenConfig();
    EXPECT_EQ(config.userMaxFail, 0) << "Cancel writes nothing";
    EXPECT_EQ(config.options, 0x0003);
}

// The device answers the settings read without the settings: the dialog
// says they could not be read and shows no zeros that Save could write.
TEST_F(DeviceCommandsTest, SettingsTheDeviceDoesNotHandBackCannotBeSaved)
{
    ASSERT_EQ(g_daemon->control("fault on 53 1 drop"), "ok fault on 53 1 drop 1");
    // The dialog reads the settings as it opens, and says so at once.
    hook().Expect(Settings()
                      .Do([](wxDialog& d) {
                          wxWindow* save = d.FindWindow(wxID_OK);
                          ASSERT_NE(save, nullptr);
                          EXPECT_FALSE(save->IsEnabled());
                      })
                      .Press(wxID_CANCEL));
    hook().Expect(MessageBox("Error",
                             "Failed to read the device settings, code 0x6 CKR_FUNCTION_FAILED: the device could not "
                             "complete the request - they cannot be changed."));
    Click(m_window, ID_SETTINGS_BUTTON);
    EXPECT_EQ(g_daemon->control("fault"), "ok fault none") << "the trigger fired";
    TokenConfigRecord config = ReadTokenConfig();
    EXPECT_EQ(config.userMaxFail, 5) << "the device kept its limits";
    EXPECT_EQ(config.soMaxFail, 10);
}

// The function codes of the setters the device got after the first `from`
// requests of its trace.
std::vector<int> SettersSince(size_t from)
{
    std::vector<int> setters;
    std::vector<std::string> requests = g_daemon->tracedRequests();
    for (size_t i = from; i < requests.size(); ++i) {
        if (requests[i].size() < 2 || requests[i][0] != 0x08)
            continue;
        int function = static_cast<unsigned char>(requests[i][1]);
        if (function == 54 || function == 55 || function == 56 || function == 61)
            setters.push_back(function);
    }
    return setters;
}

TEST_F(DeviceCommandsTest, SaveSendsOnlyWhatTheUserChanged)
{
    // The device's minimum of 4 lies below the control's usual range.
    size_t mark = g_daemon->tracedRequests().size();
    hook().Expect(Settings().Press(wxID_OK));
    hook().Expect(AdminPassword());
    Click(m_window, ID_SETTINGS_BUTTON);
    EXPECT_EQ(SettersSince(mark), std::vector<int>{});
    EXPECT_EQ(Pkcs11ToolTokens(zerv_test::ProviderPath()).at(0).at("pin min/max"), "4/32");

    mark = g_daemon->tracedRequests().size();
    hook().Expect(
        Settings().Do([](wxDialog& d) { SetSpin(d, CZERVSettings::ID_MAX_PASSWORD_LENGTH, 30); }).Press(wxID_OK));
    hook().Expect(AdminPassword());
    Click(m_window, ID_SETTINGS_BUTTON);
    EXPECT_EQ(SettersSince(mark), std::vector<int>{56}) << "one setter, for the lengths";
    EXPECT_EQ(Pkcs11ToolTokens(zerv_test::ProviderPath()).at(0).at("pin min/max"), "4/30");
}

// While a worker holds the device (a key generation, a firmware update),
// the rows that need it are disabled and refused and a refresh is refused.
TEST_F(DeviceCommandsTest, ABusyDeviceRefusesCommandsAndRefreshes)
{
    size_t mark = g_daemon->tracedRequests().size();
    m_window->SetDeviceBusy(true);
    EXPECT_FALSE(m_window->GetMenuBar()->IsEnabled(ID_BACKUP_MI));
    EXPECT_FALSE(m_window->GetMenuBar()->IsEnabled(ID_READ_LOGS_MI));
    EXPECT_FALSE(m_window->FindWindow(ID_SETTINGS_BUTTON)->IsEnabled());
    EXPECT_FALSE(m_window->FindWindow(ID_REFRESH_BUTTON)->IsEnabled());
    EXPECT_TRUE(m_window->GetMenuBar()->IsEnabled(wxID_ABOUT)) << "rows without the device stay";
    hook().Expect(MessageBox("Error", "The device is busy - please wait until the running job has ended."));
    ChooseMenu(m_window, ID_BACKUP_MI);
    EXPECT_FALSE(m_window->DoDeviceRefresh());
    EXPECT_EQ(DeviceSerials(m_window), std::vector<std::string>{kCommandsDeviceSerial});
    EXPECT_EQ(g_daemon->tracedRequests().size(), mark) << "nothing reached the device";

    m_window->SetDeviceBusy(false);
    EXPECT_TRUE(m_window->GetMenuBar()->IsEnabled(ID_BACKUP_MI));
    EXPECT_TRUE(m_window->FindWindow(ID_SETTINGS_BUTTON)->IsEnabled());
    EXPECT_TRUE(m_window->DoDeviceRefresh());
}

TEST_F(DeviceCommandsTest, ARefusedSettingIsShownAndKeepsTheDialogOpen)
{
    // The device logs everyone out between the admin login and the first
    // setter, so it refuses the setter.
    EXPECT_EQ(g_daemon->control("fault on 54 1 logout"), "ok fault on 54 1 logout 1");
    hook().Expect(Settings()
                      .Do([](wxDialog& d) { SetSpin(d, CZERVSettings::ID_SO_FAIL_COUNT, 33); })
                      .Press(wxID_OK)
                      .Press(wxID_CANCEL));
    hook().Expect(AdminPassword());
    hook().Expect(MessageBox(
        "Error",
        "Failed to set the admin login limit, code 0x101 CKR_USER_NOT_LOGGED_IN: not logged in, or the device logged the session out"));
    Click(m_window, ID_SETTINGS_BUTTON);
    EXPECT_EQ(g_daemon->control("fault"), "ok fault none") << "the trigger fired";
    EXPECT_EQ(ReadTokenConfig().soMaxFail, 10);

    // A minimum above the maximum is refused before anything is asked.
    hook().Expect(Settings()
                      .Do([](wxDialog& d) {
                          SetSpin(d, CZERVSettings::ID_MIN_PASSWORD_LENGTH, 20);
                          SetSpin(d, CZERVSettings::ID_MAX_PASSWORD_LENGTH, 12);
                      })
                      .Press(wxID_OK)
                      .Press(wxID_CANCEL));
    hook().Expect(MessageBox("Error", "The minimum password length cannot be above the maximum password length."));
    Click(m_window, ID_SETTINGS_BUTTON);
    EXPECT_EQ(Pkcs11ToolTokens(zerv_test::ProviderPath()).at(0).at("pin min/max"), "4/32");
}

TEST_F(DeviceCommandsTest, UnreadableSettingsCannotBeSaved)
{
    ASSERT_EQ(AsAdmin([](CK_SLOT_ID slot) { return vendorFunctions.u32SetBitOptions(slot, kOptionFido2); }), CKR_OK);
    // The answers to the dialog's reading of the settings are unreadable.
    EXPECT_EQ(g_daemon->control("fault on 53 1 garbage 2"), "ok fault on 53 1 garbage 2");
    bool saveDisabled = false;
    hook().Expect(Settings()
                      .Do([&saveDisabled](wxDialog& d) {
                          auto* save = FindControl<wxButton>(d, wxID_OK);
                          saveDisabled = save != nullptr && !save->IsEnabled();
                      })
                      .Press(wxID_CANCEL));
    hook().Expect(MessageBox(
        "Error",
        "Failed to read the device settings, code 0x6 CKR_FUNCTION_FAILED: the device could not complete the request - they cannot be changed."));
    Click(m_window, ID_SETTINGS_BUTTON);
    EXPECT_TRUE(saveDisabled);
    EXPECT_EQ(ReadTokenConfig().options, kOptionFido2) << "the FIDO2 interface stays on";
}

TEST_F(DeviceCommandsTest, PasswordButtonsChangeTheDevicePasswords)
{
    hook().Expect(Settings()
                      .Press(CZERVSettings::ID_CHANGE_SU_PW_BUTTON)
                      .Press(CZERVSettings::ID_CHANGE_SO_PW_BUTTON)
                      .Press(wxID_CANCEL));
    // A wrong current password keeps the dialog open with what was typed:
    // the user corrects the one field.
    hook().Expect(Dialog("Change User Password")
                      .Type(ChangePasswordDlg::ID_CURRENT_PASSWORD, "000000")
                      .Type(ChangePasswordDlg::ID_NEW_PASSWORD, "user-two")
                      .Type(ChangePasswordDlg::ID_CONFIRM_PASSWORD, "user-two")
                      .Press(wxID_OK)
                      .Do([](wxDialog& d) {
                          for (int id : {ChangePasswordDlg::ID_NEW_PASSWORD, ChangePasswordDlg::ID_CONFIRM_PASSWORD})
                              EXPECT_EQ(FindControl<wxTextCtrl>(d, id)->GetValue(), "user-two");
                      })
                      .Type(ChangePasswordDlg::ID_CURRENT_PASSWORD, kUserPin)
                      .Press(wxID_OK));
    hook().Expect(MessageBox("Error",
                             "Failed to change user password - current password is incorrect.\nThe device "
                             "counted this wrong password."));
    hook().Expect(MessageBox("Success", "User password changed."));
    hook().Expect(Dialog("Change Admin Password")
                      .Type(ChangePasswordDlg::ID_CURRENT_PASSWORD, kSoPin)
                      .Type(ChangePasswordDlg::ID_NEW_PASSWORD, "admin-two")
                      .Type(ChangePasswordDlg::ID_CONFIRM_PASSWORD, "admin-two")
                      .Press(wxID_OK));
    hook().Expect(MessageBox("Success", "Admin password changed."));
    Click(m_window, ID_SETTINGS_BUTTON);

    int status = -1;
    Pkcs11Tool("--login --pin user-two --list-objects", &status);
    EXPECT_EQ(status, 0);
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --list-objects", &status);
    EXPECT_NE(status, 0);
    // The new admin password works, and goes back to the one the other tests use.
    Pkcs11Tool(std::string("--login --login-type so --so-pin admin-two --change-pin --new-pin ") + kSoPin);
}

TEST_F(DeviceCommandsTest, ReInitializeAndFactoryResetRefreshThePage)
{
    hook().Expect(Settings().Press(CZERVSettings::ID_REINITIALIZE_BUTTON).Press(wxID_CANCEL));
    hook().Expect(Dialog("Initialize the device")
                      .Type(CInitializeDlg::ID_LABEL, "renamed")
                      .Type(CInitializeDlg::ID_SO_PASSWORD, kSoPin)
                      .Type(CInitializeDlg::ID_USER_PASSWORD, "fresh-user")
                      .Press(wxID_OK));
    hook().Expect(MessageBox("Re-Initialize Zerv",
                             "Re-initializing the device 0D0E0F101112 (label \"daemon\") erases every key, certificate "
                             "and one-time-code secret on it. This cannot be undone.\nDo you want to re-initialize it?",
                             wxID_YES));
    hook().Expect(MessageBox("Success", "Device Initialized."));
    Click(m_window, ID_SETTINGS_BUTTON);
    auto tokens = Pkcs11ToolTokens(zerv_test::ProviderPath());
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].at("token label"), "renamed");
    ExpectPageShowsToken(m_window, tokens[0]);
    int status = -1;
    Pkcs11Tool("--login --pin fresh-user --list-objects", &status);
    EXPECT_EQ(status, 0);

    // The button not pressed: the device refuses, the dialog still closes.
    EXPECT_EQ(g_daemon->control("button released"), "ok button released");
    const char* question =
        "A factory reset will clear all key material and settings - press the button on the Zerv and click \"Yes\" "
        "to continue or \"No\" to cancel";
    hook().Expect(Settings().Press(CZERVSettings::ID_FACTORY_RESET_BUTTON));
    hook().Expect(MessageBox("Perform factory reset", question, wxID_YES));
    hook().Expect(MessageBox("Error", "The Zerv button was not pressed."));
    Click(m_window, ID_SETTINGS_BUTTON);
    EXPECT_EQ(Pkcs11ToolTokens(zerv_test::ProviderPath()).at(0).at("token label"), "renamed");

    EXPECT_EQ(g_daemon->control("button pressed"), "ok button pressed");
    hook().Expect(Settings().Press(CZERVSettings::ID_FACTORY_RESET_BUTTON));
    hook().Expect(MessageBox("Perform factory reset", question, wxID_YES));
    hook().Expect(MessageBox("Success", "Factory reset performed."));
    Click(m_window, ID_SETTINGS_BUTTON);
    EXPECT_TRUE(std::regex_search(Pkcs11Tool("-T"), std::regex("token state: +uninitialized")));
    std::map<std::string, std::string> page = PageFields(m_window);
    EXPECT_EQ(page["Initialized:"], "No");
    EXPECT_EQ(page["User PIN Initialized:"], "No");
    EXPECT_EQ(page["Serial Number:"], kCommandsDeviceSerial);
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTestsWithDaemon(argc, argv, g_daemon, kCommandsDeviceSerial, "daemon"); }
