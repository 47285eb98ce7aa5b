// The about box and the logo button, as a user opens them. The program runs
// from a folder of its own (see CMakeLists.txt), so these tests put the
// licence file there and take it away without touching another program's.

#include "about_box.h"
#include "manager_harness.h"
#include "resource_paths.h"

#include <wx/collpane.h>
#include <wx/display.h>
#include <wx/generic/aboutdlgg.h>
#include <wx/hyperlink.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace zerv_ui_test;
namespace fs = std::filesystem;

namespace {

std::string Utf8(const wxString& s) { return std::string(s.utf8_str()); }

// What the about box shows: its texts (those it folds away apart), its link
// and whether it has a picture.
struct AboutContent {
    std::vector<std::string> texts;
    std::vector<std::string> folded;  // inside its collapsible panes: the developers, the licence
    std::string linkLabel, linkAddress;
    bool picture = false;
};

void Collect(wxWindow* window, AboutContent& content, bool inPane = false)
{
    for (wxWindow* child : window->GetChildren()) {
        if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(child)) {
            content.linkLabel = Utf8(link->GetLabel());
            content.linkAddress = Utf8(link->GetURL());
        } else if (auto* text = dynamic_cast<wxStaticText*>(child)) {
            (inPane ? content.folded : content.texts).push_back(Utf8(text->GetLabelText()));
        } else if (auto* bitmap = dynamic_cast<wxStaticBitmap*>(child)) {
            content.picture = content.picture || bitmap->GetBitmap().IsOk();
        }
        Collect(child, content, inPane || dynamic_cast<wxCollapsiblePane*>(child) != nullptr);
    }
}

wxGenericAboutDialog* OpenAboutBox()
{
    for (wxWindow* window : wxTopLevelWindows) {
        auto* about = dynamic_cast<wxGenericAboutDialog*>(window);
        if (about != nullptr && !about->IsBeingDeleted())
            return about;
    }
    return nullptr;
}

// Opens the about box from the Help menu, reads it and closes it with its
// OK button. It is not modal: it is found among the open windows.
AboutContent OpenAbout(CMainWindow* window)
{
    AboutContent content;
    ChooseMenu(window, wxID_ABOUT);
    wxGenericAboutDialog* about = OpenAboutBox();
    if (about == nullptr) {
        ADD_FAILURE() << "no about box";
        return content;
    }
    EXPECT_EQ(Utf8(about->GetTitle()), "About Ostrane Device Manager");
    EXPECT_EQ(about->GetParent(), window);
    Collect(about, content);
    Click(about, wxID_OK);
    EXPECT_EQ(OpenAboutBox(), nullptr) << "OK closes it";
    return content;
}

bool Has(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class AboutTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        licence_ = Utf8(ResourcesDirectory()) + "/Copyright.txt";
        fs::remove(licence_);
    }
    void TearDown() override
    {
        fs::remove(licence_);
        ManagerTest::TearDown();
    }
    std::string licence_;
};

}  // namespace

TEST_F(AboutTest, ShowsTheProgramAndTheLicenceFile)
{
    // Lines as written, one without its line feed at the end, UTF-8 kept.
    std::ofstream(licence_, std::ios::binary)
        << "Zerv Manager licence\n\nCopyright \xC2\xA9 Zerv d\xC3\xA9velopeurs\nlast";
    CMainWindow* window = OpenMainWindow();
    AboutContent about = OpenAbout(window);
    EXPECT_TRUE(Has(about.texts, "Ostrane Device Manager V3.2"));
    EXPECT_TRUE(Has(about.texts, "This application allows you to manage any Ostrane device."));
    EXPECT_TRUE(Has(about.texts, "Copyright \xC2\xA9 2026 The Zerv developers"));
    EXPECT_EQ(about.linkLabel, "For more information, please visit our website.");
    EXPECT_EQ(about.linkAddress, kWebSiteAddress);
    EXPECT_EQ(about.linkAddress.rfind("https://", 0), 0u);
    EXPECT_TRUE(about.picture) << "the logo as its icon";
    // The licence, then the developer entry (the toolkit ends it with a line feed).
    EXPECT_EQ(about.folded,
              (std::vector<std::string>{"Zerv Manager licence\n\nCopyright \xC2\xA9 Zerv d\xC3\xA9velopeurs\nlast\n",
                                        "The Zerv developers\n"}));
}

