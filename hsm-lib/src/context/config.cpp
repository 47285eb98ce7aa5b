// Reading "zervconfig.json" once, when the context is created.

#include "context.h"

#include "enumeration.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Larger files are not read.
constexpr off_t kMaxConfigSize = 1024 * 1024;

enum class ConfigFile { Missing, Skipped, Read };

// Opens and reads a configuration file that the running user can trust, as
// ssh treats its own: a regular file owned by the user or root that neither
// group nor others may write, in a folder owned by the user or root that
// others may not write. The file decides where PINs are sent, so one planted
// by another user (for example in a shared folder the program was started
// from) is skipped with a line on standard error.
ConfigFile ReadTrusted(const std::string& path, std::string* text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            ostra::ReportOnce("cannot read " + path + ": " + strerror(errno));
        return ConfigFile::Missing;
    }
    std::string why;
    struct stat st;
    uid_t me = geteuid();
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat dst;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != me && st.st_uid != 0)
        why = "not owned by the user or root";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = "writable by others";
    else if (stat(dir.c_str(), &dst) != 0 || (dst.st_uid != me && dst.st_uid != 0) || (dst.st_mode & S_IWOTH))
        why = "in a folder that others may write";
    else if (st.st_size > kMaxConfigSize)
        why = "larger than 1 MiB";
    if (!why.empty()) {
        close(fd);
        ostra::Report("ignoring " + path + ": " + why);
        return ConfigFile::Skipped;
    }
    if (text) {
        text->clear();
        char buffer[8192];
        ssize_t n;
        while (text->size() <= static_cast<size_t>(kMaxConfigSize) &&
               ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
            if (n > 0)
                text->append(buffer, static_cast<size_t>(n));
        if (text->size() > static_cast<size_t>(kMaxConfigSize)) {  // grew after the check
            close(fd);
            ostra::Report("ignoring " + path + ": larger than 1 MiB");
            return ConfigFile::Skipped;
        }
    }
    close(fd);
    return ConfigFile::Read;
}

bool CanOpen(const std::string& path) { return ReadTrusted(path, nullptr) == ConfigFile::Read; }

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any JSON number, read as a 32-bit signed integer with the fraction dropped.
bool ReadNumber(const nlohmann::json& object, const char* key, int32_t& out)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return false;
    if (it->is_number_float())  // clamped first: converting a double beyond 64 bits is undefined
        out = static_cast<int32_t>(static_cast<int64_t>(std::clamp(it->get<double>(), -9.2e18, 9.2e18)));
    else if (it->is_number_unsigned())
        out = static_cast<int32_t>(it->get<uint64_t>());
    else
        out = static_cast<int32_t>(it->get<int64_t>());
    return true;
}

// A TCP port: 1 to 65535 (a fraction dropped); anything else counts as absent.
bool ReadPort(const nlohmann::json& object, const char* key, int32_t& out)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return false;
    double value = it->is_number_float()      ? std::trunc(it->get<double>())
                   : it->is_number_unsigned() ? static_cast<double>(it->get<uint64_t>())
                                              : static_cast<double>(it->get<int64_t>());
    if (!(value >= 1 && value <= 65535))
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

