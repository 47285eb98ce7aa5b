/*
 * A test harness that drives the manager's real windows under X11 and answers every modal dialog
 * from the queue of expected dialogs that `hook()` holds. Tests queue `ExpectedDialog`s and then
 * send menu, button or choice events; `DialogHook::Enter` pops one expectation per dialog. A
 * message box gets its answer at once. A file chooser gets its path from a self-deleting
 * `PendingChoice`. Other dialogs are shown for real and stepped by `RunStep` through `CallAfter`.
 * `RunGuiTests` starts the application once for all tests, and each `ManagerTest` gets its own
 * HOME. `Settle` is called after each user action so that queued events and drawing happen before
 * the test looks.
 */
#include "manager_harness.h"

#include "emulator_process.h"
#include "manager_app.h"
#include "test_world.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/html/htmlwin.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

namespace zerv_ui_test {

namespace {

std::string g_home;         // the current test's HOME, or the program's outside tests
std::string g_programHome;  // the HOME the application started in
// Owns the current test's HOME directory from `SetUp` to `TearDown`; it is null outside tests.
std::unique_ptr<zerv_test::TempDir> g_testHome;

std::string Utf8(const wxString& s) { return std::string(s.utf8_str()); }

// A wx assertion is a test failure, never a dialog.
void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    ADD_FAILURE() << "wx assertion " << Utf8(cond) << " in " << Utf8(func) << " (" << Utf8(file) << ":" << line
                  << "): " << Utf8(msg);
}

// Runs after each test. When the test failed, it saves a picture of each shown top-level window,
// numbering them: the first gets no suffix, the second "-1", and so on.
class PictureOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        if (!info.result()->Failed())
            return;
        int n = 0;
        for (wxWindow* window : wxTopLevelWindows) {
            if (!window->IsShown())
                continue;
            std::string path = OutputFolder() + "/" + info.test_suite_name() + "." + info.name() +
                               (n ? "-" + std::to_string(n) : "") + ".png";
            // Slashes in the suite or test name (as in parameterized names) become underscores, so
            // the file lands directly in the output folder; the folder part itself is left
            // untouched.
            std::replace(path.begin() + OutputFolder().size() + 1, path.end(), '/', '_');
            if (SaveWindowPicture(window, path))
                std::printf("Window picture: %s\n", path.c_str());
            ++n;
        }
    }
};

// A chooser changes to the file's folder and selects the file only after it
// has read the folder, in the background: the choice is accepted once the
// chooser tells (its selection or its folder changed) that the path is
// selected. Under load GTK can drop a selection asked for while an earlier
// folder was still being read, though the file's folder is then shown: the
// path is given again every few seconds while that folder is shown and the
// file is not selected. It is never given again from the chooser's own
// signals, nor while another folder is shown, since each time it sends the
// chooser to read the folder anew. A chooser that has not shown the test's
// path within a minute, however loaded the machine, is broken: the test
// fails and the chooser is cancelled, so the command never gets another file.
constexpr guint kChooserWaitSeconds = 60;
constexpr guint kChooserRetrySeconds = 2;

