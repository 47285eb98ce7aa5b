#pragma once
// Drives the manager's real windows under Xvfb as a user does: the test
// sends the menu, button and choice events, and every modal dialog or message
// box is answered from a queue of expected dialogs. An unexpected dialog
// fails the test and is cancelled, so nothing ever waits for a user.
//
//   ManagerTest fixture (or the free helpers), for example:
//     hook().Expect(MessageBox("Error", "Function not available - not an Ostrane device."));
//     ChooseMenu(window, ID_BACKUP_MI);
//     hook().Expect(Dialog("Initialize the device")
//                       .Type(CInitializeDlg::ID_LABEL, "lab").Type(10002, "12345678").Press(wxID_OK));
//
// On a failed test a PNG of every open window goes to the output folder.

#include "main_window.h"
#include "test_world.h"

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zerv_ui_test {

// One step on an open dialog: type texts into its controls, then press a button.
struct DialogStep {
    std::map<int, std::string> texts;       // control id -> UTF-8 text
    std::function<void(wxDialog&)> action;  // anything else to do before the press
    int button = wxID_OK;
};

// A dialog the test expects, matched by caption (and message for message
// boxes), with the user's answer.
struct ExpectedDialog {
    std::string caption;
    std::string message;  // message boxes: the exact text; empty for other dialogs
    bool isMessageBox = false;
    bool isFileChooser = false;
    std::string chosenPath;         // file choosers: the file the user picks; empty: Cancel
    int answer = wxID_OK;           // message boxes: the button pressed
    std::vector<DialogStep> steps;  // other dialogs: what the user does, in order

    ExpectedDialog& Type(int id, const std::string& text);
    ExpectedDialog& Do(std::function<void(wxDialog&)> action);
    // Ends the current step with a press of this button; the next Type starts a new step.
    ExpectedDialog& Press(int button);
};

// The answer of a user who presses Enter: the box's default button.
constexpr int kPressEnter = -2;

ExpectedDialog MessageBox(const std::string& caption, const std::string& message, int answer = wxID_OK);
ExpectedDialog Dialog(const std::string& caption);
// A file chooser (wxFileDialog, the native GTK one) titled caption; the user
// picks path (empty: cancels).
ExpectedDialog FileChooser(const std::string& caption, const std::string& path);

class DialogHook : public wxModalDialogHook {
public:
    void Expect(ExpectedDialog dialog);
    // True when every expected dialog came; reports the missing ones.
    bool AllAnswered();
    void Clear() { m_expected.clear(); }

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog*) override {}

private:
    void RunStep(wxDialog* dialog, std::vector<DialogStep> steps, size_t index);
    std::deque<ExpectedDialog> m_expected;
    wxDialog* m_answeringChooser = nullptr;
};

DialogHook& hook();

// The control of this kind with this id in the dialog, or nullptr after a
// test failure (a wrong id or kind never crashes the test program).
template <typename T>
T* FindControl(wxWindow& dialog, int id)
{
    T* control = dynamic_cast<T*>(dialog.FindWindow(id));
    if (control == nullptr)
        ADD_FAILURE() << "No control " << id << " of the expected kind in \"" << dialog.GetLabel().utf8_str().data()
                      << "\"";
    return control;
}

// User steps on the main window.
void Click(wxWindow* window, int id);
void ChooseMenu(wxFrame* frame, int id);
void SelectDevice(CMainWindow* window, const std::string& serial);
std::vector<std::string> DeviceSerials(CMainWindow* window);
std::string SelectedSerial(CMainWindow* window);
// The information page as it is rendered (text, not markup).
std::string PageText(CMainWindow* window);
// The rows of the page's tables as label -> value ("Label:" -> "alpha").
std::map<std::string, std::string> PageFields(CMainWindow* window);

// Lets the window system draw and deliver pending events.
void Settle();

// Closes every main window and opens a new one, as the program's start does:
// it loads the settings and the provider and lists the devices.
CMainWindow* OpenMainWindow();
void CloseMainWindows();

// The settings file the next window reads (a JSON object text, merged into
// the defaults of the test run: the update check off).
void WriteSettings(const std::string& json = "{}");

// Saves a PNG of the window as it is on the screen.
bool SaveWindowPicture(wxWindow* window, const std::string& path);
std::string OutputFolder();

// A command line run through the shell in the test's environment: its output
// (standard error joined) and exit status.
using zerv_test::CommandResult;
using zerv_test::RunShell;

// The fields pkcs11-tool -T reports per token, keyed as it names them.
std::vector<std::map<std::string, std::string>> Pkcs11ToolTokens(const std::string& module);

// The device table of the information page shows these pkcs11-tool fields
// of the token (serial, manufacturer, model, label, versions, PIN lengths).
void ExpectPageShowsToken(CMainWindow* window, const std::map<std::string, std::string>& token);

// Test fixture: every test starts with an empty dialog queue and a HOME of
// its own holding only the settings of the test run, and ends with every
// expected dialog answered.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// The test program: a temporary HOME whose settings turn the update check
// off, a temporary working directory with zervconfig.json (providerConfig,
// merged), the application started once. beforeStart runs first (for devices
// the provider must find when it first starts).
int RunGuiTests(int argc, char** argv, const std::function<std::string()>& beforeStart = nullptr);

// The HOME of the running test (each test has its own, made in SetUp and
// removed in TearDown), outside tests the program's.
std::string HomeDirectory();
// The HOME the application started in: its log file is there.
std::string StartHomeDirectory();
using zerv_test::MakeTempDir;

}  // namespace zerv_ui_test