std::string GetConfigDir(const std::string& fileName)
{
    if (CanOpen(fileName)) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd))
            return std::string(cwd) + "/";
    }
    const char* home = getenv("HOME");
    if (!home)
        home = getenv("USERPROFILE");
    std::string dir = home ? std::string(home) + "/.zerv/" : std::string(".zerv/");
    if (IsDirectory(dir) && CanOpen(dir + fileName))
        return dir;

    // The folder of the host program, not of this library.
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return std::string();
    std::string path(exe, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void CContext::LoadConfig()
{
    const std::string fileName = "zervconfig.json";
    const std::string path = GetConfigDir(fileName) + fileName;
    std::string text;
    if (ReadTrusted(path, &text) != ConfigFile::Read) {
        log(ostra::LOG_INFO, "Config file not found.");
        return;
    }
    std::istringstream file(text);
    try {
        nlohmann::json root;
        file >> root;
        if (root.is_null())
            root = nlohmann::json::object();
        if (!root.is_object()) {
            ostra::ReportOnce("cannot use " + path + ": it holds no JSON object");
            throw std::runtime_error("config root is not an object");
        }

        auto logging = root.find("logging");
        if (logging != root.end() && logging->is_object()) {
            auto enabled = logging->find("enabled");
            if (enabled != logging->end() && enabled->is_boolean() && !enabled->get<bool>()) {
                m_log.setLevel(kLogDisabled);
            } else {
                int32_t level;
                if (ReadNumber(*logging, "loglevel", level))
                    m_log.setLevel(level);
                auto logfile = logging->find("logfile");
                if (logfile != logging->end() && logfile->is_string()) {
                    m_log.openFile(logfile->get<std::string>());
                }
                auto console = logging->find("logconsole");
                m_log.setConsole(console != logging->end() && console->is_boolean() && console->get<bool>());
            }
        }

        auto transport = root.find("transport");
        if (transport != root.end() && transport->is_object()) {
            int32_t value;
            if (ReadNumber(*transport, "vid", value))
                m_vid = static_cast<uint32_t>(value);
            if (ReadNumber(*transport, "pid", value))
                m_pid = static_cast<uint32_t>(value);
            if (ReadNumber(*transport, "usagePage", value))
                m_usagePage = static_cast<uint32_t>(value);
            auto address = transport->find("address");
            int32_t port;
            if (address != transport->end() && address->is_string() && ReadPort(*transport, "port", port)) {
                m_port = port;
                m_address = address->get<std::string>();
                // Required with a daemon: without it the device is looked for on USB.
                auto bundle = transport->find("cacertbundle");
                if (bundle == transport->end() || !bundle->is_string())
                    ostra::ReportOnce(path +
                                      ": \"transport\" names a daemon but no \"cacertbundle\" file; "
                                      "using USB devices instead");
                m_caBundle = transport->at("cacertbundle").get<std::string>();  // the parser's text for the log
                m_networked = true;
                log(ostra::LOG_INFO, "Connecting to IP transport.");
                m_slotEnumerator = EnumerateIPSlots;
                m_transportFactory = CreateIPTransport;
            }
        }

        // A wait of 0 or less, or of more than a day, is no usable bound: such
        // a value keeps the default.
        const int32_t kLongestWaitMs = 24 * 60 * 60 * 1000;
        int32_t wait;
        if (ReadNumber(root, "timeout", wait) && wait > 0 && wait <= kLongestWaitMs)
            m_timeout = wait;
        if (ReadNumber(root, "keytimeout", wait) && wait > 0 && wait <= kLongestWaitMs)
            m_keyTimeout = wait;

        // The HID waits, shortened for emulated devices; a real device needs
        // the defaults. A settle time may be 0, a probe wait must leave the
        // device time to answer; longer than 10 s keeps the default.
        auto hidWaits = root.find("hidwaits");
        if (hidWaits != root.end() && hidWaits->is_object()) {
            if (ReadNumber(*hidWaits, "settle", wait) && wait >= 0 && wait <= 10000)
                m_hidSettleMs = wait;
            if (ReadNumber(*hidWaits, "probe", wait) && wait > 0 && wait <= 10000)
                m_hidProbeMs = wait;
        }
    } catch (const nlohmann::json::parse_error& e) {
        ostra::ReportOnce("cannot parse " + path + ": " + e.what());
        log(ostra::LOG_WARN, "Failed to parse config");
        log(ostra::LOG_DEBUG, e.what());
    } catch (const std::exception& e) {
        log(ostra::LOG_WARN, "Failed to parse config");
        log(ostra::LOG_DEBUG, e.what());
    }
}