// Answers one file chooser with one path and deletes itself from `Respond`. It must be created on
// the heap once the chooser is shown, and the chooser must outlive it.
class PendingChoice {
public:
    PendingChoice(wxFileDialog* chooser, std::string path)
        : m_chooser(chooser),
          m_widget(GTK_WIDGET(chooser->GetHandle())),
          m_path(std::move(path)),
          m_folder(std::filesystem::path(m_path).parent_path().string())
    {
        // The path is given before the signal handlers are connected; the direct `OnChange` call
        // at the end catches a selection that this first call makes at once.
        m_chooser->SetPath(wxString::FromUTF8(m_path));
        for (const char* signal : {"selection-changed", "current-folder-changed"})
            m_handlers.push_back(g_signal_connect_swapped(m_widget, signal, G_CALLBACK(OnChange), this));
        m_timeout = g_timeout_add_seconds(kChooserWaitSeconds, OnTimeout, this);
        m_retry = g_timeout_add_seconds(kChooserRetrySeconds, OnRetry, this);
        OnChange(this);  // a path in a folder already shown is selected at once
    }

private:
    // Takes ownership of a GLib string, frees it and returns a copy, using "(none)" for null. So a
    // chooser with no file or folder never compares equal to a real path.
    static std::string Text(gchar* value)
    {
        std::string copy = value ? value : "(none)";
        g_free(value);
        return copy;
    }
    bool Selected() const { return m_path == Text(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(m_widget))); }
    bool InFolder() const { return m_folder == Text(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(m_widget))); }
    // What the chooser shows: its folder, its selection, its filter.
    std::string Shown() const
    {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(m_widget);
        GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
        const gchar* filterName = filter ? gtk_file_filter_get_name(filter) : nullptr;
        return "folder " + Text(gtk_file_chooser_get_current_folder(chooser)) + ", selected " +
               Text(gtk_file_chooser_get_filename(chooser)) + ", filter " + (filterName ? filterName : "(none)") +
               ", path given " + std::to_string(m_given) + " times";
    }
    // Stops listening and answers once, outside the chooser's own signal.
    void Finish()
    {
        // Disconnecting and removing both timers first ensures that no callback can reach this
        // object after `Respond` deletes it.
        for (gulong handler : m_handlers)
            g_signal_handler_disconnect(m_widget, handler);
        m_handlers.clear();
        for (guint* source : {&m_timeout, &m_retry})
            if (*source != 0)
                g_source_remove(std::exchange(*source, 0));
        // The dialog response is sent from an idle callback, not from inside the chooser's signal
        // or the timer that called `Finish`.
        g_idle_add(Respond, this);
    }
    static void OnChange(PendingChoice* self)
    {
        // An empty handler list means `Finish` already ran, so a later call (the constructor's, or
        // one during `SetPath`) cannot answer twice.
        if (!self->m_handlers.empty() && self->Selected()) {
            self->m_accepted = true;
            self->Finish();
        }
    }
    static gboolean OnRetry(gpointer data)
    {
        auto* self = static_cast<PendingChoice*>(data);
        // The path is given again only while the file's folder is shown and the file is not
        // selected. Giving it while another folder is being read would restart that read.
        if (self->InFolder() && !self->Selected()) {
            ++self->m_given;
            self->m_chooser->SetPath(wxString::FromUTF8(self->m_path));  // may select it, and so finish
        }
        // `SetPath` may have selected the file; the signal then ran `Finish`, which zeroed
        // `m_retry` and removed this source, so it must not continue.
        if (self->m_retry == 0)
            return G_SOURCE_REMOVE;  // finished: Finish removed this source
        return G_SOURCE_CONTINUE;
    }
    static gboolean OnTimeout(gpointer data)
    {
        auto* self = static_cast<PendingChoice*>(data);
        // Zeroed before `Finish` so that `Finish` does not remove the source now running;
        // returning `G_SOURCE_REMOVE` ends it instead.
        self->m_timeout = 0;  // this source ends by returning
        // A late selection at the deadline still counts as accepted; only a chooser still not
        // showing the path fails the test and is cancelled.
        self->m_accepted = self->Selected();
        if (!self->m_accepted)
            ADD_FAILURE() << "The file chooser did not show " << self->m_path << " within " << kChooserWaitSeconds
                          << " seconds; it shows " << self->Shown();
        self->Finish();
        return G_SOURCE_REMOVE;
    }
    static gboolean Respond(gpointer data)
    {
        auto* self = static_cast<PendingChoice*>(data);
        // Deleting here is the last use of the object; every timer and handler is already gone.
        gtk_dialog_response(GTK_DIALOG(self->m_widget), self->m_accepted ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        delete self;
        return G_SOURCE_REMOVE;
    }

    wxFileDialog* m_chooser;
    GtkWidget* m_widget;
    std::string m_path;
    std::string m_folder;
    std::vector<gulong> m_handlers;
    guint m_timeout = 0;
    guint m_retry = 0;
    // Starts at 1 because the constructor gives the path once; `OnRetry` counts the rest for the
    // failure message.
    int m_given = 1;
    bool m_accepted = false;
};

}  // namespace

