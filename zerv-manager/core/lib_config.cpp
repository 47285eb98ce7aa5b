#include "lib_config.h"

#include "file_writer.h"
#include "zerv/config_file.h"
#include "tls_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// The keys of the network transport; the rest of "transport" is the USB identity.
constexpr const char* kNetworkKeys[] = {"address", "port", "cacertbundle"};

// Looks where the provider looks: the folder it reads from, and what it
// passed over on the way.
std::string FindInForce(std::vector<std::string>& notUsed)
{
    auto notice = [&notUsed](const std::string& path, const std::string& why, bool) {
        // The working folder's file is looked at by its bare name.
        char cwd[PATH_MAX];
        bool bare = path.find('/') == std::string::npos && getcwd(cwd, sizeof cwd) != nullptr;
        notUsed.push_back((bare ? std::string(cwd) + "/" + path : path) + ": " + why);
    };
    const std::string name = zerv::kConfigFileName;
    std::string folder = zerv::FindConfigFolder(name, notice);
    if (folder.empty())
        return std::string();
    const std::string candidate = folder + name;
    // The program's folder is only tried by the provider: its file counts
    // when the trust rule accepts it.
    std::string why;
    zerv::ConfigFileState state = zerv::OpenTrustedConfig(candidate, nullptr, why);
    if (state == zerv::ConfigFileState::kTrusted)
        return candidate;
    if (!why.empty())
        notice(candidate, why, state == zerv::ConfigFileState::kSkipped);
    return std::string();
}

}  // namespace

std::string ProviderConfigInForce(std::vector<std::string>* notUsed)
{
    std::vector<std::string> passed;
    std::string path = FindInForce(passed);
    if (notUsed)
        *notUsed = std::move(passed);
    return path;
}

bool DirectoryExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MakeDirectory(const std::string& path) { mkdir(path.c_str(), 0700); }

namespace {

// The user may replace the file: a save renames a new file into the folder
// the file (after links) is in.
bool MayReplace(const std::string& path)
{
    char* real = realpath(path.c_str(), nullptr);
    std::string file = real ? real : path;
    free(real);
    return access(zerv::FolderOf(file).c_str(), W_OK | X_OK) == 0;
}

}  // namespace

CLibConfig::CLibConfig(ostra::ILogTarget* log) : m_log(log)
{
    m_path = FindInForce(m_notUsed);
    std::string folder = zerv::HomeConfigFolder();
    // The program's folder is read last: when its file is in force but the
    // user may not replace it (an installed program's folder is root's), the
    // home folder's file, which the provider reads before it, is edited.
    char cwd[PATH_MAX];
    const bool programFolder = !m_path.empty() && zerv::FolderOf(m_path) != folder &&
                               !(getcwd(cwd, sizeof cwd) && zerv::FolderOf(m_path) == std::string(cwd) + "/");
    if (!m_path.empty() && (!programFolder || MayReplace(m_path)))
        return;
    if (!m_path.empty())
        m_overridden = m_path;
    // None in force: the home folder's file, which the provider reads next
    // (before the program's folder). One there now is one it skips.
    m_path = folder + zerv::kConfigFileName;
    if (zerv::OpenTrustedConfig(m_path, nullptr, m_skipped) != zerv::ConfigFileState::kSkipped)
        m_skipped.clear();
    folder.pop_back();  // the trailing '/'
    if (!DirectoryExists(folder))
        MakeDirectory(folder);
}

void CLibConfig::Failure(const char* what, const std::string& reason)
{
    if (std::strcmp(what, "Failed to save lib config") == 0)
        m_failure = reason;
    if (!m_log)
        return;
    m_log->log(ostra::LOG_ERROR, what);
    if (!reason.empty())
        m_log->log(ostra::LOG_DEBUG, std::string(what) + ": " + reason);
}

