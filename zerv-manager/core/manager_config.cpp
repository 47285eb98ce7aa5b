#include "manager_config.h"

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/strconv.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

const char* const kDefaultUpdateServer = "https://update.ostrane.com";

namespace {

constexpr const char* kSettingsFile = "zerv_manager.json";
constexpr const char* kDateFormat = "%Y-%m-%dT%H:%M:%S";
constexpr const char* kAsideSuffix = ".bad";
// A save writes "zerv_manager.json.tmp.PID" first.
constexpr const char* kTemporaryInfix = ".tmp.";

CConfig::FileIdentity IdentityOf(const struct stat& st) {
    CConfig::FileIdentity identity;
    identity.known = true;
    identity.device = static_cast<uint64_t>(st.st_dev);
    identity.inode = static_cast<uint64_t>(st.st_ino);
    identity.size = static_cast<uint64_t>(st.st_size);
    identity.modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    identity.modifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return identity;
}

// Removes the temporary files that saves of this or an ended process left
// (a save killed between writing and renaming); a running process's save is
// left alone.
void RemoveStaleTemporaries(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + kTemporaryInfix;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() || name.size() > prefix.size() + 9)
            continue;
        std::string digits = name.substr(prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(digits));
        if (pid != getpid() && pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH)) continue;
        std::string file = folder + "/" + name;
        struct stat st;
        if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(file.c_str()) == 0)
            wxLogMessage("Removed %s, left by an unfinished save", wxString(file.c_str(), wxConvFile));
    }
    closedir(dir);
}

}  // namespace

std::string ReadSettingsFile(const std::string& path, std::string& text, CConfig::FileIdentity& identity) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::string();
        identity.known = true;
        return std::string("cannot open it: ") + std::strerror(errno);
    }
    struct stat st;
    std::string failure;
    if (fstat(fd, &st) != 0) {
        failure = std::string("cannot read it: ") + std::strerror(errno);
        close(fd);
        identity.known = true;
        return failure;
    }
    if (!S_ISREG(st.st_mode)) {
        failure = "it is not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > kMaxSettingsSize) {
        failure = "the file is larger than 1 MiB";
    } else {
        // One byte more than its size shows a file that grew since fstat.
        text.resize(static_cast<size_t>(st.st_size) + 1);
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = read(fd, &text[got], text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = std::string("cannot read it: ") + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        if (failure.empty() && got > static_cast<size_t>(st.st_size)) failure = "the file grew while it was read";
    }
    identity = IdentityOf(st);
    close(fd);
    return failure;
}

namespace {

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ReplaceFileWhole(const std::string& path, const std::string& text) {
    std::string temp = path + kTemporaryInfix + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = WriteAll(fd, text) && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

CConfig::FileIdentity CurrentFileIdentity(const std::string& path, bool& failed) {
    struct stat st;
    failed = false;
    if (stat(path.c_str(), &st) == 0) return IdentityOf(st);
    failed = errno != ENOENT;
    return CConfig::FileIdentity();
}

wxString DataDirectory() { return wxStandardPaths::Get().GetUserDataDir(); }

bool CreateDataDirectory(const wxString& path) {
    if (wxFileName::DirExists(path)) return true;
    // Owner only: the folder holds the settings, which name the library the
    // program loads and runs.
    return wxFileName::Mkdir(path, 0700);
}

CConfig::CConfig()
    : m_lastCheck(wxDateTime::UNow()), m_updateServer(kDefaultUpdateServer),
      m_path(wxFileName(DataDirectory(), kSettingsFile).GetFullPath()) {}

bool CConfig::FileIdentity::operator==(const FileIdentity& other) const {
    return known == other.known && device == other.device && inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds;
}

void CConfig::LoadConfig() {
    m_updateCheck = true;
    m_dirty = false;
    std::string path(m_path.fn_str());
    RemoveStaleTemporaries(path);
    m_file = FileIdentity();
    m_mayReplace = true;

    std::string text;
    std::string failure = ReadSettingsFile(path, text, m_file);
    if (failure.empty() && !m_file.known) return;  // no file yet: the defaults
    nlohmann::json document;
    if (failure.empty()) {
        try {
            document = nlohmann::json::parse(text);
            if (!document.is_object()) failure = "the document is not a JSON object";
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) {
        // The parser quotes what it read last, which may be the broken bytes:
        // they are shown as octal escapes.
        wxLogMessage("Failed to parse config: %s",
                     wxString(failure.c_str(), wxMBConvUTF8(wxMBConvUTF8::MAP_INVALID_UTF8_TO_OCTAL)));
        m_file = FileIdentity();
        MoveAside(path);
        return;
    }
    m_document = std::move(document);
    const nlohmann::json& doc = m_document;
    auto typed = [&doc](const char* key, bool (nlohmann::json::*is)() const noexcept, bool orNull = false) {
        auto it = doc.find(key);
        if (it == doc.end()) return false;
        if (((*it).*is)() || (orNull && it->is_null())) return true;
        wxLogMessage("Config key \"%s\" is not a %s: its default is used", key,
                     is == &nlohmann::json::is_boolean ? "boolean" : "string");
        return false;
    };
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
            if (stop != value.end()) wxLogMessage("Failed to parse date");
        }
    }
    if (typed("updatechk", &nlohmann::json::is_boolean) && !doc["updatechk"].get<bool>()) m_updateCheck = false;
    if (typed("updateServer", &nlohmann::json::is_string))
        m_updateServer = doc["updateServer"].get<std::string>();
    if (typed("updateServerCA", &nlohmann::json::is_string))
        m_updateServerCA = doc["updateServerCA"].get<std::string>();
}

bool MoveFileAside(const std::string& path) {
    std::string aside = path + kAsideSuffix;
    if (std::rename(path.c_str(), aside.c_str()) == 0) {
        wxLogMessage("The unusable config was moved to %s", wxString(aside.c_str(), wxConvFile));
        return true;
    }
    wxLogMessage("Failed to move the config aside: %s", wxString::FromUTF8(std::strerror(errno)));
    return false;
}

void CConfig::MoveAside(const std::string& path) {
    // Still in place and never read whole: no save may replace it.
    if (!MoveFileAside(path)) m_mayReplace = false;
}

bool CConfig::SaveConfig() {
    std::string path(m_path.fn_str());
    if (!m_mayReplace) {
        wxLogMessage("Failed to save config: the file in place was never read");
        return false;
    }
    bool failed = false;
    FileIdentity current = CurrentFileIdentity(path, failed);
    if (failed) {
        wxLogMessage("Failed to save config: %s", wxString::FromUTF8(std::strerror(errno)));
        return false;
    }
    if (current.known && !(current == m_file)) {
        wxLogMessage("Failed to save config: the file changed since it was read");
        return false;
    }
    std::string text;
    try {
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
        wxLogMessage("Failed to save config");
        wxLogDebug("%s", e.what());
        return false;
    }
    if (!ReplaceFileWhole(path, text)) {
        wxLogMessage("Failed to save config");
        return false;
    }
    m_file = CurrentFileIdentity(path, failed);
    m_dirty = false;
    return true;
}

bool CConfig::IsUpdateCheckDue(const wxDateTime& now) const {
    return m_updateCheck && m_lastCheck.IsEarlierThan(now - wxDateSpan::Week());
}