// A step whose button is nonzero is closed, so a new step `{no texts, no action, button 0}`
// starts. For example, `Type(a,"x").Type(b,"y").Press(wxID_OK)` makes one step, and a later `Type`
// opens a second one.
ExpectedDialog& ExpectedDialog::Type(int id, const std::string& text)
{
    if (steps.empty() || steps.back().button != 0)
        steps.push_back(DialogStep{{}, nullptr, 0});
    steps.back().texts[id] = text;
    return *this;
}

// Adds to the open step, or starts one as `Type` does; a second `Do` on the same step replaces the
// first action.
ExpectedDialog& ExpectedDialog::Do(std::function<void(wxDialog&)> action)
{
    if (steps.empty() || steps.back().button != 0)
        steps.push_back(DialogStep{{}, nullptr, 0});
    steps.back().action = std::move(action);
    return *this;
}

// Closes the open step with this button, or makes a step holding only the press.
ExpectedDialog& ExpectedDialog::Press(int button)
{
    if (steps.empty() || steps.back().button != 0)
        steps.push_back(DialogStep{{}, nullptr, 0});
    steps.back().button = button;
    return *this;
}

ExpectedDialog MessageBox(const std::string& caption, const std::string& message, int answer)
{
    ExpectedDialog d;
    d.caption = caption;
    d.message = message;
    d.isMessageBox = true;
    d.answer = answer;
    return d;
}

ExpectedDialog Dialog(const std::string& caption)
{
    ExpectedDialog d;
    d.caption = caption;
    return d;
}

ExpectedDialog FileChooser(const std::string& caption, const std::string& path)
{
    ExpectedDialog d;
    d.caption = caption;
    d.isFileChooser = true;
    d.chosenPath = path;
    return d;
}

// One hook for the whole program, so expectations queued by a test are seen by dialogs opened from
// any code.
DialogHook& hook()
{
    static DialogHook instance;
    return instance;
}

void DialogHook::Expect(ExpectedDialog dialog) { m_expected.push_back(std::move(dialog)); }

// Every expectation still queued is reported as a failure. The queue is then emptied so the next
// test starts clean, and the result is true only when nothing was left.
bool DialogHook::AllAnswered()
{
    for (const ExpectedDialog& d : m_expected)
        ADD_FAILURE() << "Expected dialog \"" << d.caption << "\" " << d.message << " never came";
    bool all = m_expected.empty();
    m_expected.clear();
    return all;
}

