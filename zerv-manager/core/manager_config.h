#pragma once
// The manager's own settings, kept in "zerv_manager.json" in the per-user data
// directory: written compactly on one line with the keys sorted; keys the
// program does not read survive a save.

#include <nlohmann/json.hpp>

#include <wx/datetime.h>
#include <wx/string.h>

#include <string>

// The update server's address and the CA bundle its certificate must chain to
// (empty: the system's trust store).
extern const char* const kDefaultUpdateServer;

class CConfig {
public:
    CConfig();
    // Reads the file; a missing or unreadable file leaves the defaults.
    void LoadConfig();
    // Writes the whole file to a temporary file beside it and renames it over
    // the old one, so a failed write never leaves a truncated file.
    void SaveConfig();
    // True when the check is on and the last one started more than a week ago.
    bool IsUpdateCheckDue(const wxDateTime& now = wxDateTime::Now()) const;

    std::string m_pkcs11Lib;      // UTF-8; empty: the default provider
    wxDateTime m_lastCheck;
    bool m_updateCheck = true;
    bool m_dirty = false;
    std::string m_updateServer;   // "updateServer": base address of the update server
    std::string m_updateServerCA; // "updateServerCA": CA bundle path; empty: system trust store
    wxString m_path;
    nlohmann::json m_document;
};

// The per-user data directory of the application ($HOME/.Ostrane Device Manager).
wxString DataDirectory();

// Creates the data directory (owner only) when it does not exist.
bool CreateDataDirectory(const wxString& path);
