// The harness itself: a picture of a window, and a failing test leaves one.

#include "manager_harness.h"
#include "test_world.h"

#include <glib.h>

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
    zerv_test::TempDir dir("zerv-harness-");
    const std::string path = dir.file("chosen.zbk");
    std::ofstream(path) << "x";
    for (const char* style : {"open", "save"}) {
        SCOPED_TRACE(style);
        bool open = std::string(style) == "open";
        wxFileDialog chooser(nullptr, "Pick a backup", dir.path(), "", "Backup files (*.zbk)|*.zbk",
                             open ? wxFD_OPEN | wxFD_FILE_MUST_EXIST : wxFD_SAVE);
        hook().Expect(FileChooser("Pick a backup", path));
        ASSERT_EQ(chooser.ShowModal(), wxID_OK);
        EXPECT_EQ(std::string(chooser.GetPath().utf8_str()), path);
    }
    wxFileDialog cancelled(nullptr, "Pick a backup");
    hook().Expect(FileChooser("Pick a backup", ""));
    EXPECT_EQ(cancelled.ShowModal(), wxID_CANCEL);
}

TEST_F(HarnessTest, AFileTheChooserDidNotFindInItsFolderIsChosenOnceItIsThere)
{
    // The file comes a second after the chooser is up, most often after the
    // chooser has read its folder and dropped the path as not there: then
    // only the path given again selects it. Whenever it comes, it is chosen.
    zerv_test::TempDir dir("zerv-harness-");
    const std::string path = dir.file("late.zbk");
    wxFileDialog chooser(nullptr, "Pick a backup", dir.path(), "", "Backup files (*.zbk)|*.zbk",
                         wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    hook().Expect(FileChooser("Pick a backup", path));
    // The timer goes with the test, should the chooser answer before it fires.
    struct LateFile {
        std::string path;
        guint source = 0;
        ~LateFile()
        {
            if (source != 0)
                g_source_remove(source);
        }
    } late{path};
    late.source = g_timeout_add(
        1000,
        [](gpointer data) -> gboolean {
            auto* file = static_cast<LateFile*>(data);
            file->source = 0;
            std::ofstream(file->path) << "x";
            return G_SOURCE_REMOVE;
        },
        &late);
    ASSERT_EQ(chooser.ShowModal(), wxID_OK);
    EXPECT_EQ(std::string(chooser.GetPath().utf8_str()), path);
}

// Run on purpose by the "picture on failure" check of the test list: it fails
// and must leave its window's picture in the output folder.
TEST_F(HarnessTest, DISABLED_FailsOnPurpose)
{
    OpenMainWindow();
    ADD_FAILURE() << "failing on purpose";
}

}  // namespace
