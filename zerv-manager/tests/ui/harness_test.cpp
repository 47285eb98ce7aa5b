// The harness itself: a picture of a window, and a failing test leaves one.

#include "manager_harness.h"

#include <wx/image.h>

#include <filesystem>

using namespace zerv_ui_test;

namespace {

using HarnessTest = ManagerTest;

TEST_F(HarnessTest, SavesAPictureOfTheWindow) {
    CMainWindow* window = OpenMainWindow();
    std::string path = OutputFolder() + "/harness-picture.png";
    std::filesystem::remove(path);
    ASSERT_TRUE(SaveWindowPicture(window, path));
    wxImage picture(path, wxBITMAP_TYPE_PNG);
    ASSERT_TRUE(picture.IsOk());
    EXPECT_EQ(picture.GetSize(), window->GetSize());
    std::filesystem::remove(path);
}

// Run on purpose by the "picture on failure" check of the test list: it fails
// and must leave its window's picture in the output folder.
TEST_F(HarnessTest, DISABLED_FailsOnPurpose) {
    OpenMainWindow();
    ADD_FAILURE() << "failing on purpose";
}

}  // namespace
