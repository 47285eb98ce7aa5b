#pragma once
// The manager's own settings, kept in "zerv_manager.json" in the per-user data
// directory: written compactly on one line with the keys sorted; keys the
// program does not read survive a save. A file that cannot be used is moved
// aside whole, to "zerv_manager.json.bad" or the first free "....bad.N", so
// every earlier copy is kept.

#include <nlohmann/json.hpp>

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <string>

// The update server's address and the CA bundle its certificate must chain to
// (empty: the system's trust store).
extern const char* const kDefaultUpdateServer;

class CConfig {
public:
    CConfig();
    // Reads the file and removes the temporary files of earlier saves that
    // were killed. m_movedAside names the copy when the file was moved aside.
    // A missing file leaves the defaults silently. A file that cannot be
    // read, is larger than kMaxSettingsSize (checked before it is read), is
    // nested deeper than zerv::kMaxJsonDepth (checked before it is parsed),
    // is no JSON or no JSON object is logged ("Failed to parse config:
    // REASON") and moved aside; the defaults apply. A known key of the wrong
    // type is logged and its default used; the other keys are kept.
    void LoadConfig();
    // Writes the whole file to a temporary file beside it and renames it over
    // the old one, so a failed write never leaves a truncated file. The old
    // file is replaced only when it is the one the last load or save read or
    // wrote whole; otherwise nothing is written and m_dirty keeps its value.
    // False when nothing was written; m_failure then says why (the writer's
    // reason, such as "Cannot write PATH: No space left on device.").
    bool SaveConfig();
    // True when the check is on and the last one started more than a week ago.
    bool IsUpdateCheckDue(const wxDateTime& now = wxDateTime::Now()) const;

    std::string m_pkcs11Lib;  // UTF-8; empty: the default provider
    wxDateTime m_lastCheck;
    bool m_updateCheck = true;
    bool m_dirty = false;
    std::string m_updateServer;    // "updateServer": base address of the update server
    std::string m_updateServerCA;  // "updateServerCA": CA bundle path; empty: system trust store
    wxString m_path;
    nlohmann::json m_document;
    // Where the last load moved an unusable file (empty: it moved none); the
    // window tells the user once and empties it.
    std::string m_movedAside;
    std::string m_failure;  // after a failed SaveConfig: why

    // The file as the last load read it or the last save wrote it.
    struct FileIdentity {
        bool known = false;  // false: there was no file
        uint64_t device = 0, inode = 0, size = 0;
        int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
        bool operator==(const FileIdentity& other) const;
    };

private:
    void MoveAside(const std::string& path);
    FileIdentity m_file;
    bool m_mayReplace = true;   // false: the file is there but was never read whole
    std::string m_keptBecause;  // why it could not be moved aside
};

// The largest settings file that is read.
constexpr uint64_t kMaxSettingsSize = 1024 * 1024;

// The per-user data directory of the application ($HOME/.Ostrane Device Manager).
wxString DataDirectory();

// Creates the data directory (owner only) when it does not exist.
bool CreateDataDirectory(const wxString& path);

// The file helpers of the settings files (this program's and the provider's).
// Reads the whole file of at most kMaxSettingsSize bytes into text. Returns why
// it cannot be used (empty: read whole, or there is none: identity.known tells
// which).
std::string ReadSettingsFile(const std::string& path, std::string& text, CConfig::FileIdentity& identity);
// Parses a settings file's text into document, refusing it first when it is
// nested deeper than zerv::kMaxJsonDepth. firstValueOnly: as the provider
// reads its configuration, the first JSON value counts and what follows is
// not read; otherwise the whole text must be one value. Returns why it cannot
// be used (empty: parsed); the document is then left as it was.
std::string ParseSettingsJson(const std::string& text, nlohmann::json& document, bool firstValueOnly);
// Writes text through the atomic writer; false, with the file unchanged and
// why, when any step fails.
bool ReplaceFileWhole(const std::string& path, const std::string& text, std::string& why);
// The file's identity now (known false: there is none); failed: it cannot be
// looked at (errno tells why).
CConfig::FileIdentity CurrentFileIdentity(const std::string& path, bool& failed);
// Moves an unusable file aside (MoveFileAside) and logs where it went; false,
// logged and with why, when it stays in place.
bool MoveAsideAndLog(const std::string& path, std::string& aside, std::string& why);
