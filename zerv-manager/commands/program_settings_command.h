#pragma once
// "Settings": the program's settings dialog.

#include "command_context.h"

#include <string>

class CConfig;

// What the settings dialog leaves for the command after "&Save".
struct ProgramSettingsAnswer {
    std::string library;                 // UTF-8; empty: the default provider
    bool providerConfigChanged = false;  // the provider's configuration file was written
};

class ProgramSettingsDialog {
public:
    virtual ~ProgramSettingsDialog() = default;
    // False when it was cancelled (config unchanged). After "&Save" the
    // answer names the provider library the user chose (already test-loaded
    // when it changed) and config holds the dialog's other changes, m_dirty
    // set when there are any.
    virtual bool AskProgramSettings(CConfig& config, ProgramSettingsAnswer& answer) = 0;
};