// The return value follows `wxModalDialogHook`: `wxID_NONE` lets the dialog show normally, and any
// other id ends `ShowModal` with that id without showing it.
int DialogHook::Enter(wxDialog* dialog)
{
    // GTK's file chooser passes the hook twice (its own ShowModal, then the
    // dialog's): the second time it is the chooser already being answered.
    if (dialog == m_answeringChooser) {
        m_answeringChooser = nullptr;
        return wxID_NONE;
    }
    std::string caption, message;
    auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
    auto* chooser = dynamic_cast<wxFileDialog*>(dialog);
    if (box) {
        caption = Utf8(box->GetCaption());
        message = Utf8(box->GetMessage());
    } else if (chooser) {
        caption = Utf8(chooser->GetMessage());  // a file chooser's title
    } else {
        caption = Utf8(dialog->GetTitle());
    }
    // An unexpected dialog consumes no expectation and is cancelled, so the program never waits
    // for a user.
    if (m_expected.empty()) {
        ADD_FAILURE() << "Unexpected dialog \"" << caption << "\": " << message;
        return wxID_CANCEL;
    }
    ExpectedDialog expected = std::move(m_expected.front());
    m_expected.pop_front();
    EXPECT_EQ(expected.caption, caption) << "dialog text: " << message;
    // A kind mismatch consumes the expectation and cancels the dialog, so a wrong answer is never
    // sent.
    if (expected.isMessageBox != (box != nullptr)) {
        ADD_FAILURE() << "Dialog \"" << caption << "\" is " << (box ? "" : "not ") << "a message box";
        return wxID_CANCEL;
    }
    if (box) {
        EXPECT_EQ(expected.message, message);
        // An explicit answer is returned as the modal result without the box ever being shown.
        if (expected.answer != kPressEnter)
            return expected.answer;
        // What Enter presses: the box's default button.
        long style = box->GetMessageDialogStyle();
        // For example, a box styled `wxOK` gives `wxID_OK`, `wxYES_NO` gives `wxID_YES`, and
        // `wxYES_NO|wxNO_DEFAULT` gives `wxID_NO`.
        if (!(style & wxYES_NO))
            return wxID_OK;
        return (style & wxNO_DEFAULT) ? wxID_NO : wxID_YES;
    }
    // The caption mismatch was already reported above; the dialog is cancelled so that steps meant
    // for another dialog never run on this one.
    if (expected.caption != caption)
        return wxID_CANCEL;
    if (expected.isFileChooser != (chooser != nullptr)) {
        ADD_FAILURE() << "Dialog \"" << caption << "\" is " << (chooser ? "" : "not ") << "a file chooser";
        return wxID_CANCEL;
    }
    if (chooser) {
        if (expected.chosenPath.empty())
            return wxID_CANCEL;
        // GTK's chooser ignores a path set while it is not shown: set it once
        // the chooser is up, then accept it as the user's OK would.
        std::string path = expected.chosenPath;
        // Remembered so that the second `Enter` call for the same chooser lets it show instead of
        // being matched against the next expectation.
        m_answeringChooser = chooser;
        chooser->CallAfter([chooser, path] {
            new PendingChoice(chooser, path);  // gives the path; deletes itself once it has answered
        });
        return wxID_NONE;
    }
    // Shown for real; the user's steps run once its modal loop is going.
    std::vector<DialogStep> steps = std::move(expected.steps);
    // The steps are copied into the call, so the consumed expectation need not outlive `Enter`;
    // the first step runs once the modal loop processes events.
    dialog->CallAfter([this, dialog, steps] { RunStep(dialog, steps, 0); });
    return wxID_NONE;
}

void DialogHook::RunStep(wxDialog* dialog, std::vector<DialogStep> steps, size_t index)
{
    // A dialog that already left its modal loop, by its own code or an earlier step, is left
    // alone.
    if (!dialog->IsModal())
        return;
    // Runs out of steps while still open: an expectation whose last press did not close the dialog
    // is failed and the dialog cancelled.
    if (index >= steps.size()) {
        ADD_FAILURE() << "Dialog \"" << Utf8(dialog->GetTitle()) << "\" stayed open after the test's last step";
        dialog->EndModal(wxID_CANCEL);
        return;
    }
    const DialogStep& step = steps[index];
    for (const auto& [id, text] : step.texts) {
        wxTextCtrl* field = nullptr;
        // With `wxID_ANY`, the text goes to the first `wxTextCtrl` among the dialog's direct
        // children.
        if (id == wxID_ANY) {
            for (wxWindow* child : dialog->GetChildren())
                if ((field = dynamic_cast<wxTextCtrl*>(child)) != nullptr)
                    break;
        } else {
            field = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(id));
        }
        if (field == nullptr) {
            ADD_FAILURE() << "No text field " << id << " in \"" << Utf8(dialog->GetTitle()) << "\"";
            continue;
        }
        // The field is focused before its value is set, as a user's typing would first do.
        field->SetFocus();
        field->SetValue(wxString::FromUTF8(text));
    }
    if (step.action)
        step.action(*dialog);
    // The press is sent as a button event through the button's own handler, so the dialog's
    // validation and handlers run as on a real click.
    if (wxWindow* button = dialog->FindWindow(step.button)) {
        wxCommandEvent press(wxEVT_BUTTON, step.button);
        press.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(press);
    } else {
        ADD_FAILURE() << "No button " << step.button << " in \"" << Utf8(dialog->GetTitle()) << "\"";
        dialog->EndModal(wxID_CANCEL);
        return;
    }
    // A press that closed the dialog ends the run; remaining steps mean the test expected more and
    // is failed.
    if (!dialog->IsModal()) {
        if (index + 1 < steps.size())
            ADD_FAILURE() << "Dialog \"" << Utf8(dialog->GetTitle()) << "\" closed before the test's last step";
        return;
    }
    // The next step waits for the events the press queued, so a dialog that reacts later is seen
    // as it is then.
    dialog->CallAfter([this, dialog, steps, index] { RunStep(dialog, steps, index + 1); });
}

