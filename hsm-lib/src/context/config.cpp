// Reading "zervconfig.json" once, when the context is created.

#include "context.h"

#include "enumeration.h"

#include "zerv/config_file.h"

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

using zerv::ConfigFileState;

// Says on standard error why a file looked at is not used: a refusal by the
// trust rule each time, an open that failed once.
void Notice(const std::string& path, const std::string& why, bool skipped)
{
    if (skipped)
        ostra::Report("ignoring " + path + ": " + why);
    else
        ostra::ReportOnce("cannot read " + path + ": " + why);
}

// Reads a configuration file that the trust rule accepts (zerv/config_file.h).
bool ReadTrusted(const std::string& path, std::string& text)
{
    int fd = -1;
    std::string why;
    ConfigFileState state = zerv::OpenTrustedConfig(path, &fd, why);
    if (state != ConfigFileState::kTrusted) {
        if (!why.empty())
            Notice(path, why, state == ConfigFileState::kSkipped);
        return false;
    }
    text.clear();
    char buffer[8192];
    ssize_t n;
    const size_t limit = static_cast<size_t>(zerv::kMaxConfigFileSize);
    while (text.size() <= limit && ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (text.size() > limit) {  // grew after the check
        Notice(path, zerv::ConfigTooLargeText(), true);
        return false;
    }
    return true;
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

std::string GetConfigDir(const std::string& fileName) { return zerv::FindConfigFolder(fileName, Notice); }

void CContext::LoadConfig()
{
    const std::string fileName = zerv::kConfigFileName;
    const std::string path = GetConfigDir(fileName) + fileName;
    std::string text;
    if (!ReadTrusted(path, text)) {
        log(ostra::LOG_INFO, "Config file not found.");
        return;
    }
    // Refused before it is parsed: nothing recurses on a deeper document.
    if (const std::string why = zerv::JsonNestingRefusal(text); !why.empty()) {
        ostra::ReportOnce("cannot parse " + path + ": " + why);
        log(ostra::LOG_WARN, "Failed to parse config");
        log(ostra::LOG_DEBUG, why);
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
