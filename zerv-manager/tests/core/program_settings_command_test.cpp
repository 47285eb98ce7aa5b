// The Settings command's body with a scripted user: what the dialog changed
// is saved only when something changed, a library that does not load keeps
// the loaded one and the settings file's path but not at the cost of the
// user's other changes. Read back from the settings file.

#include "command_list.h"
#include "manager_config.h"
#include "provider_loader.h"
#include "test_world.h"
#include "scripted_user_interface.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using zerv_test::ReadFile;

namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    bool saved;                // the dialog closed with Save
    const char* chosen;        // the library the dialog returns
    bool updateCheckOff;       // the user unticked "Check for updates"
    bool written;              // the settings file was written
    const char* savedLibrary;  // "pkcs11_lib" afterwards
    bool loadedChosen;         // the chosen library is the loaded one afterwards
    bool networkChanged;       // the dialog wrote the provider's configuration file
    std::vector<std::string> shown;
};

TEST(ProgramSettingsCommandTest, SavesWhatChangedAndKeepsTheProviderThatLoads)
{
    const fs::path folder(DataDirectory().ToStdString());
    ASSERT_TRUE(CreateDataDirectory(folder.string()));
    const fs::path file = folder / "zerv_manager.json";
    const std::string initial =
        nlohmann::json({{"pkcs11_lib", ZERV_PROVIDER}, {"updatechk", true}, {"theirs", 1}}).dump();
    const Case cases[] = {
        {"cancelled", false, ZERV_FIXTURE_PROVIDER, true, false, ZERV_PROVIDER, false, false, {}},
        {"nothing changed", true, ZERV_PROVIDER, false, false, ZERV_PROVIDER, true, false, {}},
        {"the update check alone", true, ZERV_PROVIDER, true, true, ZERV_PROVIDER, true, false, {}},
        {"a library that does not load, and the update check",
         true,
         "/nonexistent/lib.so",
         true,
         true,
         ZERV_PROVIDER,
         false,
         false,
         {"Error: Failed to load the shared library.\n/nonexistent/lib.so cannot be loaded: cannot open shared object "
          "file: No such file or directory."}},
        {"another library", true, ZERV_FIXTURE_PROVIDER, false, true, ZERV_FIXTURE_PROVIDER, true, false, {}},
        // Our provider loaded afresh reads the new configuration; nothing of the settings changes.
        {"the networked device", true, ZERV_PROVIDER, false, false, ZERV_PROVIDER, true, true, {}},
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
        ui.programSettings = [&c](CConfig& settings, ProgramSettingsAnswer& answer) {
            if (c.updateCheckOff) {
                settings.m_updateCheck = false;
                settings.m_dirty = true;
            }
            answer.library = c.chosen;
            answer.providerConfigChanged = c.networkChanged;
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
        if (!c.networkChanged) {
            EXPECT_EQ(handle != ours, replaced);  // a reload may get the same address again
        }
        EXPECT_EQ(context.changed, c.saved && (std::string(c.chosen) != ZERV_PROVIDER || c.networkChanged));
        EXPECT_NE(pFunctionList, nullptr) << "a provider is loaded";
        vUnloadLib(handle);
        pFunctionList = nullptr;
    }
}

}  // namespace
