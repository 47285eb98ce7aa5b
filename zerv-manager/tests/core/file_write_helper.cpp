// A small program that saves one kind of file the way the manager does, for
// the tests that kill a write at each of its steps or let the disk fill:
//   file_write_helper KIND TARGET [created|part|rename]
// KIND: backup, signature, csr, public-key, daemon-key, settings,
// provider-config. The content is about 200 KiB, so the write takes several
// parts. With a step named, the process kills itself (SIGKILL) there. Exit 0
// when the file was saved; 1 with the reason on standard output when not.

#include "backup_file.h"
#include "crypto_utils.h"
#include "file_writer.h"
#include "lib_config.h"
#include "manager_config.h"

#include <wx/init.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

FileWriteStep g_killAt;

int KillAt(FileWriteStep step, const std::string&)
{
    if (step == g_killAt)
        raise(SIGKILL);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string kind = argv[1], target = argv[2];
    if (argc > 3) {
        const std::string step = argv[3];
        g_killAt = step == "created" ? FileWriteStep::kCreated
                   : step == "part"  ? FileWriteStep::kWrotePart
                                     : FileWriteStep::kBeforeRename;
        SetFileWriteHook(KillAt);
    }
    wxInitializer init;
    const std::string content(200 * 1024, 'n');
    std::string why;
    bool saved = false;
    if (kind == "backup") {
        saved = WriteBackupFile(wxString(target.c_str(), wxConvFile), reinterpret_cast<const uint8_t*>(content.data()),
                                content.size(), why);
    } else if (kind == "signature" || kind == "csr" || kind == "public-key") {
        saved = WriteFileAtomically(target, content.data(), content.size(), FileAccess::kShared, why);
    } else if (kind == "daemon-key") {
        CCryptoUtils utils;
        std::string key = content, csr = "request";
        saved = utils.SavePrivateKeyPem(why, target, key, csr) == CKR_OK;
    } else if (kind == "settings") {
        CConfig config;
        config.m_path = wxString(target.c_str(), wxConvFile);
        config.LoadConfig();
        config.m_pkcs11Lib = content;
        saved = config.SaveConfig();
        why = config.m_failure;
    } else if (kind == "provider-config") {
        CLibConfig config(nullptr);
        config.m_path = target;
        config.Load();
        config.m_address = "localhost";
        config.m_port = 9000;
        config.m_caBundle = content;
        saved = config.Save();
        why = config.m_failure;
    } else {
        return 2;
    }
    if (saved)
        return 0;
    std::printf("failed: %s\n", why.c_str());
    return 1;
}