void CLibConfig::Load()
{
    std::string text;
    CConfig::FileIdentity identity;
    std::string failure = ReadSettingsFile(m_path, text, identity);
    m_file = identity;
    m_unusable.clear();
    if (failure.empty() && !identity.known)
        return;  // no file
    if (failure.empty() && !m_skipped.empty())
        failure = "the provider does not read it: " + m_skipped;
    nlohmann::json doc;
    if (failure.empty()) {
        // As the provider reads it: the first value, the rest of the text unread.
        failure = ParseSettingsJson(text, doc, true);
        if (failure.empty() && !doc.is_object() && !doc.is_null())
            failure = "its root is no JSON object";
    }
    nlohmann::json::const_iterator transport, ca;
    if (failure.empty() && doc.is_object() && (transport = doc.find("transport")) != doc.end() &&
        transport->is_object() && (ca = transport->find("cacertbundle")) != transport->end() && !ca->is_string() &&
        !ca->is_null())
        failure = "\"cacertbundle\" is not a string";
    if (!failure.empty()) {
        Failure("Failed to parse lib config", failure);
        m_unusable = failure;
        return;
    }
    m_document = doc.is_null() ? nlohmann::json::object() : std::move(doc);
    auto found = m_document.find("transport");
    if (found == m_document.end() || !found->is_object()) {
        m_port = -1;
        m_address.clear();
        m_caBundle.clear();
        return;
    }
    auto address = found->find("address");
    auto port = found->find("port");
    if (address == found->end() || !address->is_string() || port == found->end() || !port->is_number_integer())
        return;
    int64_t value = port->get<int64_t>();
    auto bundle = found->find("cacertbundle");
    m_port = value >= 1 && value <= 65535 ? static_cast<int32_t>(value) : -1;
    m_address = address->get<std::string>();
    m_caBundle = bundle != found->end() && bundle->is_string() ? bundle->get<std::string>() : std::string();
}

bool CLibConfig::Save()
{
    m_failure.clear();
    m_movedAside.clear();
    if (!m_unusable.empty() && !m_replaceUnusable) {
        Failure("Failed to save lib config",
                "the file in place cannot be used (" + m_unusable + ") and may only be replaced on the user's word");
        return false;
    }
    if (!m_address.empty() && (m_port < 1 || m_port > 65535)) {
        Failure("Failed to save lib config", "the port is outside 1..65535");
        return false;
    }
    // A file others may replace is one the provider never reads.
    const std::string folder = m_path.substr(0, m_path.rfind('/') + 1);
    std::string untrusted = zerv::UntrustedFolder(folder.empty() ? "." : folder);
    if (!untrusted.empty()) {
        Failure("Failed to save lib config", "the provider would not read " + m_path + ": " + untrusted);
        return false;
    }
    bool failed = false;
    CConfig::FileIdentity current = CurrentFileIdentity(m_path, failed);
    if (failed) {
        Failure("Failed to save lib config", std::string("cannot look at ") + m_path + ": " + std::strerror(errno));
        return false;
    }
    if (current.known && !(current == m_file)) {
        Failure("Failed to save lib config", "the file changed since it was read");
        return false;
    }
    std::string text;
    nlohmann::json doc = m_document.is_null() ? nlohmann::json::object() : m_document;
    try {
        nlohmann::json& transport = doc["transport"];
        if (!m_address.empty()) {
            transport["address"] = m_address;
            transport["port"] = m_port;
            transport["cacertbundle"] = m_caBundle;
        } else if (transport.is_object()) {
            for (const char* key : kNetworkKeys)
                transport.erase(key);
        }
        text = doc.dump(4) + "\n";  // nlohmann's objects keep their keys sorted
    } catch (const std::exception& e) {
        Failure("Failed to save lib config", e.what());
        return false;
    }
    // The unusable file is kept whole beside the new one.
    if (!m_unusable.empty() && current.known) {
        std::string why;
        if (!MoveFileAside(m_path, m_movedAside, why)) {
            m_movedAside.clear();
            Failure("Failed to save lib config", why);
            return false;
        }
        if (m_log)
            m_log->log(ostra::LOG_WARN, "The unusable file " + m_path + " was moved to " + m_movedAside);
    }
    std::string why;
    if (!ReplaceFileWhole(m_path, text, why)) {
        // Nothing replaced it: the old file goes back where it was.
        if (!m_movedAside.empty() && rename(m_movedAside.c_str(), m_path.c_str()) == 0)
            m_movedAside.clear();
        Failure("Failed to save lib config", why);
        return false;
    }
    m_unusable.clear();
    m_document = std::move(doc);
    m_file = CurrentFileIdentity(m_path, failed);
    return true;
}

namespace {

// Keeps the last line and passes every line on.
class LastLine : public ostra::ILogTarget {
public:
    explicit LastLine(ostra::ILogTarget* next) : m_next(next) {}
    void log(int level, const std::string& text) override
    {
        m_last = text;
        if (m_next)
            m_next->log(level, text);
    }
    std::string m_last;

private:
    ostra::ILogTarget* m_next;
};

}  // namespace

bool TestTlsConnection(const std::string& address, int32_t port, const std::string& caBundle, int timeoutMs,
                       ostra::ILogTarget* log, std::string& lastMessage)
{
    LastLine lines(log);
    bool connected;
    {
        CTLSClient client(address, port, caBundle, &lines);
        connected = client.connect(timeoutMs);
    }  // the client closes the connection
    lastMessage = lines.m_last;
    return connected;
}
