#pragma once
// What the device command tests share: the device brought to a known state
// by other roads than the window (pkcs11-tool and the provider's own
// functions), its settings read back, and a user's clicks on check boxes.

#include "emulator_process.h"
#include "provider_loader.h"
#include "test_world.h"

#include <nlohmann/json_fwd.hpp>
#include <wx/dialog.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CMainWindow;

namespace zerv_ui_test {

// The emulated devices' passwords (test_world.h).
using zerv_test::kSoPin;
using zerv_test::kUserPin;

// pkcs11-tool on the provider, with the given arguments; its output.
std::string Pkcs11Tool(const std::string& arguments, int* status = nullptr);

// The token re-initialized (label, both PINs, no objects) with the settings
// of a new device: no option bits, no timeout, limits 5 (user) and 10 (admin),
// password lengths 4..32; the button pressed, no fault.
void ResetDevice(zerv_test::EmulatorProcess& device, const std::string& label);

// The device's state file as the emulator last wrote it (its failure
// counters, "initialized", its settings, ...).
nlohmann::json DeviceState(const zerv_test::EmulatorProcess& device);
// What the device holds, as its state file says: everything but the clock
// offset, which the provider sets whenever it opens a device.
std::string DeviceHolding(const zerv_test::EmulatorProcess& device);

// The device's settings as u32GetTokenConfig reports them.
TokenConfigRecord ReadTokenConfig(CK_SLOT_ID slot = 0);
// Runs a vendor setter after an SO login; its result.
CK_RV AsAdmin(const std::function<CK_RV(CK_SLOT_ID)>& call, CK_SLOT_ID slot = 0);

// The blocks of pkcs11-tool -O (after a user login) of this kind ("Private
// Key Object", "Certificate Object; type = X.509 cert", ...) whose label
// matches labelPattern (a regular expression), in the listing's order.
std::vector<std::string> ObjectBlocks(const std::string& kind, const std::string& labelPattern);

// Waits while the window's background job runs, at most timeoutMs.
void WaitForJob(CMainWindow* window, long timeoutMs = 300000);
// Waits until the start-up version check has ended, then lets the window
// handle its answer.
void WaitForVersionCheck(CMainWindow* window, long timeoutMs = 60000);

// Another maker's library, SoftHSM2, with one token of this label in a
// folder of the test's HOME (made once per test; SOFTHSM2_CONF points there).
extern const char* const kSoftHsmLibrary;  // "/usr/lib/softhsm/libsofthsm2.so"
void PrepareSoftHsmToken(const std::string& label);
// Another maker's provider for the next window: SoftHSM2 with its token (as
// PrepareSoftHsmToken makes it), named by the settings file, which also names
// this update server (base address and CA bundle).
void UseAnotherMakersProvider(const std::string& updateServer, const std::string& updateServerCA);

// The main of a program whose windows talk to one initialized device behind
// its network daemon (zerv_test::InitializedTlsDevice with the test PINs),
// started before the application and kept in daemon; beforeStart, when
// given, then prepares what else the program needs.
int RunGuiTestsWithDaemon(int argc, char** argv, std::unique_ptr<zerv_test::EmulatorProcess>& daemon,
                          const std::string& serial, const std::string& label,
                          const std::function<void()>& beforeStart = nullptr);

// Ticks or unticks a check box as a click does: the value, then its event.
void Tick(wxDialog& dialog, int id, bool on);
void SetSpin(wxDialog& dialog, int id, int value);

}  // namespace zerv_ui_test
