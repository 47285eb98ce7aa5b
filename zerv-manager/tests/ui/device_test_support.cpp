/*
 * Helpers that bring the emulated device and the manager window to known states by routes other
 * than the window. These routes are pkcs11-tool run through the shell against the provider, direct
 * calls into pFunctionList and vendorFunctions, the emulator's control channel and its JSON state
 * file, and hand-made control edits on dialogs. ResetDevice chains these: emulator commands, then
 * vendor setters under an SO login via AsAdmin, then pkcs11-tool token and PIN initialization.
 * ReadTokenConfig and AsAdmin each pair C_Initialize with a CFinalizeGuard, so the library is
 * finalized when they return. Failures are reported with gtest expectations, so most helpers carry
 * on after one.
 */
#include "device_test_support.h"

#include "manager_harness.h"
#include "pkcs11_guards.h"

#include <nlohmann/json.hpp>
#include <wx/checkbox.h>
#include <wx/spinctrl.h>

#include <wx/stopwatch.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace zerv_ui_test {

const char* const kSoftHsmLibrary = "/usr/lib/softhsm/libsofthsm2.so";

void PrepareSoftHsmToken(const std::string& label)
{
    std::string dir = HomeDirectory() + "/softhsm";
    // An existing folder means the token was already made, so nothing runs, including the setenv
    // below.
    if (std::filesystem::exists(dir))
        return;
    std::filesystem::create_directories(dir + "/tokens");
    // The config names the tokens folder created just above and must exist before softhsm2-util
    // runs, which finds it through SOFTHSM2_CONF.
    std::ofstream(dir + "/softhsm2.conf") << "directories.tokendir = " << dir << "/tokens\n"
                                          << "objectstore.backend = file\n";
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    CommandResult init =
        RunShell("softhsm2-util --init-token --free --label '" + label + "' --so-pin 12345678 --pin 1234");
    // ASSERT_EQ in a void function returns from it on failure, with the tool's output in the
    // message.
    ASSERT_EQ(init.status, 0) << init.output;
}

std::string Pkcs11Tool(const std::string& arguments, int* status)
{
    CommandResult r = RunShell("pkcs11-tool --module '" + zerv_test::ProviderPath() + "' " + arguments);
    // With a status pointer the caller judges the exit code itself; without one a nonzero exit
    // fails the test, showing the arguments and output. The output is returned either way.
    if (status)
        *status = r.status;
    else
        EXPECT_EQ(r.status, 0) << arguments << "\n" << r.output;
    return r.output;
}

std::vector<std::string> ObjectBlocks(const std::string& kind, const std::string& labelPattern)
{
    std::istringstream listing(Pkcs11Tool(std::string("--login --pin ") + kUserPin + " -O"));
    std::string line, block;
    std::vector<std::string> found;
    // Keeps the collected block only if it starts with kind (rfind at 0 is a prefix test) and has
    // a label line matching the pattern to its end. For example, pattern "key.*" keeps a block
    // with "label:    key1". The block is then emptied for the next object.
    auto finish = [&] {
        if (block.rfind(kind, 0) == 0 && std::regex_search(block, std::regex("label: +" + labelPattern + "\n")))
            found.push_back(block);
        block.clear();
    };
    while (std::getline(listing, line)) {
        // A line not starting with a space opens a new object, so the block gathered so far is
        // judged first. The first call sees an empty block, which never starts with a non-empty
        // kind.
        if (!line.empty() && line[0] != ' ')
            finish();
        block += line + "\n";
    }
    // The last object has no following header line to trigger finish.
    finish();
    return found;
}

void UseAnotherMakersProvider(const std::string& updateServer, const std::string& updateServerCA)
{
    PrepareSoftHsmToken("otherMaker");
    WriteSettings(nlohmann::json{
        {"pkcs11_lib", kSoftHsmLibrary}, {"updateServer", updateServer}, {"updateServerCA", updateServerCA}}
                      .dump());
}

void WaitForVersionCheck(CMainWindow* window, long timeoutMs)
{
    wxStopWatch watch;
    // Polls every 10 ms without handling window events.
    while (window->VersionCheckRunning() && watch.Time() < timeoutMs)
        wxMilliSleep(10);
    EXPECT_FALSE(window->VersionCheckRunning()) << "the version check did not end";
    // Its answer, queued to the window, is handled.
    Settle();
}

void WaitForJob(CMainWindow* window, long timeoutMs)
{
    wxStopWatch watch;
    // Settle runs on each round, so what the job queues to the window is handled while waiting.
    while (window->JobRunning() && watch.Time() < timeoutMs) {
        Settle();
        wxMilliSleep(10);
    }
    // Integer division: the default 300000 ms prints as 300 s.
    EXPECT_FALSE(window->JobRunning()) << "waited " << timeoutMs / 1000 << " s for the window's background job to end";
}

