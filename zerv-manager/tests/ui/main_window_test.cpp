// The main window against emulated USB HID devices, SoftHSM2 and no device.

#include "test_world.h"
#include "change_password_dlg.h"
#include "crypto_utils.h"
#include "device_test_support.h"
#include "emulator_process.h"
#include "initialize_dlg.h"
#include "manager_harness.h"

#include <nlohmann/json.hpp>
#include <wx/menu.h>

#include <fstream>
#include <memory>

using namespace zerv_ui_test;
using zerv_test::EmulatorOptions;
using zerv_test::EmulatorProcess;

namespace {

using zerv_test::kSoPin;
using zerv_test::kUserPin;
const char* const kInitializeQuestion =
    "This device has not been initialized yet.\nInitialization is the process of configuring the PKCS11 "
    "functionality of the device and allows you to select the Admin and User passwords.\nDo you want to "
    "initialize it now?";

// Builds one emulated device from its options. An empty label leaves extraArgs unset, so the
// device starts uninitialized. A non-empty label adds "--initialize" with the admin PIN, the user
// PIN and the label joined by colons: "alpha" gives kSoPin:kUserPin:alpha. Firmware defaults to
// "2.0", which the firmware tests below treat as current.
std::unique_ptr<EmulatorProcess> Device(const std::string& serial, const std::string& framing, const std::string& label,
                                        const std::string& firmware = "2.0")
{
    EmulatorOptions options;
    options.serial = serial;
    options.framing = framing;
    options.firmware = firmware;
    if (!label.empty())
        options.extraArgs = {"--initialize", std::string(kSoPin) + ":" + kUserPin + ":" + label};
    return std::make_unique<EmulatorProcess>(options);
}

// Path of the provider module under test; both pkcs11-tool and the token-listing helper are
// pointed at it.
std::string Module() { return zerv_test::ProviderPath(); }

using zerv_test::Contains;

// Serial numbers in the order pkcs11-tool reports them, so the window's list can be compared with
// a separate reader of the same module. at() throws when a token has no "serial num", so such a
// token fails the test instead of being skipped.
std::vector<std::string> ToolSerials()
{
    std::vector<std::string> serials;
    for (const auto& token : Pkcs11ToolTokens(Module()))
        serials.push_back(token.at("serial num"));
    return serials;
}

using MainWindowTest = ManagerTest;

// Two devices with different framings are listed in serial order, the first is selected, and only
// its token table is rendered.
TEST_F(MainWindowTest, ListsHidDevicesAndFollowsAddedAndStoppedOnes)
{
    auto plain = Device("0A0000000001", "plain", "alpha");
    auto channel = Device("0B0000000002", "channel", "beta");
    zerv_test::UseHidEmulators({plain.get(), channel.get()});
    CMainWindow* window = OpenMainWindow();

    EXPECT_EQ(DeviceSerials(window), (std::vector<std::string>{"0A0000000001", "0B0000000002"}));
    EXPECT_EQ(DeviceSerials(window), ToolSerials());
    EXPECT_EQ(SelectedSerial(window), "0A0000000001");
    auto tokens = Pkcs11ToolTokens(Module());
    ASSERT_EQ(tokens.size(), 2u);
    ExpectPageShowsToken(window, tokens[0]);
    EXPECT_TRUE(Contains(PageText(window), "Library Version:"));
    // "beta" is the second device's label, so its absence shows that the unselected token is not
    // on the page.
    EXPECT_FALSE(Contains(PageText(window), "beta")) << "only the first device's table is shown";

    // A refresh keeps the selection on the device that was selected.
    SelectDevice(window, "0B0000000002");
    // The third device appears only at the refresh, so the refresh must extend the list and keep
    // 0B0000000002 selected.
    auto added = Device("0C0000000003", "plain", "gamma");
    zerv_test::UseHidEmulators({plain.get(), channel.get(), added.get()});
    Click(window, ID_REFRESH_BUTTON);
    EXPECT_EQ(DeviceSerials(window), (std::vector<std::string>{"0A0000000001", "0B0000000002", "0C0000000003"}));
    EXPECT_EQ(SelectedSerial(window), "0B0000000002");
    EXPECT_EQ(PageFields(window)["Serial Number:"], "0B0000000002");
    EXPECT_FALSE(Contains(PageText(window), "no longer connected")) << PageText(window);

    // Only when it is gone does the selection move, and the page says so.
    SelectDevice(window, "0A0000000001");
    // Stopping the selected device's emulator drops it from the next refresh. The selection then
    // falls to the first remaining device, 0B0000000002, and the page names the lost serial.
    plain->stop();
    Click(window, ID_REFRESH_BUTTON);
    EXPECT_EQ(DeviceSerials(window), (std::vector<std::string>{"0B0000000002", "0C0000000003"}));
    EXPECT_EQ(DeviceSerials(window), ToolSerials());
    EXPECT_EQ(SelectedSerial(window), "0B0000000002");
    EXPECT_TRUE(Contains(PageText(window), "The device 0A0000000001 is no longer connected.")) << PageText(window);
    // With 0A0000000001 gone, pkcs11-tool's first token is 0B0000000002, the new selection, so the
    // page must match it.
    ExpectPageShowsToken(window, Pkcs11ToolTokens(Module()).at(0));
}

TEST_F(MainWindowTest, ThePageFollowsTheSelectedDevice)
{
    // One initialized and one uninitialized device, both on channel framing. The loop below
    // selects them back and forth, so the page is checked after every change of selection and not
    // just the first.
    auto ready = Device("0A0000000031", "channel", "ready");
    auto fresh = Device("0B0000000032", "channel", "");
    zerv_test::UseHidEmulators({ready.get(), fresh.get()});
    CMainWindow* window = OpenMainWindow();
    ASSERT_EQ(DeviceSerials(window), (std::vector<std::string>{"0A0000000031", "0B0000000032"}));
    // pkcs11-tool names the initialized token by its serial number and
    // reports the other one as uninitialized.
    std::map<std::string, std::map<std::string, std::string>> tokens;
    // Only tokens reporting a serial are kept, keyed by it; the fresh device may have no entry.
    for (const auto& token : Pkcs11ToolTokens(Module()))
        if (token.count("serial num"))
            tokens[token.at("serial num")] = token;
    ASSERT_EQ(tokens.count("0A0000000031"), 1u);
    // The uninitialized token is looked for in the raw -T listing, since it may not be in the map.
    EXPECT_TRUE(Contains(RunShell("pkcs11-tool --module '" + Module() + "' -T").output, "uninitialized"));

    for (const char* serial : {"0B0000000032", "0A0000000031", "0B0000000032"}) {
        SCOPED_TRACE(serial);
        SelectDevice(window, serial);
        std::map<std::string, std::string> page = PageFields(window);
        EXPECT_EQ(page["Serial Number:"], serial);
        // A device counts as initialized only when it has an entry whose flags contain "token
        // initialized". The fresh device fails the first test, so its page must say "No".
        bool initialized = tokens.count(serial) && Contains(tokens.at(serial).at("token flags"), "token initialized");
        EXPECT_EQ(page["Initialized:"], initialized ? "Yes" : "No");
        if (initialized)
            ExpectPageShowsToken(window, tokens.at(serial));
        EXPECT_FALSE(page["Library Version:"].empty());
        // Every device here uses the default firmware 2.0, so no upgrade notice may appear.
        EXPECT_FALSE(Contains(PageText(window), "firmware upgrade")) << "firmware 2.0 is current";
    }
}

// Every menu and every item has a mnemonic, and no two items of one menu
// share theirs, so the keyboard reaches each of them.
TEST_F(MainWindowTest, MenusAndTheirItemsHaveTheirOwnMnemonics)
{
    CMainWindow* window = OpenMainWindow();
    wxMenuBar* bar = window->GetMenuBar();
    // Returns the lowercased character after the first '&', or an empty string when there is no
    // '&' or it ends the label. "&File" gives "f"; "Save&" gives "".
    auto mnemonic = [](const wxString& label) {
        int at = label.Find('&');
        return at == wxNOT_FOUND || static_cast<size_t>(at) + 1 >= label.length()
                   ? wxString()
                   : wxString(label[static_cast<size_t>(at) + 1]).Lower();
    };
    for (size_t m = 0; m < bar->GetMenuCount(); ++m) {
        std::string menuLabel(bar->GetMenuLabel(m).utf8_str());
        SCOPED_TRACE(menuLabel);
        EXPECT_FALSE(mnemonic(bar->GetMenuLabel(m)).empty());
        // Keys are collected per menu, so two different menus may still reuse a letter.
        std::map<std::string, std::string> taken;
        for (wxMenuItem* item : bar->GetMenu(m)->GetMenuItems()) {
            if (item->IsSeparator())
                continue;
            std::string label(item->GetItemLabel().utf8_str());
            std::string key(mnemonic(item->GetItemLabel()).utf8_str());
            EXPECT_FALSE(key.empty()) << label;
            // emplace fails on a repeated key, and the message names the item that took that key
            // first.
            EXPECT_TRUE(taken.emplace(key, label).second) << label << " shares its mnemonic with " << taken[key];
        }
    }
}

TEST_F(MainWindowTest, NoDeviceSaysSo)
{
    // An empty list means the provider sees no HID device at all.
    zerv_test::UseHidEmulators({});
    CMainWindow* window = OpenMainWindow();
    EXPECT_TRUE(DeviceSerials(window).empty());
    // What a Linux user can act on: connect a device, or install the rule
    // the provider's install puts in lib/udev/rules.d.
    const std::string page = PageText(window);
    for (const char* part : {"No device slots found", "No device is connected", "70-zerv.rules", "lib/udev/rules.d",
                             "udevadm control --reload-rules"})
        EXPECT_TRUE(Contains(page, part)) << part << " in " << page;
    EXPECT_FALSE(Contains(page, "Windows")) << page;
    // The picture of the page is saved for inspection; only the success of the save is checked.
    EXPECT_TRUE(SaveWindowPicture(window, OutputFolder() + "/no-device-page.png"));

    // With nothing connected, both calls refuse after an error box. The initialization check
    // returns false, and the password request returns an empty string without prompting.
    hook().Expect(MessageBox("Error", "No devices detected"));
    EXPECT_FALSE(window->CheckDeviceInitialized());
    hook().Expect(MessageBox("Error", "No device selected."));
    EXPECT_EQ(window->GetUserPassword(window), "");
}

TEST_F(MainWindowTest, AnotherMakersLibraryListsItsTokenAndRefusesVendorCommands)
{
    // A label of two words and serial numbers that fill all 16 bytes are
    // shown whole, in the list and on the rendered page.
    PrepareSoftHsmToken("Finance HSM");
    // SoftHSM's library has a token whose two-word label and 16-byte serials test that the list
    // and page show values whole.
    const std::string softhsm = kSoftHsmLibrary;
    // The settings point the program at SoftHSM instead of the test provider. WriteSettings is
    // called again without an argument before the windows close at the end.
    WriteSettings("{\"pkcs11_lib\": \"" + softhsm + "\"}");
    CMainWindow* window = OpenMainWindow();

    auto tokens = Pkcs11ToolTokens(softhsm);
    std::vector<std::string> serials;
    // A token without a serial is recorded as an empty string, so positions still line up with the
    // window's list.
    for (const auto& t : tokens)
        serials.push_back(t.count("serial num") ? t.at("serial num") : "");
    EXPECT_EQ(DeviceSerials(window), serials);
    // PKCS#11 gives the serial field 16 bytes, so a full-width serial shows that nothing was cut
    // when the equalities below hold.
    ASSERT_EQ(tokens.at(0).at("serial num").size(), 16u);
    EXPECT_EQ(SelectedSerial(window), tokens.at(0).at("serial num"));
    EXPECT_EQ(PageFields(window)["Serial Number:"], tokens.at(0).at("serial num"));
    EXPECT_EQ(PageFields(window)["Label:"], "Finance HSM") << PageText(window);
    EXPECT_EQ(tokens.at(0).at("token label"), "Finance HSM");
    // The vendor function count stays at zero with this library. The backup and restore commands
    // below must then refuse with an error.
    EXPECT_EQ(vendorFunctions.count, 0);
    // The selected token is found by its whole serial number: the password
    // step logs in on it.
    hook().Expect(Dialog("User password required").Type(wxID_ANY, "1234").Press(wxID_OK));
    EXPECT_EQ(window->GetUserPassword(window), "1234");

    // Each command gets its own queued error box, so both menu items must refuse separately.
    for (int command : {ID_BACKUP_MI, ID_RESTORE_MI}) {
        hook().Expect(MessageBox("Error", "Function not available - not an Ostrane device."));
        ChooseMenu(window, command);
    }
    WriteSettings();
    CloseMainWindows();
}

TEST_F(MainWindowTest, InitializesTheSelectedDeviceAndKeepsItSelected)
{
    auto first = Device("0A0000000011", "plain", "ready");
    auto fresh = Device("0B0000000012", "channel", "");
    zerv_test::UseHidEmulators({first.get(), fresh.get()});
    CMainWindow* window = OpenMainWindow();
    ASSERT_EQ(DeviceSerials(window).size(), 2u);
    // The uninitialized device is selected, so the check below must offer to initialize it.
    SelectDevice(window, "0B0000000012");

    // Answering Yes leads to the initialize dialog, which is filled with a label and both
    // passwords; the success box follows.
    hook().Expect(MessageBox("Initialize the device", kInitializeQuestion, wxID_YES));
    hook().Expect(Dialog("Initialize the device")
                      .Type(CInitializeDlg::ID_LABEL, "fresh")
                      .Type(CInitializeDlg::ID_SO_PASSWORD, "so-secret")
                      .Type(CInitializeDlg::ID_USER_PASSWORD, "user-secret")
                      .Press(wxID_OK));
    hook().Expect(MessageBox("Success", "Device Initialized."));
    EXPECT_TRUE(window->CheckDeviceInitialized());
    EXPECT_EQ(SelectedSerial(window), "0B0000000012");
    {
        // The selection is the provider's slot of that device.
        CProviderScope scope;
        CK_SLOT_ID slot = 0;
        CK_TOKEN_INFO info;
        // The slot carrying that serial is looked up inside this scope and must equal the window's
        // selected slot, not a position in the list.
        ASSERT_TRUE(FindSlotBySerial("0B0000000012", slot, info));
        EXPECT_EQ(window->GetSelectedSlot(), slot);
    }

    bool seen = false;
    for (const auto& token : Pkcs11ToolTokens(Module())) {
        if (token.at("serial num") != "0B0000000012")
            continue;
        seen = true;
        EXPECT_EQ(token.at("token label"), "fresh");
    }
    EXPECT_TRUE(seen);
    // The admin password sets the user password (to the same), then the user password logs in.
    std::string tool = "pkcs11-tool --module '" + Module() + "' --token-label fresh --login ";
    // The admin login with so-secret succeeds only if initialization stored that admin password.
    // The next command then checks that user-secret logs in and lists objects (-O).
    CommandResult so = RunShell(tool + "--login-type so --so-pin so-secret --init-pin --new-pin user-secret");
    EXPECT_EQ(so.status, 0) << so.output;
    CommandResult user = RunShell(tool + "--pin user-secret -O");
    EXPECT_EQ(user.status, 0) << user.output;

    // Declining leaves an uninitialized device alone.
    auto another = Device("0C0000000013", "plain", "");
    zerv_test::UseHidEmulators({first.get(), fresh.get(), another.get()});
    Click(window, ID_REFRESH_BUTTON);
    SelectDevice(window, "0C0000000013");
    hook().Expect(MessageBox("Initialize the device", kInitializeQuestion, wxID_NO));
    EXPECT_FALSE(window->CheckDeviceInitialized());
    EXPECT_FALSE(DeviceState(*another)["initialized"].get<bool>());
}

TEST_F(MainWindowTest, AsksThePasswordOnceAndForgetsOneTheDeviceRefuses)
{
    auto device = Device("0A0000000021", "plain", "pins");
    auto other = Device("0B0000000022", "channel", "other");
    zerv_test::UseHidEmulators({device.get(), other.get()});
    CMainWindow* window = OpenMainWindow();
    ASSERT_EQ(DeviceSerials(window).size(), 2u);

    hook().Expect(Dialog("User password required").Type(wxID_ANY, kUserPin).Press(wxID_OK));
    // The second call has no dialog queued, so its value must come from the cache, and no failed
    // login is counted.
    EXPECT_EQ(window->GetUserPassword(window), kUserPin);
    EXPECT_EQ(window->GetUserPassword(window), kUserPin) << "cached: no second prompt";
    EXPECT_EQ(DeviceState(*device)["userFailures"].get<int>(), 0);

    // The cache is the selected device's: another device asks; cancelling
    // there leaves the first device's password in place.
    SelectDevice(window, "0B0000000022");
    // Cancelling on the other device gives an empty string. Switching back must still return the
    // first device's cached PIN.
    hook().Expect(Dialog("User password required").Press(wxID_CANCEL));
    EXPECT_EQ(window->GetUserPassword(window), "");
    SelectDevice(window, "0A0000000021");
    EXPECT_EQ(window->GetUserPassword(window), kUserPin);

    // The password changes behind the program's back; the next command's
    // login with the cached one is refused and the cache forgets it.
    CommandResult change = RunShell("pkcs11-tool --module '" + Module() + "' --token-label pins --login --pin " +
                                    kUserPin + " --change-pin --new-pin 654321");
    ASSERT_EQ(change.status, 0) << change.output;
    device->control("sessions close");  // the other program's login ends with it
    // The window was not told of the change, so it still returns the old PIN without prompting.
    std::string stale = window->GetUserPassword(window);
    EXPECT_EQ(stale, kUserPin);
    {
        // The stale PIN is tried directly through the provider, as a command would do.
        // CheckPasswordResult then receives the refusal so the window drops the cached PIN.
        ASSERT_EQ(pFunctionList->C_Initialize(nullptr), CKR_OK);
        CFinalizeGuard finalize;
        CCryptoUtils utils;
        CSessionGuard session;
        std::string error;
        CK_RV rv =
            utils.OpenSessionAndLogin(session, error, window->GetSelectedSlot(), stale, CKU_USER, CKF_SERIAL_SESSION);
        EXPECT_EQ(rv, CKR_PIN_INCORRECT);
        EXPECT_EQ(error, "Zerv Login failed.");
        window->CheckPasswordResult(rv);
    }
    // That one refused login is the device's first counted failure.
    EXPECT_EQ(DeviceState(*device)["userFailures"].get<int>(), 1);

    // Asked again; a wrong password is shown as refused, costs exactly one
    // failed login and is not kept.
    hook().Expect(Dialog("User password required").Type(wxID_ANY, "wrong1").Press(wxID_OK));
    hook().Expect(MessageBox("Error", "Zerv Login failed.\nThe device counted this wrong password."));
    // A wrong entry returns an empty string, raises the count from 1 to 2, and the re-read page
    // shows the flag.
    EXPECT_EQ(window->GetUserPassword(window), "");
    EXPECT_EQ(DeviceState(*device)["userFailures"].get<int>(), 2);
    EXPECT_EQ(PageFields(window)["Wrong user PIN entered:"], "Yes") << "the page was read again";

    hook().Expect(Dialog("User password required").Press(wxID_CANCEL));
    EXPECT_EQ(window->GetUserPassword(window), "");

    hook().Expect(Dialog("User password required").Type(wxID_ANY, "654321").Press(wxID_OK));
    EXPECT_EQ(window->GetUserPassword(window), "654321");
    // The correct new PIN is accepted and resets the failure count to zero.
    EXPECT_EQ(DeviceState(*device)["userFailures"].get<int>(), 0);

    // Locked by another program's wrong password: the right one is refused
    // with that reason and the way out, and costs no count.
    ASSERT_EQ(AsAdmin([](CK_SLOT_ID slot) { return vendorFunctions.u32SetMaxLoginFailCnt(slot, CKU_USER, 1); },
                      window->GetSelectedSlot()),
              CKR_OK);
    CommandResult wrong =
        RunShell("pkcs11-tool --module '" + Module() + "' --token-label pins --login --pin 000000 --list-objects");
    EXPECT_NE(wrong.status, 0);
    // Reporting a refused login clears the cache, so the next call prompts again.
    window->CheckPasswordResult(CKR_PIN_INCORRECT);  // as after a command's refused login
    hook().Expect(Dialog("User password required").Type(wxID_ANY, "654321").Press(wxID_OK));
    hook().Expect(MessageBox("Error",
                             "Zerv Login failed: the user password is locked after too many wrong attempts. The "
                             "admin must set a new user password (Device settings, \"Set user (SU) password\")."));
    EXPECT_EQ(window->GetUserPassword(window), "");
    // The right PIN against the lock is refused with the locked reason. The count stays at 1, the
    // failure pkcs11-tool caused.
    EXPECT_EQ(DeviceState(*device)["userFailures"].get<int>(), 1);
}

TEST_F(MainWindowTest, DeviceTextsShowAsTyped)
{
    // The label mixes markup characters, an ampersand and non-ASCII letters. They must show
    // literally in the visible text, while the window's page source holds them as HTML entities.
    auto device = Device("0A0000000031", "plain", "<b>&Ünï€");
    zerv_test::UseHidEmulators({device.get()});
    CMainWindow* window = OpenMainWindow();
    EXPECT_TRUE(Contains(PageText(window), "<b>&Ünï€")) << PageText(window);
    EXPECT_TRUE(Contains(std::string(window->PageText().utf8_str()), "&lt;b&gt;&amp;Ünï€"));
}

TEST_F(MainWindowTest, OldFirmwareIsReportedOncePerRefresh)
{
    // Both devices have firmware below 2.0, yet only one update message box is queued while the
    // window opens. Selecting the second device then shows the notice on its page.
    auto old1 = Device("0A0000000041", "plain", "old", "1.15");
    auto old2 = Device("0B0000000042", "plain", "older", "0.9");
    zerv_test::UseHidEmulators({old1.get(), old2.get()});
    hook().Expect(MessageBox("Firmware update available",
                             "A firmware upgrade is available for this device.\nYou can update the firmware by going "
                             "to Help->Check for updates..."));
    CMainWindow* window = OpenMainWindow();
    EXPECT_EQ(DeviceSerials(window).size(), 2u);
    // Choosing a device shows the notice for that device on its page.
    SelectDevice(window, "0B0000000042");
    EXPECT_TRUE(Contains(PageText(window), "A firmware upgrade is available for this device.")) << PageText(window);
}

}  // namespace
