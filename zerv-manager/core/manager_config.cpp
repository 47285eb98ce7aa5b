/*
 * Reads and writes the manager's settings file and provides the file helpers that the provider's
 * configuration editor also uses. LoadConfig reads the file through ReadSettingsFile and parses it
 * through ParseSettingsJson. It keeps the whole document in m_document and copies the known keys
 * into fields. SaveConfig merges those fields back into that document and writes it through
 * ReplaceFileWhole. The FileIdentity taken at load and after each save lets a save refuse a file
 * changed in between, so without a prior LoadConfig a save over an existing file is refused.
 */
#include "manager_config.h"

#include "file_reader.h"
#include "file_writer.h"

#include "zerv/json_depth.h"

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/strconv.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

const char* const kDefaultUpdateServer = "https://update.ostrane.com";

namespace {

constexpr const char* kSettingsFile = "zerv_manager.json";
constexpr const char* kDateFormat = "%Y-%m-%dT%H:%M:%S";

// Size, inode and the modification time down to nanoseconds all count, so a rewrite within the
// same second still changes the identity unless every field matches.
CConfig::FileIdentity IdentityOf(const struct stat& st)
{
    CConfig::FileIdentity identity;
    identity.known = true;
    identity.device = static_cast<uint64_t>(st.st_dev);
    identity.inode = static_cast<uint64_t>(st.st_ino);
    identity.size = static_cast<uint64_t>(st.st_size);
    identity.modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    identity.modifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return identity;
}

}  // namespace

std::string ReadSettingsFile(const std::string& path, std::string& text, CConfig::FileIdentity& identity)
{
    std::vector<unsigned char> bytes;
    std::string why;
    struct stat st;
    switch (ReadRegularFile(path, kMaxSettingsSize, bytes, why, &st)) {
    // identity is left untouched, so callers pass a fresh one and its known flag staying false is
    // what tells "no file" apart from "read".
    case ReadResult::kMissing: return std::string();
    case ReadResult::kRead:
        text.assign(bytes.begin(), bytes.end());
        identity = IdentityOf(st);
        return std::string();
    case ReadResult::kRefused: break;
    }
    // Marked known with zeroed fields, so callers treat it as a file that is there but unusable,
    // not as a missing one.
    identity.known = true;
    return why;
}