// `ASSERT_NE` returns from this function on a missing control, so no event is sent. Otherwise the
// event is handled synchronously and `Settle` lets its effects appear.
void Click(wxWindow* window, int id)
{
    wxWindow* control = window->FindWindow(id);
    ASSERT_NE(control, nullptr) << "no control " << id;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(control);
    control->GetEventHandler()->ProcessEvent(event);
    Settle();
}

void ChooseMenu(wxFrame* frame, int id)
{
    // Only checks that the menu bar has the item; the event itself goes to the frame's handler, as
    // a menu choice does.
    ASSERT_NE(frame->GetMenuBar()->FindItem(id), nullptr) << "no menu item " << id;
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(frame);
    frame->GetEventHandler()->ProcessEvent(event);
    Settle();
}

namespace {

// The device row's choice, found as any control of the window is.
wxChoice* DeviceChoice(CMainWindow* window) { return FindControl<wxChoice>(*window, ID_DEVICE_CHOICE); }

}  // namespace

void SelectDevice(CMainWindow* window, const std::string& serial)
{
    wxChoice* choice = DeviceChoice(window);
    ASSERT_NE(choice, nullptr);
    // The match is case-sensitive, so the serial must be exactly as listed.
    int index = choice->FindString(wxString::FromUTF8(serial), true);
    ASSERT_NE(index, wxNOT_FOUND) << "no device " << serial;
    // `SetSelection` sends no event, so the choice event a user's pick makes is sent by hand with
    // the same index.
    choice->SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, ID_DEVICE_CHOICE);
    event.SetEventObject(choice);
    event.SetInt(index);
    choice->GetEventHandler()->ProcessEvent(event);
    Settle();
}

std::vector<std::string> DeviceSerials(CMainWindow* window)
{
    std::vector<std::string> serials;
    // Returns an empty list when the choice is missing; `FindControl` has already recorded the
    // failure.
    if (wxChoice* choice = DeviceChoice(window))
        for (const wxString& s : choice->GetStrings())
            serials.push_back(Utf8(s));
    return serials;
}

std::string SelectedSerial(CMainWindow* window)
{
    wxChoice* choice = DeviceChoice(window);
    return choice == nullptr ? std::string() : Utf8(choice->GetStringSelection());
}

std::string PageText(CMainWindow* window)
{
    auto* page = FindControl<wxHtmlWindow>(*window, ID_HTML_WINDOW);
    return page == nullptr ? std::string() : Utf8(page->ToText());
}

