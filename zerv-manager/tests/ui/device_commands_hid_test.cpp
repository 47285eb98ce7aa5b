// Backup and restore, the event log in UTF-16LE and a saved setting on a USB
// HID device: one pass through each, the long flows run over TLS.

#include "device_settings_dlg.h"
#include "device_test_support.h"
#include "emulator_process.h"
#include "manager_harness.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace zerv_ui_test;

namespace {

using HidDeviceCommandsTest = ManagerTest;

TEST_F(HidDeviceCommandsTest, SettingLogBackupAndRestore)
{
    zerv_test::EmulatorOptions options;
    options.serial = "0E0000000005";
    options.framing = "channel";
    options.firmware = "2.0";
    options.extraArgs = {"--log-utf16", "--initialize", std::string(kSoPin) + ":" + kUserPin + ":hid"};
    zerv_test::EmulatorProcess device(options);
    zerv_test::UseHidEmulators({&device});
    CMainWindow* window = OpenMainWindow();
    ASSERT_EQ(DeviceSerials(window), std::vector<std::string>{"0E0000000005"});

    // A saved setting, read back from the device's storage.
    hook().Expect(Dialog("Device Settings")
                      .Do([](wxDialog& d) { Tick(d, CZERVSettings::ID_SESSION_TIMEOUT_CHECK, true); })
                      .Press(wxID_OK));
    hook().Expect(Dialog("Enter Password").Type(wxID_ANY, kSoPin).Press(wxID_OK));
    Click(window, ID_SETTINGS_BUTTON);
    EXPECT_EQ(DeviceState(device).at("sessionTimeout"), 1);

    // The device's log in UTF-16LE, entry for entry.
    hook().Expect(Dialog("Enter Password").Type(wxID_ANY, kSoPin).Press(wxID_OK));
    ChooseMenu(window, ID_READ_LOGS_MI);
    std::string page(window->PageText().utf8_str());
    EXPECT_NE(page.find(" Session timeout set to 1 minutes<br>"), std::string::npos) << page;
    EXPECT_NE(page.find(" Token initialized<br>"), std::string::npos) << page;

    // Backup, a change, and the restore brings the backed-up value back.
    std::string path = OutputFolder() + "/hid-device.zbk";
    std::filesystem::remove(path);
    hook().Expect(FileChooser("Save the device backup file", path));
    hook().Expect(MessageBox("", "Backup completed.\nFile: " + path));
    ChooseMenu(window, ID_BACKUP_MI);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_EQ(AsAdmin([](CK_SLOT_ID slot) { return vendorFunctions.u32SetSessionTimeout(slot, 9); }), CKR_OK);
    EXPECT_EQ(DeviceState(device).at("sessionTimeout"), 9);
    hook().Expect(FileChooser("Restore a backup file", path));
    hook().Expect(MessageBox("Confirm restore",
                             "Any data currently on the device but not present in the selected backup file will be "
                             "lost. Continue?\nDevice: 0E0000000005 (label \"hid\")\nFile: " +
                                 path,
                             wxID_YES));
    hook().Expect(MessageBox("", "Restore completed."));
    ChooseMenu(window, ID_RESTORE_MI);
    EXPECT_EQ(DeviceState(device).at("sessionTimeout"), 1);
    std::filesystem::remove(path);
}

}  // namespace
