// The Settings command's body with a scripted user: what the dialog changed
// is saved only when something changed, a library that does not load keeps
// the loaded one and the settings file's path but not at the cost of the
// user's other changes. Read back from the settings file.

#include "command_list.h"
#include "manager_config.h"
#include "provider_loader.h"
#include "../read_file.h"
#include "scripted_user_interface.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    bool saved;               // the dialog closed with Save
    const char* chosen;       // the library the dialog returns
    bool updateCheckOff;      // the user unticked "Check for updates"
    bool written;             // the settings file was written
    const char* savedLibrary; // "pkcs11_lib" afterwards
    bool loadedChosen;        // the chosen library is the loaded one afterwards
    std::vector<std::string> shown;
};

TEST(ProgramSettingsCommandTest, SavesWhatChangedAndKeepsTheProviderThatLoads) {
    const fs::path folder(DataDirectory().ToStdString());
    ASSERT_TRUE(CreateDataDirectory(folder.string()));
    const fs::path file = folder / "zerv_manager.json";
    const std::string initial =
        nlohmann::json({{"pkcs11_lib", ZERV_PROVIDER}, {"updatechk", true}, {"theirs", 1}}).dump();
    const Case cases[] = {
        {"cancelled", false, ZERV_FIXTURE_PROVIDER, true, false, ZERV_PROVIDER, false, {}},
        {"nothing changed", true, ZERV_PROVIDER, false, false, ZERV_PROVIDER, true, {}},
        {"the update check alone", true, ZERV_PROVIDER, true, true, ZERV_PROVIDER, true, {}},
        {"a library that does not load, and the update check", true, "/nonexistent/lib.so", true, true,
         ZERV_PROVIDER, false, {"Error: Failed to load the shared library."}},
        {"another library", true, ZERV_FIXTURE_PROVIDER, false, true, ZERV_FIXTURE_PROVIDER, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file, std::ios::binary) << initial;
        wxDllType handle = nullptr;
        ASSERT_EQ(iReplaceLib(&handle, ZERV_PROVIDER), kLoadOk);
        const wxDllType ours = handle;
        CConfig config;
        config.LoadConfig();

        ScriptedUserInterface ui;
        ui.programSettings = [&c](CConfig& settings, std::string& library) {
            if (c.updateCheckOff) {
                settings.m_updateCheck = false;
                settings.m_dirty = true;
            }
            library = c.chosen;
            return c.saved;
        };
        CommandContext context(ui);
        context.config = &config;
        context.providerLibrary = &handle;
        RunProgramSettings(context);

        EXPECT_EQ(ui.shown, c.shown);
        nlohmann::json saved = nlohmann::json::parse(ReadFile(file));
        if (!c.written) {
            EXPECT_EQ(ReadFile(file), initial);
        }
        EXPECT_EQ(saved["pkcs11_lib"], c.savedLibrary);
        EXPECT_EQ(saved["updatechk"], !(c.written && c.updateCheckOff));
        EXPECT_EQ(saved["theirs"], 1);
        const bool replaced = std::string(c.chosen) != ZERV_PROVIDER && c.loadedChosen;
        EXPECT_EQ(handle != ours, replaced);
        EXPECT_EQ(context.providerChanged, c.saved && std::string(c.chosen) != ZERV_PROVIDER);
        vUnloadLib(handle);
        pFunctionList = nullptr;
    }
}

}  // namespace
