// The main window with the one device behind a network daemon (TLS). The
// provider reads its configuration once per process, so this is a program of
// its own, started with the daemon already listening.

#include "device_test_support.h"
#include "emulator_process.h"
#include "manager_harness.h"

#include <memory>

using namespace zerv_ui_test;

namespace {

std::unique_ptr<zerv_test::EmulatorProcess> g_daemon;

using TlsWindowTest = ManagerTest;

TEST_F(TlsWindowTest, ShowsTheNetworkedDevice)
{
    CMainWindow* window = OpenMainWindow();
    EXPECT_EQ(DeviceSerials(window), (std::vector<std::string>{"0D0E0F101112"}));
    auto tokens = Pkcs11ToolTokens(zerv_test::ProviderPath());
    ASSERT_EQ(tokens.size(), 1u);
    ExpectPageShowsToken(window, tokens[0]);

    hook().Expect(Dialog("User password required").Type(wxID_ANY, zerv_test::kUserPin).Press(wxID_OK));
    EXPECT_EQ(window->GetUserPassword(window), zerv_test::kUserPin);
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTestsWithDaemon(argc, argv, g_daemon, "0D0E0F101112", "daemon"); }
