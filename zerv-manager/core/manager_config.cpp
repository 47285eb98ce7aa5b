#include "manager_config.h"

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

const char* const kDefaultUpdateServer = "https://update.ostrane.com";

namespace {

constexpr const char* kSettingsFile = "zerv_manager.json";
constexpr const char* kDateFormat = "%Y-%m-%dT%H:%M:%S";

}  // namespace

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

void CConfig::LoadConfig() {
    m_updateCheck = true;
    m_dirty = false;
    std::ifstream in(static_cast<const char*>(m_path.fn_str()), std::ios::binary);
    if (!in) return;
    try {
        m_document = nlohmann::json::parse(in);
        const nlohmann::json& doc = m_document;
        if (doc.contains("pkcs11_lib") && doc["pkcs11_lib"].is_string())
            m_pkcs11Lib = doc["pkcs11_lib"].get<std::string>();
        if (doc.contains("lastCheck") && doc["lastCheck"].is_string()) {
            wxString text = wxString::FromUTF8(doc["lastCheck"].get<std::string>());
            wxDateTime parsed;
            wxString::const_iterator end;
            if (!parsed.ParseFormat(text, kDateFormat, &end)) {
                wxLogMessage("Failed to parse date");
            } else {
                m_lastCheck = parsed;
                if (end != text.end()) wxLogMessage("Failed to parse date");
            }
        }
        if (doc.contains("updatechk") && doc["updatechk"].is_boolean() && !doc["updatechk"].get<bool>())
            m_updateCheck = false;
        if (doc.contains("updateServer") && doc["updateServer"].is_string())
            m_updateServer = doc["updateServer"].get<std::string>();
        if (doc.contains("updateServerCA") && doc["updateServerCA"].is_string())
            m_updateServerCA = doc["updateServerCA"].get<std::string>();
    } catch (const std::exception& e) {
        wxLogMessage("Failed to parse config");
        wxLogDebug("%s", e.what());
    }
}

void CConfig::SaveConfig() {
    std::string text;
    try {
        nlohmann::json doc = m_document;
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
        return;
    }
    std::string path(m_path.fn_str());
    std::string temp = path + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return;  // cannot write here: nothing changes, m_dirty keeps its value
        out << text;
        out.flush();
        if (!out) {
            out.close();
            std::remove(temp.c_str());
            wxLogMessage("Failed to save config");
            return;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        wxLogMessage("Failed to save config");
        return;
    }
    m_dirty = false;
}

bool CConfig::IsUpdateCheckDue(const wxDateTime& now) const {
    return m_updateCheck && m_lastCheck.IsEarlierThan(now - wxDateSpan::Week());
}
