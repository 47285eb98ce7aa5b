// A command acts on the device selected in the drop-down and on no other:
// when that device is gone, or the set of devices changed, without a
// refresh, every device command says so, sends nothing to any device (their
// state files stay as they were) and lists the devices again.

#include "test_world.h"
#include "device_settings_dlg.h"
#include "device_test_support.h"
#include "emulator_process.h"
#include "manager_harness.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>

using namespace zerv_ui_test;
using zerv_test::EmulatorOptions;
using zerv_test::EmulatorProcess;

namespace {

using zerv_test::kSoPin;
using zerv_test::kUserPin;
const char* const kGone = "The selected device is no longer connected.";
const char* const kResetQuestion =
    "A factory reset will clear all key material and settings - press the button on the Zerv and click \"Yes\" to "
    "continue or \"No\" to cancel";

std::unique_ptr<EmulatorProcess> Device(const std::string& serial)
{
    EmulatorOptions options;
    options.serial = serial;
    options.framing = "channel";
    options.firmware = "2.0";
    options.extraArgs = {"--initialize", kSoPin + ":" + kUserPin + ":" + serial.substr(10)};
    return std::make_unique<EmulatorProcess>(options);
}

// The devices of one case: the pair the window listed, and the pair that
// replaced it.
struct Devices {
    std::unique_ptr<EmulatorProcess> selected, other, third, fourth;
    std::vector<std::pair<const EmulatorProcess*, std::string>> states;  // every device's state file as it was

    void Remember()
    {
        states.clear();
        for (const EmulatorProcess* d : {selected.get(), other.get(), third.get(), fourth.get()})
            if (d)
                states.emplace_back(d, DeviceHolding(*d));
    }
};

enum class Change { kSelectedStopped, kOtherPair };

// Applies the change, as a user unplugging devices does, and remembers every
// state file from then on.
void ApplyChange(Devices& devices, Change change)
{
    devices.selected->stop();
    if (change == Change::kOtherPair) {
        devices.other->stop();
        devices.third = Device("0C00000000C3");
        devices.fourth = Device("0D00000000D4");
        zerv_test::UseHidEmulators({devices.third.get(), devices.fourth.get()});
    }
    devices.Remember();
}

struct Command {
    const char* name;
    int id;
    bool button;
    bool asksAdminPassword;  // before the device is looked for
    bool insideSettings;     // the change comes while the settings dialog is open
};

using WrongDeviceTest = ManagerTest;

TEST_F(WrongDeviceTest, EveryCommandRefusesADeviceThatIsNotTheSelectedOne)
{
    const Command commands[] = {
        {"backup", ID_BACKUP_MI, false, false, false},
        {"restore", ID_RESTORE_MI, false, false, false},
        {"event log", ID_READ_LOGS_MI, false, true, false},
        {"device settings", ID_SETTINGS_BUTTON, true, false, false},
        {"factory reset", ID_SETTINGS_BUTTON, true, false, true},
    };
    for (const Command& command : commands) {
        for (Change change : {Change::kSelectedStopped, Change::kOtherPair}) {
            SCOPED_TRACE(std::string(command.name) +
                         (change == Change::kSelectedStopped ? ", selected device stopped" : ", another pair"));
            Devices devices;
            devices.other = Device("0B00000000B2");
            devices.selected = Device("0A00000000A1");
            zerv_test::UseHidEmulators({devices.other.get(), devices.selected.get()});
            CMainWindow* window = OpenMainWindow();
            ASSERT_EQ(DeviceSerials(window).size(), 2u);
            SelectDevice(window, "0A00000000A1");

            if (command.insideSettings) {
                hook().Expect(Dialog("Device Settings")
                                  .Do([&devices, change](wxDialog&) { ApplyChange(devices, change); })
                                  .Press(CZERVSettings::ID_FACTORY_RESET_BUTTON)
                                  .Press(wxID_CANCEL));
                hook().Expect(MessageBox("Perform factory reset",
                                         std::string(kResetQuestion) + "\nDevice: 0A00000000A1 (label \"A1\")",
                                         wxID_YES));
            } else {
                ApplyChange(devices, change);
                if (command.asksAdminPassword)
                    hook().Expect(Dialog("Enter Password").Type(wxID_ANY, kSoPin).Press(wxID_OK));
            }
            hook().Expect(MessageBox("Error", kGone));
            if (command.button)
                Click(window, command.id);
            else
                ChooseMenu(window, command.id);
            EXPECT_TRUE(hook().AllAnswered());

            for (const auto& [device, state] : devices.states)
                EXPECT_EQ(DeviceHolding(*device), state) << device->options().serial << " was touched";
            std::vector<std::string> now = change == Change::kSelectedStopped
                                               ? std::vector<std::string>{"0B00000000B2"}
                                               : std::vector<std::string>{"0C00000000C3", "0D00000000D4"};
            EXPECT_EQ(DeviceSerials(window), now) << "the list was read again";
            CloseMainWindows();
        }
    }
}

}  // namespace