// A line ending in ':' is a label and the next line is its value, even if that line is empty. For
// example, "Label:" then "alpha" gives "Label:" -> "alpha". Lines outside such pairs are skipped,
// and a repeated label keeps the last value.
std::map<std::string, std::string> PageFields(CMainWindow* window)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(PageText(window));
    std::string line, label;
    while (std::getline(lines, line)) {
        if (!label.empty()) {
            fields[label] = line;
            label.clear();
        } else if (!line.empty() && line.back() == ':') {
            label = line;
        }
    }
    return fields;
}

void Settle()
{
    // Five rounds of pending events, a yield and an X server sync let events that other events
    // queue, and the drawing they cause, be handled too.
    for (int i = 0; i < 5; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
        gdk_display_sync(gdk_display_get_default());
    }
}

void CloseMainWindows()
{
    // `Destroy` is deferred by wx; the `Settle` that follows lets the windows actually go before a
    // new one is opened.
    for (wxWindow* window : wxTopLevelWindows)
        if (dynamic_cast<CMainWindow*>(window) != nullptr)
            window->Destroy();
    Settle();
}

CMainWindow* OpenMainWindow()
{
    CloseMainWindows();
    CMainWindow* window = CreateMainWindow();
    window->Show(true);
    Settle();
    return window;
}

void WriteSettings(const std::string& json)
{
    // The test run's defaults are merged with the given object as a JSON merge patch. For example,
    // `{"x":1}` gives `{"updatechk":false,"x":1}`, and a null value removes a key.
    nlohmann::json settings = {{"updatechk", false}};
    settings.merge_patch(nlohmann::json::parse(json));
    std::string folder = g_home + "/.Ostrane Device Manager";
    // A failure because the folder already exists is ignored; the file is rewritten either way.
    mkdir(folder.c_str(), 0700);
    std::ofstream(folder + "/zerv_manager.json") << settings.dump();
}

std::string HomeDirectory() { return g_home; }
std::string StartHomeDirectory() { return g_programHome; }

std::string OutputFolder()
{
    const char* env = std::getenv("ZERV_TEST_OUTPUT_DIR");
    // An unset or empty variable falls back to the built-in default folder, which is created on
    // every call.
    std::string folder = env && *env ? env : ZERV_TEST_OUTPUT_DEFAULT;
    std::filesystem::create_directories(folder);
    return folder;
}

bool SaveWindowPicture(wxWindow* window, const std::string& path)
{
    window->Raise();
    window->Refresh();
    window->Update();
    Settle();
    // The window must be realized; without a GDK window there is no X id to capture and no picture
    // is made.
    GtkWidget* widget = GTK_WIDGET(window->GetHandle());
    GdkWindow* gdkWindow = widget ? gtk_widget_get_window(widget) : nullptr;
    if (gdkWindow == nullptr)
        return false;
    char xid[32];
    // The X window id, in hex, names the window for ImageMagick's import command; the path is
    // single-quoted for the shell.
    std::snprintf(xid, sizeof xid, "0x%lx", static_cast<unsigned long>(GDK_WINDOW_XID(gdkWindow)));
    CommandResult r = RunShell(std::string("import -window ") + xid + " '" + path + "'");
    // Success needs both a zero exit status and the file being there.
    return r.status == 0 && std::filesystem::exists(path);
}

std::vector<std::map<std::string, std::string>> Pkcs11ToolTokens(const std::string& module)
{
    std::vector<std::map<std::string, std::string>> tokens;
    CommandResult r = RunShell("pkcs11-tool --module '" + module + "' -T");
    EXPECT_EQ(r.status, 0) << r.output;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        // Each line starting with "Slot " begins a new token. Field lines before the first slot,
        // and lines without " : ", are skipped.
        if (line.rfind("Slot ", 0) == 0) {
            tokens.emplace_back();
            continue;
        }
        size_t colon = line.find(" : ");
        if (tokens.empty() || colon == std::string::npos)
            continue;
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(' '));
            s.erase(s.find_last_not_of(' ') + 1);
            return s;
        };
        // For example, "  token label     : alpha " gives "token label" -> "alpha", with spaces
        // trimmed on both sides.
        tokens.back()[trim(line.substr(0, colon))] = trim(line.substr(colon + 3));
    }
    return tokens;
}

