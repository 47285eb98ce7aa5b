#pragma once
// The transport keys of the provider's configuration file "zervconfig.json":
// the networked device's address, port and CA bundle. The file edited is the
// one in force, found as the provider finds it (zerv/config_file.h: the
// current directory, "$HOME/.zerv/", the program's folder, each only when the
// trust rule accepts it); with none in force, or when the one in force is the
// program folder's and the user may not replace it, it is
// "$HOME/.zerv/zervconfig.json", which the provider reads before that. Every other key of the file, the USB
// identity ("vid", "pid", "usagePage") among them, survives a save. One
// object serves one action: made, loaded, read or changed, saved, dropped.

#include "logtarget.h"
#include "manager_config.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

class CLibConfig {
public:
    // Finds the file in force; with none, takes the home folder's file and
    // creates its folder (owner only) when missing.
    explicit CLibConfig(ostra::ILogTarget* log);  // not owned; null: silent

    // Reads the file (at most kMaxSettingsSize bytes) as the provider reads
    // it: the first JSON value counts, whatever follows it. A missing file
    // changes nothing. The file is never moved, renamed or written here: one
    // that cannot be used (unreadable, no JSON, a root that is neither an
    // object nor null, nested deeper than zerv::kMaxJsonDepth (checked before
    // it is parsed), a "cacertbundle" that is no string, or a home folder's
    // file the provider skips by the trust rule) is logged ("Failed to parse
    // lib config") and Unusable() says why; the fields keep their values.
    void Load();
    // After Load: a file is there (false: a save creates it).
    bool Exists() const { return m_file.known; }
    // Why the file in place cannot be used (empty: it can, or there is none).
    const std::string& Unusable() const { return m_unusable; }
    // Writes the fields into the document and the document whole through the
    // atomic writer. An empty address removes only "address", "port" and
    // "cacertbundle"; every other key stays. An unusable file is replaced
    // only when m_replaceUnusable is set (the user agreed): it is first moved
    // aside whole (MoveFileAside) and m_movedAside names the copy. False,
    // with the file unchanged and "Failed to save lib config" logged, when
    // the port is outside 1..65535 while an address is set, the document
    // cannot take the keys, an unusable file may not be replaced, the file
    // changed since it was read, the provider would not read a file in its
    // folder, or the write fails (why in m_failure).
    bool Save();

    bool m_replaceUnusable = false;
    std::string m_movedAside;  // after Save: where the unusable file went
    std::string m_failure;     // after a failed Save: why

    std::string m_address;   // empty: no network transport
    int32_t m_port = -1;     // -1: none
    std::string m_caBundle;  // path of the PEM CA file
    ostra::ILogTarget* m_log = nullptr;
    std::string m_path;
    // The files the provider looks at first and does not use, each as
    // "PATH: why" (planted by another user, writable by others, unreadable).
    std::vector<std::string> m_notUsed;
    // The program folder's file in force that the user may not replace: the
    // home folder's file at m_path is edited instead and, once saved, takes
    // precedence over it (empty: none).
    std::string m_overridden;
    nlohmann::json m_document;

private:
    void Failure(const char* what, const std::string& reason);
    CConfig::FileIdentity m_file;  // the file as Load read it or Save wrote it
    std::string m_unusable;
    std::string m_skipped;  // why the provider skips the file at m_path (empty: it does not)
};

// The provider configuration file in force: the path of the file the
// provider reads in this process, or empty when it reads none. notUsed (when
// given) receives "PATH: why" for each file looked at first and not used.
std::string ProviderConfigInForce(std::vector<std::string>* notUsed = nullptr);

bool DirectoryExists(const std::string& path);
// Creates the directory, owner only; a failure is not reported.
void MakeDirectory(const std::string& path);

// The settings dialog's connection test: one TLS connection to the daemon,
// its certificate verified against the CA bundle and the address, closed at
// once. The whole attempt (connect and handshake) gives up after timeoutMs.
// lastMessage: the last line the TLS client logged (the reason of a failure,
// such as "Certificate verification failed: ..." or "Last error was: ...").
// Every line also goes to log (not owned; null: silent).
bool TestTlsConnection(const std::string& address, int32_t port, const std::string& caBundle, int timeoutMs,
                       ostra::ILogTarget* log, std::string& lastMessage);