std::string ParseSettingsJson(const std::string& text, nlohmann::json& document, bool firstValueOnly)
{
    // Counted before the parser builds anything: a copy, a comparison or the
    // output of the document recurse on its depth.
    std::string tooDeep = zerv::JsonNestingRefusal(text);
    if (!tooDeep.empty())
        return tooDeep;
    try {
        nlohmann::json parsed;
        // Stream extraction stops after the first value: "{} x" yields {} here, while parse()
        // below throws on the trailing text.
        if (firstValueOnly) {
            std::istringstream in(text);
            in >> parsed;
        } else {
            parsed = nlohmann::json::parse(text);
        }
        // Assigned only after a successful parse, so any failure leaves the caller's document as
        // it was.
        document = std::move(parsed);
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

bool ReplaceFileWhole(const std::string& path, const std::string& text, std::string& why)
{
    return WriteFileAtomically(path, text.data(), text.size(), FileAccess::kOwnerOnly, why);
}

CConfig::FileIdentity CurrentFileIdentity(const std::string& path, bool& failed)
{
    struct stat st;
    failed = false;
    if (stat(path.c_str(), &st) == 0)
        return IdentityOf(st);
    // A missing file is not a failure; any other error (a denied search permission, say) sets
    // failed and leaves errno for the caller's message.
    failed = errno != ENOENT;
    return CConfig::FileIdentity();
}

wxString DataDirectory() { return wxStandardPaths::Get().GetUserDataDir(); }

bool CreateDataDirectory(const wxString& path)
{
    if (wxFileName::DirExists(path))
        return true;
    // Owner only: the folder holds the settings, which name the library the
    // program loads and runs.
    return wxFileName::Mkdir(path, 0700);
}

CConfig::CConfig()
    : m_lastCheck(wxDateTime::UNow()),
      m_updateServer(kDefaultUpdateServer),
      m_path(wxFileName(DataDirectory(), kSettingsFile).GetFullPath())
{
}

bool CConfig::FileIdentity::operator==(const FileIdentity& other) const
{
    // known is compared too, so two "no file" identities are equal.
    return known == other.known && device == other.device && inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds;
}

void CConfig::LoadConfig()
{
    m_updateCheck = true;
    m_dirty = false;
    std::string path(m_path.fn_str());
    // Saves killed before their rename left their temporary files here.
    RemoveAbandonedTemporaryFiles(std::string(wxFileName(m_path).GetPath().fn_str()));
    // Reset before reading, so a reload starts from "no file" and an earlier failed move-aside no
    // longer blocks saves.
    m_file = FileIdentity();
    m_mayReplace = true;
    m_keptBecause.clear();

    std::string text;
    std::string failure = ReadSettingsFile(path, text, m_file);
    // ReadSettingsFile reported the file missing.
    if (failure.empty() && !m_file.known)
        return;  // no file yet: the defaults
    nlohmann::json document;
    if (failure.empty()) {
        failure = ParseSettingsJson(text, document, false);
        if (failure.empty() && !document.is_object())
            failure = "the document is not a JSON object";
    }
    if (!failure.empty()) {
        // The parser quotes what it read last, which may be the broken bytes:
        // they are shown as octal escapes.
        wxLogMessage("Failed to parse config: %s",
                     wxString(failure.c_str(), wxMBConvUTF8(wxMBConvUTF8::MAP_INVALID_UTF8_TO_OCTAL)));
        // Forgotten because the file leaves this path; if the move fails, MoveAside clears
        // m_mayReplace and saves stay refused.
        m_file = FileIdentity();
        MoveAside(path);
        return;
    }
    m_document = std::move(document);
    const nlohmann::json& doc = m_document;
    // True only when the key is present with the expected type, or null when orNull. For example
    // "updatechk": "yes" is logged as not a boolean and m_updateCheck stays true.
    auto typed = [&doc](const char* key, bool (nlohmann::json::*is)() const noexcept, bool orNull = false) {
        auto it = doc.find(key);
        if (it == doc.end())
            return false;
        if (((*it).*is)() || (orNull && it->is_null()))
            return true;
        wxLogMessage("Config key \"%s\" is not a %s: its default is used", key,
                     is == &nlohmann::json::is_boolean ? "boolean" : "string");
        return false;
    };
    // A null value passes silently and leaves m_pkcs11Lib as it is; SaveConfig writes null for an
    // empty one.
    if (typed("pkcs11_lib", &nlohmann::json::is_string, true) && doc["pkcs11_lib"].is_string())
        m_pkcs11Lib = doc["pkcs11_lib"].get<std::string>();
    if (typed("lastCheck", &nlohmann::json::is_string)) {
        wxString value = wxString::FromUTF8(doc["lastCheck"].get<std::string>());
        wxDateTime parsed;
        wxString::const_iterator stop;
        if (!parsed.ParseFormat(value, kDateFormat, &stop)) {
            wxLogMessage("Failed to parse date");
        } else {
            m_lastCheck = parsed;
            // The date before the trailing text is still taken; only the leftover is logged.
            if (stop != value.end())
                wxLogMessage("Failed to parse date");
        }
    }
    // Only an explicit false turns the check off; a missing or true value keeps the true set at
    // the top.
    if (typed("updatechk", &nlohmann::json::is_boolean) && !doc["updatechk"].get<bool>())
        m_updateCheck = false;
    if (typed("updateServer", &nlohmann::json::is_string))
        m_updateServer = doc["updateServer"].get<std::string>();
    if (typed("updateServerCA", &nlohmann::json::is_string))
        m_updateServerCA = doc["updateServerCA"].get<std::string>();
}

bool MoveAsideAndLog(const std::string& path, std::string& aside, std::string& why)
{
    if (MoveFileAside(path, aside, why)) {
        wxLogMessage("The unusable file %s was moved to %s", wxString(path.c_str(), wxConvFile),
                     wxString(aside.c_str(), wxConvFile));
        return true;
    }
    wxLogMessage("Failed to move the unusable file aside: %s", wxString(why.c_str(), wxConvFile));
    aside.clear();
    return false;
}

void CConfig::MoveAside(const std::string& path)
{
    // Still in place and never read whole: no save may replace it.
    std::string aside;
    // On failure m_keptBecause holds the move's reason, which SaveConfig quotes.
    if (MoveAsideAndLog(path, aside, m_keptBecause))
        m_movedAside = aside;
    else
        m_mayReplace = false;
}

bool CConfig::SaveConfig()
{
    std::string path(m_path.fn_str());
    m_failure.clear();
    auto failed = [this](const std::string& why) {
        m_failure = why;
        wxLogMessage("Failed to save config: %s", wxString(why.c_str(), wxConvFile));
        return false;
    };
    if (!m_mayReplace)
        return failed("Cannot replace " + path + ": it could not be read and is kept as it is. " + m_keptBecause);
    bool unseen = false;
    FileIdentity current = CurrentFileIdentity(path, unseen);
    if (unseen)
        return failed("Cannot look at " + path + ": " + std::strerror(errno) + ".");
    // A file removed since the load (current unknown) is simply written anew.
    if (current.known && !(current == m_file))
        return failed("Cannot replace " + path + ": another program changed it since it was read.");
    std::string text;
    try {
        // Starting from the loaded document keeps every key this program does not read.
        nlohmann::json doc = m_document.is_object() ? m_document : nlohmann::json::object();
        if (m_pkcs11Lib.empty())
            doc["pkcs11_lib"] = nullptr;
        else
            doc["pkcs11_lib"] = m_pkcs11Lib;
        doc["updatechk"] = m_updateCheck;
        doc["lastCheck"] = std::string(m_lastCheck.Format(kDateFormat).utf8_str());
        doc["updateServer"] = m_updateServer;
        doc["updateServerCA"] = m_updateServerCA;
        text = doc.dump();  // compact; nlohmann's objects keep their keys sorted
        m_document = std::move(doc);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    std::string why;
    if (!ReplaceFileWhole(path, text, why))
        return failed(why);
    // Recorded so that the next save accepts the file this one wrote.
    m_file = CurrentFileIdentity(path, unseen);
    // Cleared only once the write succeeded.
    m_dirty = false;
    return true;
}

bool CConfig::IsUpdateCheckDue(const wxDateTime& now) const
{
    // Strictly earlier: a last check exactly seven days before now is not due yet.
    return m_updateCheck && m_lastCheck.IsEarlierThan(now - wxDateSpan::Week());
}
