// The bodies of the main window's commands without windows: each runs as the
// runner runs it (one provider scope, the slot found by the serial number)
// against the emulated device behind its network daemon, with a scripted
// user. What the device did is read back from the emulator's state file and
// trace.

#include "test_world.h"
#include "command_list.h"
#include "device_settings_actions.h"
#include "daemon_environment.h"
#include "emulator_process.h"
#include "provider_loader.h"
#include "scripted_user_interface.h"
#include "token_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>

namespace fs = std::filesystem;

namespace {

// Runs each command body against an emulated device and checks the messages, questions and device
// state that result, one table of cases per command. The fixture's SetUp factory-resets the device
// and initializes it through the provider with both test passwords and the label "core". It also
// clears any emulated fault, presses the button and makes a fresh temporary folder, which TearDown
// deletes. Table loops call TearDown then SetUp before each case so no case sees another's device
// or files. A case stages the device with emulator control commands or an admin setter, then hands
// a ScriptedUserInterface with its files, answers or dialog callback to RunBody. The device's side
// is read back through State, FunctionsSince or Label.
const char* const kBodiesDeviceSerial = "0C0000000021";
using zerv_test::kSoPin;
using zerv_test::kUserPin;
const char* const kRestoreQuestion =
    "Confirm restore: Any data currently on the device but not present in the selected backup file will be lost. "
    "Continue?";
const char* const kResetQuestion =
    "Perform factory reset: A factory reset will clear all key material and settings - press the button on the "
    "Zerv and click \"Yes\" to continue or \"No\" to cancel";

// Registered during static initialization, before any test runs, with the serial and passwords the
// tests use; the tests reach the emulator through g_device.
const auto* const g_environment = AddDaemonEnvironment(kBodiesDeviceSerial, kSoPin, kUserPin, "core");

// Points into the string's own buffer for the provider's UTF-8 parameters; the string must outlive
// the call, and the length is passed separately, so no terminator is counted.
CK_UTF8CHAR_PTR Bytes(std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(&s[0]); }

nlohmann::json State()
{
    // Reopened and parsed on each call, so it reflects whatever the last body did; a file that is
    // not valid JSON makes the parse throw and fails the test.
    std::ifstream in(g_device->stateFile());
    return nlohmann::json::parse(in);
}

// The function codes of the requests the device got after the first `from`.
std::vector<int> FunctionsSince(size_t from)
{
    // Example: with a mark of 7 and ten traced requests, only requests 7, 8 and 9 are examined.
    std::vector<int> functions;
    std::vector<std::string> requests = g_device->tracedRequests();
    for (size_t i = from; i < requests.size(); ++i)
        if (requests[i].size() >= 2 && requests[i][0] == 0x08)
            functions.push_back(static_cast<unsigned char>(requests[i][1]));
    return functions;
}

// Runs a body as the runner does: one scope, the slot of the serial number.
struct Outcome {
    std::vector<std::string> shown;
    bool deviceChanged = false;
};

// The admin password defaults to empty; bodies that need one get it here or set it on the context
// themselves, as the settings dialog callbacks do.
Outcome RunBody(void (*body)(CommandContext&), ScriptedUserInterface& ui, const std::string& adminPassword = "")
{
    // The context keeps the scripted UI, so after the run the caller can still inspect
    // ui.questions, ui.destructive and ui.page.
    CommandContext context(ui);
    context.serial = kBodiesDeviceSerial;
    context.adminPassword = adminPassword;
    RunInProviderScope(context, body);
    return Outcome{ui.shown, context.changed};
}

// Opens its own provider scope, so it can be called between bodies; returns "(gone)" when no slot
// reports the serial.
std::string Label()
{
    CProviderScope scope;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info;
    if (!FindSlotBySerial(kBodiesDeviceSerial, slot, info))
        return "(gone)";
    // The label field is a fixed 32-byte token field, converted to text before comparison.
    return std::string(TokenFieldToString(info.label, 32).utf8_str());
}

// Fixture holding the slot found by serial in SetUp and a per-setup temporary folder; helpers use
// that slot for admin setters, a large token object and a reference backup.
class CommandBodiesTest : public ::testing::Test {
public:
    // A device as new: factory reset, initialized with the test passwords
    // and the label "core", no fault, the button pressed.
    void SetUp() override
    {
        // Undoes what an earlier case may have left, a fault, a released button and open sessions,
        // before the reset; the session close reply is not checked.
        EXPECT_EQ(g_device->control("fault none"), "ok fault none");
        EXPECT_EQ(g_device->control("button pressed"), "ok button pressed");
        g_device->control("sessions close");
        CProviderScope scope;
        CK_TOKEN_INFO info;
        ASSERT_TRUE(FindSlotBySerial(kBodiesDeviceSerial, m_slot, info));
        // The factory reset comes first so C_InitToken starts from an empty token; any failed step
        // aborts SetUp and the case.
        ASSERT_EQ(vendorFunctions.u32FactoryReset(m_slot), CKR_OK);
        std::string so = kSoPin, user = kUserPin, label = TokenLabelField("core");
        // Initializing with the admin password sets that password and the label "core"; the admin
        // session below is then needed to set the user password.
        ASSERT_EQ(pFunctionList->C_InitToken(m_slot, Bytes(so), so.size(), Bytes(label)), CKR_OK);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(pFunctionList->C_OpenSession(m_slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        ASSERT_EQ(pFunctionList->C_Login(session, CKU_SO, Bytes(so), so.size()), CKR_OK);
        ASSERT_EQ(pFunctionList->C_InitPIN(session, Bytes(user), user.size()), CKR_OK);
        pFunctionList->C_CloseSession(session);
        // Each SetUp makes a new folder; the loops' TearDown removes the previous one, and the
        // test framework's final TearDown removes the last.
        m_dir = zerv_test::MakeTempDir("zerv-bodies-");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Runs a vendor setter after an admin login.
    void AsAdmin(const std::function<CK_RV(CK_SLOT_ID)>& call)
    {
        CProviderScope scope;
        CK_SESSION_HANDLE session = 0;
        std::string so = kSoPin;
        ASSERT_EQ(pFunctionList->C_OpenSession(m_slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        ASSERT_EQ(pFunctionList->C_Login(session, CKU_SO, Bytes(so), so.size()), CKR_OK);
        EXPECT_EQ(call(m_slot), CKR_OK);
        // Close result ignored: the call may already have closed all sessions, as the relabelling
        // in the restore test does.
        pFunctionList->C_CloseSession(session);
    }
    // A token object large enough for a backup image of several messages.
    void StoreLargeObject()
    {
        CProviderScope scope;
        CK_SESSION_HANDLE session = 0;
        std::string user = kUserPin, value(1800, 'v');
        ASSERT_EQ(pFunctionList->C_OpenSession(m_slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        ASSERT_EQ(pFunctionList->C_Login(session, CKU_USER, Bytes(user), user.size()), CKR_OK);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE tmpl[] = {
            {CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE object = 0;
        EXPECT_EQ(pFunctionList->C_CreateObject(session, tmpl, 3, &object), CKR_OK);
        pFunctionList->C_CloseSession(session);
    }
    // The option is set first, while the button is still pressed, then the button is released so
    // the next backup or restore finds it up.
    void ButtonNeededAndReleased()
    {
        AsAdmin([](CK_SLOT_ID slot) { return vendorFunctions.u32SetBitOptions(slot, kOptionButtonForBackup); });
        EXPECT_EQ(g_device->control("button released"), "ok button released");
    }
    // Makes a good backup in the case's folder, checks its success notice and returns the path;
    // the restore cases start from it.
    std::string Backup()
    {
        ScriptedUserInterface ui;
        ui.files = {m_dir + "/device.zbk"};
        EXPECT_EQ(RunBody(RunBackup, ui).shown,
                  std::vector<std::string>{"Notice (): Backup completed.\nFile: " + m_dir + "/device.zbk"});
        return m_dir + "/device.zbk";
    }

    CK_SLOT_ID m_slot = 0;
    std::string m_dir;
};

TEST_F(CommandBodiesTest, BackupMessagesFollowTheDevice)
{
    // device is null when the case needs no staging; written says whether the chosen file must
    // exist afterward.
    struct Case {
        const char* name;
        std::function<void(CommandBodiesTest&)> device;
        std::string file;  // relative to the test folder; "/..." as it is; empty: the chooser is cancelled
        std::vector<std::string> shown;
        bool written;
    };
    const Case cases[] = {
        {"completed", nullptr, "a.zbk", {"Notice (): Backup completed.\nFile: PATH"}, true},
        {"button not pressed",
         [](CommandBodiesTest& t) { t.ButtonNeededAndReleased(); },
         "b.zbk",
         {"Error: Backup failed, button was not pressed."},
         false},
        {"connection cut in the middle",
         [](CommandBodiesTest&) { EXPECT_EQ(g_device->control("fault on 59 1 close"), "ok fault on 59 1 close 1"); },
         "c.zbk",
         {"Error: Backup failed, error code: 0x6 CKR_FUNCTION_FAILED: the device could not complete the request"},
         false},
        {"device stops answering in the middle",
         [](CommandBodiesTest& t) {
             t.StoreLargeObject();
             EXPECT_EQ(g_device->control("fault on 59 2 stop"), "ok fault on 59 2 stop");
         },
         "d.zbk",
         {"Error: Backup failed, error code: 0x6 CKR_FUNCTION_FAILED: the device could not complete the request"},
         false},
        {"file cannot be created",
         nullptr,
         "/proc/zerv-core.zbk",
         {"Error: Backup failed - cannot write to file.\nCannot create a file in /proc: No such file or directory."},
         false},
        {"chooser cancelled", nullptr, "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called in this order so each case starts from a freshly reset device and an empty
        // folder.
        TearDown();
        SetUp();
        if (c.device)
            c.device(*this);
        // Examples: "a.zbk" becomes the folder plus "/a.zbk", "/proc/zerv-core.zbk" is used as it
        // is, and an empty name stays empty.
        std::string path = c.file.empty() || c.file[0] == '/' ? c.file : m_dir + "/" + c.file;
        ScriptedUserInterface ui;
        // With no file queued, the scripted chooser has nothing to return, which the body treats
        // as a cancel.
        if (!path.empty())
            ui.files = {path};
        std::vector<std::string> shown = c.shown;  // "PATH": the file chosen
        // Only the first "PATH" in each message is replaced, which is all the expected messages
        // hold.
        for (std::string& text : shown)
            if (text.find("PATH") != std::string::npos)
                text.replace(text.find("PATH"), 4, path);
        EXPECT_EQ(RunBody(RunBackup, ui).shown, shown);
        // Short-circuits for the cancelled case, which has no path to test.
        EXPECT_EQ(!path.empty() && fs::exists(path), c.written);
        if (c.written) {
            // A written file must start with the 8-byte backup header.
            EXPECT_EQ(zerv_test::ReadFile(path).substr(0, 8), "ZERVIMG2");
        }
    }
}

TEST_F(CommandBodiesTest, ABackupSavedThroughALinkWritesTheFileItNamesAndALinkToNothingIsRefused)
{
    // The user keeps the backup on a USB disk and saves it through a link.
    fs::create_directories(m_dir + "/usb");
    const std::string target = m_dir + "/usb/device.zbk", link = m_dir + "/device.zbk";
    // An older file with mode 0644 is in place, so the later check shows the backup both replaced
    // its content and its mode.
    std::ofstream(target) << "older backup";
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    // A relative link, resolved against the folder holding the link.
    fs::create_symlink("usb/device.zbk", link);
    ScriptedUserInterface ui;
    ui.files = {link};
    EXPECT_EQ(RunBody(RunBackup, ui).shown, std::vector<std::string>{"Notice (): Backup completed.\nFile: " + link});
    // The link keeps its own target text, so the backup was written through it rather than over
    // it.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "usb/device.zbk");
    EXPECT_EQ(zerv_test::ReadFile(target).substr(0, 8), "ZERVIMG2") << "the file the link names holds the backup";
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    // Only the permission bits are compared.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the backup is the device's whole storage";
    EXPECT_EQ(fs::directory_iterator(m_dir + "/usb")->path(), target) << "no temporary file is left";

    // The disk is not there: the link names nothing, and the user is told.
    const std::string dangling = m_dir + "/unplugged.zbk";
    // The link's target folder does not exist, so the write must be refused with the target named.
    fs::create_symlink("absent-disk/device.zbk", dangling);
    ScriptedUserInterface again;
    again.files = {dangling};
    EXPECT_EQ(RunBody(RunBackup, again).shown,
              std::vector<std::string>{"Error: Backup failed - cannot write to file.\nCannot write " + dangling +
                                       ": it is a link to absent-disk/device.zbk, which does not exist."});
    EXPECT_TRUE(fs::is_symlink(dangling));
    // Refusing did not create the missing folder.
    EXPECT_FALSE(fs::exists(m_dir + "/absent-disk"));
}

TEST_F(CommandBodiesTest, RestoreMessagesFollowTheDeviceAndTheFile)
{
    struct Case {
        const char* name;
        // prepare returns the path to restore and may build a damaged or unusual file from the
        // good backup.
        std::function<std::string(CommandBodiesTest&, const std::string& backup)> prepare;  // the file to restore
        bool yes;
        std::vector<std::string> shown;
        const char* labelAfter;  // "core": the backup's label came back; "changed": the device is untouched
    };
    const Case cases[] = {
        {"completed",
         [](CommandBodiesTest&, const std::string& backup) { return backup; },
         true,
         {"Notice (): Restore completed."},
         "core"},
        {"declined", [](CommandBodiesTest&, const std::string& backup) { return backup; }, false, {}, "changed"},
        {"not a backup of this kind of device",
         [](CommandBodiesTest& t, const std::string& backup) {
             std::string image = zerv_test::ReadFile(backup);
             // Writes only the first half of the backup; for a 2000-byte image, 1000 bytes.
             std::ofstream(t.m_dir + "/torn.zbk", std::ios::binary) << image.substr(0, image.size() / 2);
             return t.m_dir + "/torn.zbk";
         },
         true,
         {"Error: Restore failed, error code: 0x20 CKR_DATA_INVALID: the file is not a backup of this kind of device"},
         "changed"},
        {"sealed to another backup domain",
         [](CommandBodiesTest& t, const std::string& backup) {
             // The header names the domain in the clear (bytes 8 to 23): the
             // device sees an image of another domain.
             std::string image = zerv_test::ReadFile(backup);
             // One bit of the domain bytes is flipped while the 8-byte header stays intact, so
             // only the domain check can refuse it.
             image[8] = static_cast<char>(image[8] ^ 0x01);
             std::ofstream(t.m_dir + "/foreign.zbk", std::ios::binary) << image;
             return t.m_dir + "/foreign.zbk";
         },
         true,
         {"Error: Restore failed, error code: 0x80000003 CKR_VENDOR_DEFINED+3: the backup was made on a device of "
          "another backup domain"},
         "changed"},
        {"button not pressed",
         [](CommandBodiesTest& t, const std::string& backup) {
             t.ButtonNeededAndReleased();
             return backup;
         },
         true,
         {"Error: Restore failed, button was not pressed."},
         "changed"},
        {"file missing",
         [](CommandBodiesTest& t, const std::string&) { return t.m_dir + "/missing.zbk"; },
         true,
         {"Error: Unable to open file"},
         "changed"},
        // Refused before a byte is read, at once (a FIFO would block a read).
        {"a FIFO",
         [](CommandBodiesTest& t, const std::string&) {
             // A FIFO in the case folder; mkfifo's result is not checked.
             mkfifo((t.m_dir + "/pipe.zbk").c_str(), 0600);
             return t.m_dir + "/pipe.zbk";
         },
         true,
         {"Error: Unable to open file\nDIR/pipe.zbk is a pipe (FIFO), not a file."},
         "changed"},
        {"a folder",
         [](CommandBodiesTest& t, const std::string&) {
             fs::create_directory(t.m_dir + "/folder.zbk");
             return t.m_dir + "/folder.zbk";
         },
         true,
         {"Error: Unable to open file\nDIR/folder.zbk is a folder, not a file."},
         "changed"},
        {"larger than the largest backup",
         [](CommandBodiesTest& t, const std::string& backup) {
             std::string image = zerv_test::ReadFile(backup);
             // 512 × 1024 + 1 = 524289 bytes, one byte over the limit; resizing pads with zero
             // bytes after the real image.
             image.resize(512 * 1024 + 1);
             std::ofstream(t.m_dir + "/large.zbk", std::ios::binary) << image;
             return t.m_dir + "/large.zbk";
         },
         true,
         {"Error: Unable to open file\nDIR/large.zbk is larger than 512 KiB."},
         "changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The backup is made while the label is still "core", then the token is relabelled, so a
        // successful restore shows up as "core" coming back.
        std::string backup = Backup();
        AsAdmin([](CK_SLOT_ID slot) {
            std::string so = kSoPin, label = TokenLabelField("changed");
            // Re-labelling needs a new initialization: the admin password stays.
            pFunctionList->C_CloseAllSessions(slot);
            return pFunctionList->C_InitToken(slot, Bytes(so), so.size(), Bytes(label));
        });
        // Confirms the relabelling took effect before the case runs; without it "changed"
        // afterward would prove nothing.
        ASSERT_EQ(Label(), "changed");
        std::string file = c.prepare(*this, backup);
        ScriptedUserInterface ui;
        ui.files = {file};
        // One answer is queued, for the confirmation question.
        ui.answers = {c.yes};
        Outcome outcome = RunBody(RunRestore, ui);
        std::vector<std::string> shown = c.shown;  // "DIR": this case's folder
        for (std::string& text : shown)
            if (text.find("DIR/") != std::string::npos)
                text.replace(text.find("DIR/"), 3, m_dir);
        EXPECT_EQ(outcome.shown, shown);
        // The same question is expected in every case, even for a missing file or a FIFO, so the
        // body asks before it opens the file.
        EXPECT_EQ(ui.questions, std::vector<std::string>{std::string(kRestoreQuestion) + "\nDevice: " +
                                                         kBodiesDeviceSerial + " (label \"changed\")\nFile: " + file});
        EXPECT_EQ(ui.destructive, std::vector<bool>{true}) << "Enter answers No";
        EXPECT_EQ(Label(), c.labelAfter);
        // Only a completed restore reports a change.
        EXPECT_EQ(outcome.deviceChanged, std::string(c.labelAfter) == "core") << "the page is read again";
    }
}

TEST_F(CommandBodiesTest, EventLogShowsTheDeviceEntriesOrWhyNot)
{
    ScriptedUserInterface wrong;
    // A wrong admin password must be refused, and the message says the device counted the attempt.
    Outcome refused = RunBody(RunReadLogs, wrong, "wrong-password");
    EXPECT_EQ(refused.shown, std::vector<std::string>{"Error: Login failed\nThe device counted this wrong password."});
    EXPECT_TRUE(refused.deviceChanged) << "the page shows the wrong admin login";
    // The refused read leaves no page.
    EXPECT_EQ(wrong.page, "");

    ScriptedUserInterface right;
    // With the right password nothing is shown as a message; the entries go to the page.
    EXPECT_EQ(RunBody(RunReadLogs, right, kSoPin).shown, std::vector<std::string>{});
    const nlohmann::json log = State().at("log");
    ASSERT_FALSE(log.empty());
    // The newest log entry in the emulator's state, which follows the wrong login above, must
    // appear on the page as a space, its text and a line break.
    EXPECT_NE(right.page.find(" " + log.back().at("text").get<std::string>() + "<br>"), std::string::npos)
        << right.page;
}

// The device settings dialog's work, as its buttons call it.
TEST_F(CommandBodiesTest, DeviceSettingsMessagesFollowTheDevice)
{
    // fault is sent to the emulator before the body; user plays the settings dialog's buttons.
    struct Case {
        const char* name;
        const char* fault;  // a control command, or nullptr
        std::function<void(CommandContext&)> user;
        std::vector<std::string> shown;
    };
    // Reads the device values, changes a copy and saves both, so the save can compare old and new;
    // a failed read returns at once, leaving only the read's error shown.
    auto save = [](const std::string& password, std::function<void(DeviceSettingsValues&)> change) {
        return [password, change](CommandContext& context) {
            DeviceSettingsValues device;
            if (!ReadDeviceSettings(context, device))
                return;
            DeviceSettingsValues wanted = device;
            change(wanted);
            context.adminPassword = password;
            SaveDeviceSettings(context, device, wanted);
        };
    };
    auto password = [](PasswordAction action, const std::string& current, const std::string& fresh) {
        return [=](CommandContext& context) {
            std::string c = current, f = fresh;
            ChangeDevicePassword(context, action, c, f);
        };
    };
    // The user password is set with the admin password as the current one; changing it needs the
    // user password.
    const Case cases[] = {
        {"saved", nullptr, save(kSoPin, [](DeviceSettingsValues& v) { v.sessionTimeout = 7; }), {}},
        {"wrong admin password",
         nullptr,
         save("wrong-password", [](DeviceSettingsValues& v) { v.soMaxFail = 3; }),
         {"Error: Failed to login, incorrect password\nThe device counted this wrong password."}},
        {"setter refused",
         "fault on 54 1 logout",
         save(kSoPin, [](DeviceSettingsValues& v) { v.soMaxFail = 33; }),
         {"Error: Failed to set the admin login limit, code 0x101 CKR_USER_NOT_LOGGED_IN: not logged in, or the "
          "device logged the session out"}},
        {"settings unreadable",
         "fault on 53 1 garbage 2",
         save(kSoPin, [](DeviceSettingsValues&) {}),
         {"Error: Failed to read the device settings, code 0x6 CKR_FUNCTION_FAILED: the device could not complete "
          "the request - they cannot be changed."}},
        {"user password changed",
         nullptr,
         password(PasswordAction::kChangeUser, kUserPin, "user-two"),
         {"Notice (Success): User password changed."}},
        {"wrong user password",
         nullptr,
         password(PasswordAction::kChangeUser, "000000", "user-two"),
         {"Error: Failed to change user password - current password is incorrect.\nThe device counted this wrong "
          "password."}},
        {"user password set",
         nullptr,
         password(PasswordAction::kSetUser, kSoPin, "user-three"),
         {"Notice (Success): User password set."}},
        {"wrong admin password for the user password",
         nullptr,
         password(PasswordAction::kSetUser, "wrong-password", "user-three"),
         {"Error: Failed to set user password - admin password is incorrect.\nThe device counted this wrong "
          "password."}},
        {"admin password changed",
         nullptr,
         password(PasswordAction::kChangeAdmin, kSoPin, "admin-two"),
         {"Notice (Success): Admin password changed."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.fault) {
            // Only the reply's prefix is checked, since the emulator may append more to it.
            EXPECT_EQ(g_device->control(c.fault).rfind("ok fault on ", 0), 0u);
        }
        ScriptedUserInterface ui;
        ui.settingsDialog = c.user;
        Outcome outcome = RunBody(RunDeviceSettings, ui);
        EXPECT_EQ(outcome.shown, c.shown);
        // Every case, failures included, reports the device as changed.
        EXPECT_TRUE(outcome.deviceChanged);
    }
}

TEST_F(CommandBodiesTest, SaveSendsOnlyWhatTheUserChanged)
{
    // Sets the lengths first, so the dialog reads a minimum of 4 and the lengths case can change
    // it to 5.
    AsAdmin([](CK_SLOT_ID slot) { return vendorFunctions.u32SetPasswordLengths(slot, 4, 32); });
    struct Case {
        const char* name;
        std::function<void(DeviceSettingsValues&)> change;
        std::vector<int> setters;  // function codes of the setters sent
    };
    const Case cases[] = {
        {"nothing changed", [](DeviceSettingsValues&) {}, {}},
        {"the timeout", [](DeviceSettingsValues& v) { v.sessionTimeout = 9; }, {55}},
        {"an option", [](DeviceSettingsValues& v) { v.options |= kOptionFido; }, {61}},
        {"the lengths", [](DeviceSettingsValues& v) { v.minLength = 5; }, {56}},
    };
    // No reset between these cases: each builds on the last, and the timeout of 9 is still held
    // when the loop ends.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUserInterface ui;
        ui.settingsDialog = [&c](CommandContext& context) {
            DeviceSettingsValues device;
            ASSERT_TRUE(ReadDeviceSettings(context, device));
            EXPECT_EQ(device.minLength, 4u) << "as the device holds it";
            DeviceSettingsValues wanted = device;
            c.change(wanted);
            context.adminPassword = kSoPin;
            EXPECT_TRUE(SaveDeviceSettings(context, device, wanted));
        };
        // The trace is marked before the run, so only this case's requests are counted.
        size_t mark = g_device->tracedRequests().size();
        EXPECT_EQ(RunBody(RunDeviceSettings, ui).shown, std::vector<std::string>{});
        std::vector<int> setters;
        // Reads, logins and session requests are dropped; only the four setter codes count, so
        // "nothing changed" must send none.
        for (int function : FunctionsSince(mark))
            if (function == 54 || function == 55 || function == 56 || function == 61)
                setters.push_back(function);
        EXPECT_EQ(setters, c.setters);
    }
    EXPECT_EQ(State().at("sessionTimeout"), 9);
}

TEST_F(CommandBodiesTest, FactoryResetAsksFirstAndDefaultsToNo)
{
    struct Case {
        const char* name;
        bool yes;
        bool buttonPressed;
        std::vector<std::string> shown;
        bool initializedAfter;
    };
    const Case cases[] = {
        {"declined", false, true, {}, true},
        {"button not pressed", true, false, {"Notice (Error): The Zerv button was not pressed."}, true},
        {"performed", true, true, {"Notice (Success): Factory reset performed."}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Releasing the button is the only staging; the other two cases keep it pressed from
        // SetUp.
        if (!c.buttonPressed) {
            EXPECT_EQ(g_device->control("button released"), "ok button released");
        }
        ScriptedUserInterface ui;
        ui.answers = {c.yes};
        // The dialog callback presses the reset button, which asks the question and performs the
        // reset.
        ui.settingsDialog = [](CommandContext& context) { FactoryResetDevice(context); };
        EXPECT_EQ(RunBody(RunDeviceSettings, ui).shown, c.shown);
        // The question is asked in all three cases, including the declined one, before the button
        // is checked.
        EXPECT_EQ(ui.questions, std::vector<std::string>{kResetQuestion});
        EXPECT_EQ(ui.destructive, std::vector<bool>{true});
        // Only the performed reset leaves the device uninitialized.
        EXPECT_EQ(State().at("initialized").get<bool>(), c.initializedAfter);
    }
}

// A step that needs the provider inside a command (the password step, a
// re-initialization) joins the command's scope: the command's session lives
// from its open to its close, and the device sees no finalization between.
TEST_F(CommandBodiesTest, AStepInsideTheCommandKeepsTheCommandsSession)
{
    size_t mark = g_device->tracedRequests().size();
    CProviderScope command;
    // The first scope opened here is the outermost one, whose end finalizes the provider.
    ASSERT_TRUE(command.Outermost());
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(pFunctionList->C_OpenSession(m_slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    std::string so = kSoPin;
    ASSERT_EQ(pFunctionList->C_Login(session, CKU_SO, Bytes(so), so.size()), CKR_OK);
    {
        CProviderScope step;
        // The nested scope joins the command's scope instead of starting its own.
        EXPECT_FALSE(step.Outermost());
        CK_SLOT_ID slot = 0;
        CK_TOKEN_INFO info;
        EXPECT_TRUE(FindSlotBySerial(kBodiesDeviceSerial, slot, info));
    }
    EXPECT_TRUE(CProviderScope::IsOpen());
    // A setter that needs the admin login succeeds after the step ends, so the login survived it.
    EXPECT_EQ(vendorFunctions.u32SetSessionTimeout(m_slot, 4), CKR_OK) << "the admin login still holds";
    EXPECT_EQ(pFunctionList->C_CloseSession(session), CKR_OK);

    // Counted while the command scope is still open, so its own ending is not among these
    // requests.
    std::vector<int> functions = FunctionsSince(mark);
    auto count = [&functions](int f) { return std::count(functions.begin(), functions.end(), f); };
    EXPECT_EQ(count(11), 1) << "one session opened";
    EXPECT_EQ(count(12), 1) << "and closed once, by the command";
    EXPECT_EQ(count(14), 0) << "no finalization closed all sessions between";
    EXPECT_EQ(State().at("sessionTimeout"), 4);
}

}  // namespace