void ExpectPageShowsToken(CMainWindow* window, const std::map<std::string, std::string>& token)
{
    std::map<std::string, std::string> page = PageFields(window);
    const std::pair<const char*, const char*> rows[] = {{"Serial Number:", "serial num"},
                                                        {"Manufacturer:", "token manufacturer"},
                                                        {"Model:", "token model"},
                                                        {"Label:", "token label"},
                                                        {"Firmware Version:", "firmware version"},
                                                        {"Hardware Version:", "hardware version"}};
    // `token.at` throws if pkcs11-tool did not report the field, while a missing page row compares
    // as an empty string.
    for (const auto& [label, field] : rows)
        EXPECT_EQ(page[label], token.at(field)) << label;
    std::string pins = token.at("pin min/max");  // "4/32"
    // For example, "4/32" splits into a minimum of "4" and a maximum of "32".
    EXPECT_EQ(page["Minimum PIN length:"], pins.substr(0, pins.find('/')));
    EXPECT_EQ(page["Maximum PIN length:"], pins.substr(pins.find('/') + 1));
}

void ManagerTest::SetUp()
{
    // Expectations left by a failed earlier test must not answer this test's dialogs.
    hook().Clear();
    g_testHome = std::make_unique<zerv_test::TempDir>("zerv-manager-test-home-");
    g_home = g_testHome->path();
    // HOME is switched for the process, so settings and anything else the application writes under
    // HOME go to this test's directory.
    setenv("HOME", g_home.c_str(), 1);
    WriteSettings();
}

void ManagerTest::TearDown()
{
    // Reports every expected dialog that never came before HOME is restored.
    EXPECT_TRUE(hook().AllAnswered());
    g_home = g_programHome;
    setenv("HOME", g_home.c_str(), 1);
    if (std::getenv("ZERV_KEEP_EMULATOR_DIRS"))
        (void)g_testHome.release();
    g_testHome.reset();
}

int RunGuiTests(int argc, char** argv, const std::function<std::string()>& beforeStart)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing tests never starts the application or touches the environment.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    setenv("LANG", "C.UTF-8", 1);
    // The X11 backend is required: `SaveWindowPicture` reads the X window id.
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // The program's own HOME; each test replaces it in `SetUp`, and it is removed at the end
    // unless kept.
    g_programHome = g_home = MakeTempDir("zerv-manager-home-");
    setenv("HOME", g_home.c_str(), 1);
    // `beforeStart` runs before the work directory is prepared and the application starts, and its
    // returned text is the provider configuration.
    std::string providerConfig = beforeStart ? beforeStart() : "{}";
    zerv_test::PrepareWorkDir(providerConfig);
    WriteSettings();

    wxSetAssertHandler(FailOnAssert);
    // Registered before start-up: its window may already ask something.
    hook().Register();               // before the start: its window may already ask something
    wxLog::SetLogLevel(wxLOG_Info);  // as the program's own start sets it
    wxApp::SetInstance(new ZERVConfigApp);
    int wxArgc = 1;
    // Only the program name reaches wx, so Google Test's flags are not read as application
    // arguments.
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "the application did not start\n");
        return 1;
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new PictureOnFailure);
    int result = RUN_ALL_TESTS();
    // Windows are closed and the hook removed before `OnExit` and the wx cleanup, so no dialog
    // reaches a hook that is gone.
    CloseMainWindows();
    hook().Unregister();
    wxTheApp->OnExit();
    wxEntryCleanup();
    if (!std::getenv("ZERV_KEEP_EMULATOR_DIRS")) {
        std::error_code ec;
        std::filesystem::remove_all(g_programHome, ec);
    }
    return result;
}

}  // namespace zerv_ui_test