void ResetDevice(zerv_test::EmulatorProcess& device, const std::string& label)
{
    EXPECT_EQ(device.control("fault none"), "ok fault none");
    EXPECT_EQ(device.control("button pressed"), "ok button pressed");
    // The reply is not checked.
    device.control("sessions close");  // what an earlier client left behind
    // Each setter runs only if the previous one returned CKR_OK; the first failure code is
    // returned.
    auto defaults = [](CK_SLOT_ID slot) {
        CK_RV rv = vendorFunctions.u32SetBitOptions(slot, 0);
        if (rv == CKR_OK)
            rv = vendorFunctions.u32SetSessionTimeout(slot, 0);
        if (rv == CKR_OK)
            rv = vendorFunctions.u32SetMaxLoginFailCnt(slot, CKU_USER, 5);
        if (rv == CKR_OK)
            rv = vendorFunctions.u32SetMaxLoginFailCnt(slot, CKU_SO, 10);
        if (rv == CKR_OK)
            rv = vendorFunctions.u32SetPasswordLengths(slot, 4, 32);
        return rv;
    };
    // The lengths first, so the passwords fit them; a factory-reset token has
    // its defaults already but no admin password until it is initialized.
    CK_RV rv = AsAdmin(defaults);
    Pkcs11Tool(std::string("--init-token --so-pin ") + kSoPin + " --label " + label);
    // If the first attempt failed, such as on a factory-reset token with no admin password, it is
    // retried now that init-token has set the SO PIN.
    if (rv != CKR_OK)
        rv = AsAdmin(defaults);
    EXPECT_EQ(rv, CKR_OK);
    // Sets the user PIN under an SO login, completing the reset with both PINs.
    Pkcs11Tool(std::string("--init-pin --login --login-type so --so-pin ") + kSoPin + " --pin " + kUserPin);
}

nlohmann::json DeviceState(const zerv_test::EmulatorProcess& device)
{
    std::ifstream in(device.stateFile(), std::ios::binary);
    // nlohmann::json::parse throws on an empty or malformed file.
    return nlohmann::json::parse(in);
}

std::string DeviceHolding(const zerv_test::EmulatorProcess& device)
{
    nlohmann::json state = DeviceState(device);
    state.erase("clockOffset");
    // An indent of 1 gives multi-line text, so a mismatch shows which entry differs.
    return state.dump(1);
}

TokenConfigRecord ReadTokenConfig(CK_SLOT_ID slot)
{
    // These values are returned unchanged for any field the getter leaves untouched.
    TokenConfigRecord config{1, 8, 0, 0, 0, 0, 0};
    pFunctionList->C_Initialize(nullptr);
    CFinalizeGuard finalize;
    EXPECT_EQ(vendorFunctions.u32GetTokenConfig(slot, &config), CKR_OK);
    return config;
}

CK_RV AsAdmin(const std::function<CK_RV(CK_SLOT_ID)>& call, CK_SLOT_ID slot)
{
    pFunctionList->C_Initialize(nullptr);
    CFinalizeGuard finalize;
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = pFunctionList->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    // The PIN is copied because C_Login takes a non-const pointer.
    std::string pin = kSoPin;
    if (rv == CKR_OK)
        rv = pFunctionList->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
    // call runs only after both open and login succeed; otherwise the first failing code is
    // returned.
    return rv == CKR_OK ? call(slot) : rv;
}

void Tick(wxDialog& dialog, int id, bool on)
{
    auto* box = FindControl<wxCheckBox>(dialog, id);
    // A missing control is silently skipped.
    if (box == nullptr)
        return;
    box->SetValue(on);
    // SetValue alone sends no event, so a click event is built with the new state and handled by
    // the box's handler, as a real click would be.
    wxCommandEvent click(wxEVT_CHECKBOX, id);
    click.SetEventObject(box);
    click.SetInt(on ? 1 : 0);
    box->GetEventHandler()->ProcessEvent(click);
}

void SetSpin(wxDialog& dialog, int id, int value)
{
    auto* spin = FindControl<wxSpinCtrl>(dialog, id);
    if (spin == nullptr)
        return;
    // No event is sent here, unlike in Tick, so handlers bound to spin changes do not run.
    spin->SetValue(value);
}

int RunGuiTestsWithDaemon(int argc, char** argv, std::unique_ptr<zerv_test::EmulatorProcess>& daemon,
                          const std::string& serial, const std::string& label, const std::function<void()>& beforeStart)
{
    // The lambda starts the daemon before the application and returns the settings text, with the
    // transport configuration inserted as raw JSON.
    return RunGuiTests(argc, argv, [&] {
        daemon = std::make_unique<zerv_test::EmulatorProcess>(
            zerv_test::InitializedTlsDevice(serial, kSoPin, kUserPin, label));
        if (beforeStart)
            beforeStart();
        return "{\"transport\": " + zerv_test::TlsTransportConfig(*daemon) + "}";
    });
}

}  // namespace zerv_ui_test
