#pragma once
// The provider's configuration file "zervconfig.json": where it is looked
// for, which copy counts (the trust rule), and the bounds on reading it.
// Stated once for the provider, which reads the file, and the manager, whose
// settings dialog edits the copy in force; a change here changes both.
//
// Header-only and POSIX only: the manager includes it without the provider's
// context. The nesting bound of the file's JSON is in json_depth.h.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json_depth.h"
#include "regular_file.h"

namespace zerv {

constexpr const char kConfigFileName[] = "zervconfig.json";
// Larger configuration files are not read.
constexpr off_t kMaxConfigFileSize = 1024 * 1024;

// Why a configuration file is not read when it is larger.
inline std::string ConfigTooLargeText() { return "larger than " + SizeText(kMaxConfigFileSize); }

// Why the provider uses no configuration file in the folder dir (ending in
// '/' or not): empty when it is owned by the user or root and others may not
// write in it.
inline std::string UntrustedFolder(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        int error = errno;
        // The folder as named, without its trailing '/': a link to nothing?
        std::string named = dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
        struct stat link;
        if (error == ENOENT && lstat(named.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return "in a folder named by a link to nothing";
        return std::string("in a folder that cannot be looked at: ") + std::strerror(error);
    }
    if (!S_ISDIR(st.st_mode))
        return "in something that is not a folder";
    if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & S_IWOTH))
        return "in a folder that others may write";
    return std::string();
}

// The folder (ending in '/') of path as named.
inline std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

enum class ConfigFileState {
    kMissing,  // no file to read (why set when it exists but cannot be opened)
    kSkipped,  // there, but the trust rule refuses it (why set)
    kTrusted,  // the provider reads it
};

// Opens path and applies the trust rule, as ssh treats its own files: a
// regular file owned by the user or root that neither group nor others may
// write, at most kMaxConfigFileSize bytes, in a folder owned by the user or
// root that others may not write, both the folder it is named in and, after
// links are followed, the folder the file opened is in. The file decides where PINs are sent, so
// one planted by another user (in a shared folder the program was started
// from) is not used. kTrusted with fd set leaves the file open there for the
// caller to read and close; otherwise nothing stays open.
inline ConfigFileState OpenTrustedConfig(const std::string& path, int* fd, std::string& why)
{
    why.clear();
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            why = std::strerror(errno);
        return ConfigFileState::kMissing;
    }
    struct stat st;
    if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != geteuid() && st.st_uid != 0)
        why = "not owned by the user or root";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = "writable by others";
    else if (st.st_size > kMaxConfigFileSize)
        why = ConfigTooLargeText();
    else
        why = UntrustedFolder(FolderOf(path));
    if (why.empty()) {
        // The rule holds for the file opened: when path is a link (or lies
        // in a linked folder), the folder the file really is in counts too.
        char* real = realpath(path.c_str(), nullptr);
        struct stat again;
        if (!real || stat(real, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)
            why = "replaced while it was opened";
        else
            why = UntrustedFolder(FolderOf(real));
        free(real);
    }
    if (!why.empty() || fd == nullptr)
        close(file);
    else
        *fd = file;
    return why.empty() ? ConfigFileState::kTrusted : ConfigFileState::kSkipped;
}

// The folder "$HOME/.zerv/" ("$USERPROFILE/.zerv/" when HOME is unset,
// ".zerv/" with neither), ending in '/'.
inline std::string HomeConfigFolder()
{
    const char* home = std::getenv("HOME");
    if (!home)
        home = std::getenv("USERPROFILE");
    return home ? std::string(home) + "/.zerv/" : std::string(".zerv/");
}

// The folder (ending in '/') whose configuration file the provider reads, in
// this order: the current directory when its file is trusted; else
// HomeConfigFolder() when it is a folder whose file is trusted; else the
// folder of the running program (the host, not the library), whose file is
// not looked at here (the reader tries it; empty when it has no folder).
// notice(path, why) is called for each file looked at and not used that
// exists (why: the open's failure or the trust rule's refusal; skipped is
// true for the latter).
template <typename Notice>
std::string FindConfigFolder(const std::string& fileName, Notice&& notice)
{
    std::string why;
    ConfigFileState state = OpenTrustedConfig(fileName, nullptr, why);
    if (state == ConfigFileState::kTrusted) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd))
            return std::string(cwd) + "/";
    } else if (!why.empty()) {
        notice(fileName, why, state == ConfigFileState::kSkipped);
    }
    std::string dir = HomeConfigFolder();
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        state = OpenTrustedConfig(dir + fileName, nullptr, why);
        if (state == ConfigFileState::kTrusted)
            return dir;
        if (!why.empty())
            notice(dir + fileName, why, state == ConfigFileState::kSkipped);
    }
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return std::string();
    std::string path(exe, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace zerv
