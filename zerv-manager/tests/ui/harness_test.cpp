// The harness itself: a picture of a window, and a failing test leaves one.

#include "manager_harness.h"

#include <wx/filedlg.h>
#include <wx/image.h>

#include <filesystem>
#include <fstream>

using namespace zerv_ui_test;

namespace {

using HarnessTest = ManagerTest;

TEST_F(HarnessTest, SavesAPictureOfTheWindow)
{
    CMainWindow* window = OpenMainWindow();
    std::string path = OutputFolder() + "/harness-picture.png";
    std::filesystem::remove(path);
    ASSERT_TRUE(SaveWindowPicture(window, path));
    wxImage picture(path, wxBITMAP_TYPE_PNG);
    ASSERT_TRUE(picture.IsOk());
    EXPECT_EQ(picture.GetSize(), window->GetSize());
    std::filesystem::remove(path);
}

TEST_F(HarnessTest, TheStartWroteItsLogFile)
{
    // The application started once for this program, in the program's HOME.
    std::string folder = StartHomeDirectory() + "/.Ostrane Device Manager";
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("zerv-manager-", 0) == 0)
            log = entry.path();
    ASSERT_FALSE(log.empty());
    std::ifstream in(log);
    std::string first;
    std::getline(in, first);
    EXPECT_NE(first.find("(M): Ostrane Device Manager V3.2 starting..."), std::string::npos) << first;
}

TEST_F(HarnessTest, FileChoosersAreAnsweredWithThePathGiven)
{
    std::string path = OutputFolder() + "/chosen.zbk";
    std::ofstream(path) << "x";
    for (const char* style : {"open", "save"}) {
        SCOPED_TRACE(style);
        bool open = std::string(style) == "open";
        wxFileDialog chooser(nullptr, "Pick a backup", OutputFolder(), "", "Backup files (*.zbk)|*.zbk",
                             open ? wxFD_OPEN | wxFD_FILE_MUST_EXIST : wxFD_SAVE);
        hook().Expect(FileChooser("Pick a backup", path));
        ASSERT_EQ(chooser.ShowModal(), wxID_OK);
        EXPECT_EQ(std::string(chooser.GetPath().utf8_str()), path);
    }
    wxFileDialog cancelled(nullptr, "Pick a backup");
    hook().Expect(FileChooser("Pick a backup", ""));
    EXPECT_EQ(cancelled.ShowModal(), wxID_CANCEL);
    std::filesystem::remove(path);
}

// Run on purpose by the "picture on failure" check of the test list: it fails
// and must leave its window's picture in the output folder.
TEST_F(HarnessTest, DISABLED_FailsOnPurpose)
{
    OpenMainWindow();
    ADD_FAILURE() << "failing on purpose";
}

}  // namespace