TEST_F(AboutTest, MissingLicenceFileLeavesTheLicenceEmpty)
{
    CMainWindow* window = OpenMainWindow();
    AboutContent about = OpenAbout(window);
    EXPECT_TRUE(Has(about.texts, "Ostrane Device Manager V3.2"));
    EXPECT_EQ(about.folded, std::vector<std::string>{"The Zerv developers\n"}) << "no licence";
}

// Opened, a licence of long lines, and longer than the screen is high, keeps
// its lines as written, and the about box with its OK button stays on the
// screen, as on a 1080-pixel one.
TEST_F(AboutTest, TheOpenedLicenceKeepsItsLinesAndTheBoxFitsTheScreen)
{
    std::string licence;
    for (int i = 0; i < 150; ++i)
        licence += "Line " + std::to_string(i) +
                   " of a licence, as long as a line of a licence may be written "
                   "when its author does not fold it: " +
                   std::string(40, 'x') + "\n";
    std::ofstream(licence_, std::ios::binary) << licence;
    CMainWindow* window = OpenMainWindow();
    ChooseMenu(window, wxID_ABOUT);
    wxGenericAboutDialog* about = OpenAboutBox();
    ASSERT_NE(about, nullptr);
    wxCollapsiblePane* licencePane = nullptr;
    wxStaticText* shown = nullptr;
    for (wxWindow* child : about->GetChildren()) {
        auto* pane = dynamic_cast<wxCollapsiblePane*>(child);
        AboutContent inside;
        if (pane != nullptr)
            Collect(pane, inside, true);
        if (pane != nullptr && Has(inside.folded, licence)) {
            licencePane = pane;
            std::function<void(wxWindow*)> find = [&](wxWindow* w) {
                for (wxWindow* c : w->GetChildren()) {
                    if (auto* text = dynamic_cast<wxStaticText*>(c))
                        shown = text;
                    find(c);
                }
            };
            find(pane);
        }
    }
    ASSERT_NE(licencePane, nullptr) << "no pane shows the licence as written";
    licencePane->Expand();
    Settle();
    ASSERT_TRUE(licencePane->IsExpanded());
    EXPECT_TRUE(shown->IsShownOnScreen());
    EXPECT_EQ(Utf8(shown->GetLabelText()), licence) << "no line wrapped again";
    const int screenHeight = std::min(1080, wxDisplay(wxDisplay::GetFromWindow(about)).GetGeometry().height);
    const wxRect box = about->GetScreenRect();
    EXPECT_LE(box.GetHeight(), screenHeight) << "the opened about box is taller than the screen";
    wxWindow* ok = about->FindWindow(wxID_OK);
    ASSERT_NE(ok, nullptr);
    EXPECT_LE(ok->GetScreenRect().GetBottom(), about->GetScreenRect().GetBottom());
    EXPECT_TRUE(ok->IsShownOnScreen());
    Click(about, wxID_OK);
}

// The program's own licence is beside the program, as the about box looks for
// it: a licence that grants (BSD 2-Clause), then the libraries with theirs.
TEST(ShippedLicence, IsBesideTheProgram)
{
    std::string shipped = Utf8(LicenceText(ResourcesDirectory() + "/.."));
    EXPECT_EQ(shipped.rfind("Zerv Manager\n\nCopyright (c) 2026 The Zerv developers\n\n", 0), 0u) << shipped;
    EXPECT_NE(shipped.find("Redistribution and use in source and binary forms, with or without\n"
                           "modification, are permitted"),
              std::string::npos)
        << shipped;
    EXPECT_NE(shipped.find("\n- libp11: GNU Lesser General Public License 2.1 or later"), std::string::npos) << shipped;
}

TEST_F(AboutTest, LogoButtonOpensTheWebSiteInTheBrowser)
{
    std::vector<std::string> opened;
    auto browser = CMainWindow::s_openBrowser;
    CMainWindow::s_openBrowser = [&](const wxString& address) {
        opened.push_back(Utf8(address));
        return true;
    };
    CMainWindow* window = OpenMainWindow();
    Click(window, ID_LOGO_BUTTON);
    CMainWindow::s_openBrowser = browser;
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], std::string(kWebSiteAddress) + "?r=app");
    EXPECT_EQ(opened[0].rfind("https://", 0), 0u);
}
