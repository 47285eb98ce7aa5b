// The core tests run with the toolkit's base started, and every test with a
// HOME of its own (a fresh folder, removed at its end): what one test leaves in
// its settings folder, even a folder in place of the settings file, no other
// test sees.
#include "test_world.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdlib>
#include <memory>

namespace {

class HomePerTest : public ::testing::EmptyTestEventListener {
public:
    explicit HomePerTest(std::string programHome) : m_programHome(std::move(programHome)) {}

private:
    // Called before the test's fixture is made and after it is gone.
    void OnTestStart(const ::testing::TestInfo&) override
    {
        m_home = std::make_unique<zerv_test::TempDir>("zerv-manager-home-");
        setenv("HOME", m_home->path().c_str(), 1);
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        setenv("HOME", m_programHome.c_str(), 1);
        m_home.reset();
    }
    std::string m_programHome;
    std::unique_ptr<zerv_test::TempDir> m_home;
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The HOME of what runs outside any test (a suite's set-up).
    zerv_test::TempDir home("zerv-manager-core-");
    setenv("HOME", home.path().c_str(), 1);
    ::testing::UnitTest::GetInstance()->listeners().Append(new HomePerTest(home.path()));
    wxInitializer init;
    wxAppConsole::GetInstance()->SetAppName("Ostrane Device Manager");
    return RUN_ALL_TESTS();
}
