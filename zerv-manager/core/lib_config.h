#pragma once
// The transport keys of the provider's configuration file, "zervconfig.json"
// in "$HOME/.zerv": the networked device's address, port and CA bundle. Every
// other key of the file, the USB identity ("vid", "pid", "usagePage") among
// them, survives a save. One object serves one action: made, loaded, read or
// changed, saved, dropped.

#include "logtarget.h"
#include "manager_config.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

class CLibConfig {
public:
    // Computes the file path and creates its folder (owner only) when missing.
    explicit CLibConfig(ostra::ILogTarget* log);  // not owned; null: silent

    // Reads the whole file (at most kMaxSettingsSize bytes). A missing file
    // changes nothing. One that cannot be read, is no JSON or whose root is
    // neither an object nor null is logged ("Failed to parse lib config") and
    // moved aside as "zervconfig.json.bad"; the fields keep their values.
    void Load();
    // Writes the fields into the document and the document whole to a
    // temporary file renamed over the old one. An empty address removes only
    // "address", "port" and "cacertbundle". False, with the file unchanged
    // and "Failed to save lib config" logged, when the port is outside
    // 1..65535 while an address is set, the document cannot take the keys,
    // the file in place was never read whole or changed since it was read,
    // or the write fails.
    bool Save();

    std::string m_address;   // empty: no network transport
    int32_t m_port = -1;     // -1: none
    std::string m_caBundle;  // path of the PEM CA file
    ostra::ILogTarget* m_log = nullptr;
    std::string m_path;
    nlohmann::json m_document;

private:
    void Failure(const char* what, const std::string& reason);
    CConfig::FileIdentity m_file;  // the file as Load read it or Save wrote it
    bool m_mayReplace = true;      // false: a file is there that was never read whole
};

// "$HOME/" ("$USERPROFILE/" when HOME is unset) appended to out; out stays as
// it was when neither is set.
void GetHomeDirectory(std::string& out);
bool DirectoryExists(const std::string& path);
// Creates the directory, owner only; a failure is not reported.
void MakeDirectory(const std::string& path);
const char* GetPathSeparator();

// The settings dialog's connection test: one TLS connection to the daemon,
// its certificate verified against the CA bundle and the address, closed at
// once. The whole attempt (connect and handshake) gives up after timeoutMs.
// lastMessage: the last line the TLS client logged (the reason of a failure,
// such as "Certificate verification failed: ..." or "Last error was: ...").
// Every line also goes to log (not owned; null: silent).
bool TestTlsConnection(const std::string& address, int32_t port, const std::string& caBundle, int timeoutMs,
                       ostra::ILogTarget* log, std::string& lastMessage);
