// The layout of the dialogs and of the main window (pictures of each in the
// output folder, to look at), and the page that says why a networked device
// is not listed. One device behind a network daemon; the provider reads its
// configuration once per process, so this is a program of its own.

#include "test_world.h"
#include "change_password_dlg.h"
#include "device_settings_dlg.h"
#include "device_test_support.h"
#include "emulator_process.h"
#include "initialize_dlg.h"
#include "manager_harness.h"

#include <wx/checkbox.h>
#include <wx/html/htmlwin.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <memory>
#include <set>

using namespace zerv_ui_test;

namespace {

std::unique_ptr<zerv_test::EmulatorProcess> g_daemon;
using zerv_test::kSoPin;

using zerv_test::Contains;

// Every child window of the dialog, in creation order.
std::vector<wxWindow*> Children(wxWindow& dialog)
{
    std::vector<wxWindow*> children;
    for (wxWindow* child : dialog.GetChildren())
        children.push_back(child);
    return children;
}

// What the user sees of a dialog: every control inside the client area and
// clear of its edge by the toolkit's border, every text field on one left
// edge and every label of a field on another, and the label field (when
// there is one) showing 32 wide characters whole. A picture goes to the
// output folder.
void ExpectLaidOut(wxDialog& dialog, const std::string& picture, int labelField = wxID_NONE)
{
    SCOPED_TRACE(picture);
    Settle();
    const wxSize client = dialog.GetClientSize();
    const int border = wxSizerFlags::GetDefaultBorder();
    std::set<int> fieldEdges, labelEdges;
    for (wxWindow* child : Children(dialog)) {
        if (!child->IsShown())
            continue;
        wxRect r = child->GetRect();
        std::string name(child->GetLabel().utf8_str());
        if (dynamic_cast<wxStaticBox*>(child) == nullptr) {
            EXPECT_GE(r.GetLeft(), border) << name << " touches the left edge";
            EXPECT_GE(r.GetTop(), border) << name << " touches the top";
        }
        EXPECT_LE(r.GetRight(), client.x - border) << name << " is cut off on the right";
        EXPECT_LE(r.GetBottom(), client.y - border) << name << " is cut off at the bottom";
        EXPECT_GE(r.GetWidth(), child->GetBestSize().x) << name << " is narrower than its text";
        if (dynamic_cast<wxTextCtrl*>(child) != nullptr || dynamic_cast<wxSpinCtrl*>(child) != nullptr) {
            fieldEdges.insert(r.GetLeft());
            // Its label: the text or check box on the same row, left of it.
            wxWindow* label = nullptr;
            for (wxWindow* other : Children(dialog)) {
                wxRect o = other->GetRect();
                bool text =
                    dynamic_cast<wxStaticText*>(other) != nullptr || dynamic_cast<wxCheckBox*>(other) != nullptr;
                if (text && o.GetTop() <= r.GetTop() + r.GetHeight() / 2 &&
                    o.GetBottom() >= r.GetTop() + r.GetHeight() / 2 && o.GetLeft() < r.GetLeft())
                    label = other;
            }
            ASSERT_NE(label, nullptr) << name << " has no label on its row";
            labelEdges.insert(label->GetRect().GetLeft());
            EXPECT_LE(label->GetRect().GetRight(), r.GetLeft()) << name << " overlaps its label";
        }
    }
    EXPECT_EQ(fieldEdges.size(), 1u) << "the fields have one left edge";
    EXPECT_EQ(labelEdges.size(), 1u) << "the labels have one left edge";
    if (labelField != wxID_NONE) {
        auto* field = FindControl<wxTextCtrl>(dialog, labelField);
        ASSERT_NE(field, nullptr);
        field->SetValue(wxString('W', 32));
        int needed = field->GetSizeFromTextSize(field->GetTextExtent(field->GetValue()).x).x;
        EXPECT_GE(field->GetSize().x, needed) << "32 characters show whole";
    }
    EXPECT_TRUE(SaveWindowPicture(&dialog, OutputFolder() + "/" + picture));
}

class PageLayoutTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        if (!g_daemon->running())
            g_daemon->restart();
        m_window = OpenMainWindow();
        ASSERT_EQ(DeviceSerials(m_window).size(), 1u);
    }
    CMainWindow* m_window = nullptr;
};

TEST_F(PageLayoutTest, PasswordDialogsHaveTheirFieldsOnOneGrid)
{
    const long style = wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER | wxTAB_TRAVERSAL;
    {
        CInitializeDlg dialog(m_window, 10000, "Initialize the device", wxDefaultPosition, wxDefaultSize, style);
        dialog.Show();
        ExpectLaidOut(dialog, "initialize-dialog.png", CInitializeDlg::ID_LABEL);
    }
    {
        ChangePasswordDlg dialog(m_window, 10000, "Change User Password", wxDefaultPosition, wxDefaultSize,
                                 style | wxCLOSE_BOX);
        dialog.m_description->SetLabel("Change the user password of the device. The existing one is required.");
        dialog.GetSizer()->SetSizeHints(&dialog);
        dialog.Show();
        ExpectLaidOut(dialog, "change-password-dialog.png");
    }
}

