// The core tests run with the toolkit's base started and a HOME of their own.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    namespace fs = std::filesystem;
    fs::path home = fs::temp_directory_path() / ("zerv-manager-core-" + std::to_string(getpid()));
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    int result;
    {
        wxInitializer init;
        wxAppConsole::GetInstance()->SetAppName("Ostrane Device Manager");
        result = RUN_ALL_TESTS();
    }
    fs::remove_all(home);
    return result;
}