TEST_F(PageLayoutTest, DeviceSettingsHasItsFieldsOnOneGrid)
{
    // The policy rows sit inside a box: their fields and labels share edges
    // there; the dialog as a whole is checked for cut-off controls.
    bool checked = false;
    hook().Expect(Dialog("Device Settings")
                      .Do([&checked](wxDialog& d) {
                          ExpectLaidOut(static_cast<wxDialog&>(d), "device-settings-dialog.png");
                          checked = true;
                      })
                      .Press(wxID_CANCEL));
    Click(m_window, ID_SETTINGS_BUTTON);
    EXPECT_TRUE(checked);
}

// The key generation and 2FA enrolment dialogs, opened from their menu items
// as a user opens them, lay their fields out on the dialogs' one grid too.
TEST_F(PageLayoutTest, KeyAndEnrolmentDialogsHaveTheirFieldsOnOneGrid)
{
    const struct {
        int command;
        const char* caption;
        const char* picture;
    } cases[] = {
        {ID_GENERATE_RSA_KEY_PAIR_MI, "Generate RSA Key Pair", "rsa-key-dialog.png"},
        {ID_GENERATE_EC_KEY_PAIR_MI, "Generate EC Key Pair", "ec-key-dialog.png"},
        {ID_GENERATE_SYMMETRIC_KEY_MI, "Generate Symmetric Key", "symmetric-key-dialog.png"},
        {ID_ENROLL_2FA_MI, "Enroll 2FA Key", "enroll-2fa-dialog.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        bool checked = false;
        hook().Expect(Dialog(c.caption)
                          .Do([&checked, &c](wxDialog& d) {
                              ExpectLaidOut(d, c.picture);
                              checked = true;
                          })
                          .Press(wxID_CANCEL));
        ChooseMenu(m_window, c.command);
        EXPECT_TRUE(checked);
    }
}

// The window opens tall enough for the whole page; shrunk below it, the page
// scrolls, and scrolled to the end its last row shows whole.
TEST_F(PageLayoutTest, TheInformationPageShowsWholeOrScrollsToItsLastRow)
{
    auto* page = dynamic_cast<wxHtmlWindow*>(m_window->FindWindow(ID_HTML_WINDOW));
    ASSERT_NE(page, nullptr);
    Settle();
    EXPECT_LE(page->GetInternalRepresentation()->GetHeight(), page->GetClientSize().y)
        << "the last row shows without scrolling";
    EXPECT_TRUE(SaveWindowPicture(m_window, OutputFolder() + "/main-window.png"));
    wxSize old = m_window->GetSize();
    m_window->SetSize(wxSize(old.x, 260));
    Settle();
    EXPECT_GT(page->GetVirtualSize().y, page->GetClientSize().y) << "the page is longer than the window";
    EXPECT_TRUE(page->HasScrollbar(wxVERTICAL));
    page->Scroll(0, page->GetScrollRange(wxVERTICAL));
    Settle();
    int unitX = 0, unitY = 0, x = 0, y = 0;
    page->GetScrollPixelsPerUnit(&unitX, &unitY);
    page->GetViewStart(&x, &y);
    EXPECT_GE(y * unitY + page->GetClientSize().y, page->GetInternalRepresentation()->GetHeight())
        << "the last row is reached";
    EXPECT_TRUE(SaveWindowPicture(m_window, OutputFolder() + "/main-window-scrolled.png"));
    m_window->SetSize(old);
}

// With its daemon stopped, Refresh lists nothing and the page names the
// address and port the provider's configuration gives.
TEST_F(PageLayoutTest, AStoppedDaemonIsNamedOnThePage)
{
    g_daemon->stop();
    Click(m_window, ID_REFRESH_BUTTON);
    EXPECT_TRUE(DeviceSerials(m_window).empty());
    std::string page = PageText(m_window);
    EXPECT_TRUE(Contains(page, "No device slots found")) << page;
    EXPECT_TRUE(Contains(page, "localhost:" + std::to_string(g_daemon->tlsPort()))) << page;
    EXPECT_TRUE(Contains(page, "zervconfig.json")) << page;
    EXPECT_FALSE(Contains(page, "Windows")) << page;
    EXPECT_TRUE(SaveWindowPicture(m_window, OutputFolder() + "/daemon-stopped-page.png"));
    g_daemon->restart();
    Click(m_window, ID_REFRESH_BUTTON);
    EXPECT_EQ(DeviceSerials(m_window).size(), 1u) << "the device is back once its daemon is";
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTestsWithDaemon(argc, argv, g_daemon, "0A0B0C0D0E0F", "layout"); }
