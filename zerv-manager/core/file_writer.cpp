#include "file_writer.h"

#include "zerv/regular_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

namespace {

constexpr const char* kPartialInfix = ".zerv-partial-";
constexpr size_t kRandomLength = 6;
constexpr size_t kPartSize = 64 * 1024;
// A temporary name must stay within NAME_MAX (255) whatever the target's name.
constexpr size_t kMaxNameInTemporary = 200;

std::atomic<FileWriteHook> g_hook{nullptr};

// The temporary files this process is writing right now: a cleaning write in
// the same folder leaves them alone.
std::mutex g_inFlightLock;
std::set<std::string> g_inFlight;

// 0, or the errno with which a test makes this step fail.
int Step(FileWriteStep step, const std::string& target)
{
    FileWriteHook hook = g_hook.load();
    return hook ? hook(step, target) : 0;
}

std::string Reason(const char* what, const std::string& file, int error)
{
    return std::string(what) + " " + file + ": " + std::strerror(error) + ".";
}

void SplitPath(const std::string& path, std::string& folder, std::string& name)
{
    size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RandomText()
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 generator(std::random_device{}());
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::string text;
    for (size_t i = 0; i < kRandomLength; ++i)
        text += kAlphabet[pick(generator)];
    return text;
}

// The process id in a temporary file's name, or 0 when the name is not one of ours.
pid_t PartialOwner(const std::string& name)
{
    if (name.empty() || name[0] != '.')
        return 0;
    size_t infix = name.rfind(kPartialInfix);
    if (infix == std::string::npos)
        return 0;
    std::string rest = name.substr(infix + std::strlen(kPartialInfix));
    size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 9 || rest.size() != dash + 1 + kRandomLength)
        return 0;
    std::string digits = rest.substr(0, dash);
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    for (char c : rest.substr(dash + 1))
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return 0;
    return static_cast<pid_t>(std::stol(digits));
}

bool ProcessEnded(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

bool WriteAll(int fd, const unsigned char* data, size_t length, const std::string& target, int& error)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length < kPartSize ? length : kPartSize);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            return false;
        }
        if (n == 0) {
            error = ENOSPC;  // a regular file that takes nothing more
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
        if ((error = Step(FileWriteStep::kWrotePart, target)) != 0)
            return false;
    }
    return true;
}

}  // namespace

void SetFileWriteHook(FileWriteHook hook) { g_hook = hook; }

int RemoveAbandonedTemporaryFiles(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return 0;
    int removed = 0;
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        pid_t owner = PartialOwner(name);
        if (owner <= 0)
            continue;
        std::string file = (folder == "/" ? "" : folder) + "/" + name;
        if (owner == getpid()) {
            std::lock_guard<std::mutex> hold(g_inFlightLock);
            if (g_inFlight.count(file))
                continue;
        } else if (!ProcessEnded(owner)) {
            continue;  // another program's write under way
        }
        struct stat st;
        if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && unlink(file.c_str()) == 0)
            ++removed;
    }
    closedir(dir);
    return removed;
}

namespace {

// The system follows at most 40 links in a name, then gives up with ELOOP,
// whether the links go round or only go on. True when the chain from path
// comes back to a link it passed: a loop, not just a long chain. The walk
// follows the final name's links only, at most kMaxLinksWalked of them.
constexpr int kMaxLinksWalked = 1000;

bool LinksGoRound(const std::string& path)
{
    std::set<std::pair<dev_t, ino_t>> passed;
    std::string at = path;
    for (int step = 0; step < kMaxLinksWalked; ++step) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return false;
        if (!passed.insert({st.st_dev, st.st_ino}).second)
            return true;
        char text[PATH_MAX];
        ssize_t n = readlink(at.c_str(), text, sizeof text - 1);
        if (n <= 0)
            return false;
        std::string named(text, static_cast<size_t>(n));
        std::string folder, name;
        SplitPath(at, folder, name);
        at = named[0] == '/' ? named : folder + "/" + named;
    }
    return false;
}

// The file a write to path lands in: path itself, or, when path is a symbolic
// link, the file the link (and any link it names) finally points to, so that
// the link stays and its target gets the content. False with why for a link
// that points nowhere or loops.
bool FinalTarget(const std::string& path, std::string& target, std::string& why)
{
    target = path;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return true;  // no link: the file is written, or created, by its name
    // realpath follows at most the system's bound of links (40), then ELOOP.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved) {
        target = resolved;
        free(resolved);
        return true;
    }
    int error = errno;
    if (error == ENOENT) {
        char text[PATH_MAX];
        ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
        std::string points = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string("a name");
        why = "Cannot write " + path + ": it is a link to " + points + ", which does not exist.";
    } else if (error == ELOOP && LinksGoRound(path)) {
        why = "Cannot write " + path + ": it is a link that leads back to itself (" + std::strerror(error) + ").";
    } else if (error == ELOOP) {
        why = "Cannot write " + path + ": it is the start of a chain of links longer than the system follows (" +
              std::strerror(error) + ").";
    } else {
        why = Reason("Cannot write", path, error);
    }
    return false;
}

// What a name that is no regular file names, for the refusal.
const char* NoFileKind(mode_t mode)
{
    const char* kind = zerv::NonFileKind(mode);
    return kind != nullptr ? kind : "an entry of an unknown kind";
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const void* data, size_t length, FileAccess access, std::string& why)
{
    std::string target;
    if (!FinalTarget(path, target, why))
        return false;
    // Only a regular file is written over: a FIFO, a device or a socket in
    // its place (or at the end of its link) would be replaced by a file, or,
    // for the manager run as root, a device node such as /dev/null.
    struct stat there;
    if (lstat(target.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
        why = "Cannot write " + path + ": it is " + (target == path ? "" : "a link to " + target + ", which is ") +
              NoFileKind(there.st_mode) + ", not a file.";
        return false;
    }
    std::string folder, name;
    SplitPath(target, folder, name);
    if (name.empty()) {
        why = "Cannot write " + path + ": no file name.";
        return false;
    }
    // A file that is there keeps its mode (a secret's never looser than owner
    // only); the new file has it from its creation, before any content.
    struct stat old;
    bool replacing = stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    mode_t mode = replacing ? old.st_mode & 0777 : access == FileAccess::kOwnerOnly ? 0600 : 0666;
    if (access == FileAccess::kOwnerOnly)
        mode &= 0700;
    RemoveAbandonedTemporaryFiles(folder);

    std::string stem = (folder == "/" ? "" : folder) + "/." + name.substr(0, kMaxNameInTemporary) + kPartialInfix +
                       std::to_string(getpid()) + "-";
    std::string temporary;
    int fd = -1;
    {
        std::lock_guard<std::mutex> hold(g_inFlightLock);
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            temporary = stem + RandomText();
            // A new file's mode is 0666 or 0600 less the umask; a replaced
            // file's is set exactly below, from a start no looser than 0600.
            fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, replacing ? 0600 : mode);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0) {
            why = Reason("Cannot create a file in", folder, errno);
            return false;
        }
        g_inFlight.insert(temporary);
    }

    int error = Step(FileWriteStep::kCreated, path);
    bool ok = error == 0;
    if (!ok)
        why = Reason("Cannot create a file in", folder, error);
    if (ok && replacing) {
        // The group too, where the user may give it (a file shared with a
        // group stays with that group); the mode after it, which a change of
        // group could clear.
        struct stat made;
        if (fstat(fd, &made) == 0 && made.st_gid != old.st_gid && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0)
            mode &= 0707;  // not that group: its rights go to no other group
        if (fchmod(fd, mode) != 0) {
            ok = false;
            why = Reason("Cannot set the mode of a file in", folder, errno);
        }
    }
    if (ok && !WriteAll(fd, static_cast<const unsigned char*>(data), length, path, error)) {
        ok = false;
        why = Reason("Cannot write", path, error);
    }
    if (ok && fsync(fd) != 0) {
        ok = false;
        why = Reason("Cannot flush to disk", path, errno);
    }
    // Closed exactly once, whatever went before; its failure counts too.
    if (close(fd) != 0 && ok) {
        ok = false;
        why = Reason("Cannot close", path, errno);
    }
    if (ok) {
        error = Step(FileWriteStep::kBeforeRename, path);
        if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0)
            error = errno;
        if (error != 0) {
            ok = false;
            why = Reason("Cannot replace", path, error);
        }
    }
    if (!ok)
        unlink(temporary.c_str());
    {
        std::lock_guard<std::mutex> hold(g_inFlightLock);
        g_inFlight.erase(temporary);
    }
    if (ok) {
        // The rename itself on disk: a crash now keeps the new file.
        int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            fsync(dirFd);
            close(dirFd);
        }
    }
    return ok;
}

bool MoveFileAside(const std::string& path, std::string& aside, std::string& why)
{
    // A file or a folder is moved; a FIFO, device or socket (or a link to
    // one) stays in its place, and so no save goes on to make a file there.
    struct stat there;
    if (stat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode) && !S_ISDIR(there.st_mode)) {
        why = "Cannot move aside " + path + ": it is " + NoFileKind(there.st_mode) + ", not a file.";
        return false;
    }
    // link() never replaces an existing name, so an earlier copy survives
    // even a race with another program doing the same.
    for (int n = 0; n < 1000; ++n) {
        aside = path + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
        if (link(path.c_str(), aside.c_str()) == 0) {
            if (unlink(path.c_str()) == 0)
                return true;
            why = Reason("Cannot move aside", path, errno);
            unlink(aside.c_str());
            return false;
        }
        if (errno == EEXIST)
            continue;
        if (errno != EPERM && errno != EXDEV && errno != ENOTSUP && errno != EMLINK) {
            why = Reason("Cannot move aside", path, errno);
            return false;
        }
        // A file system without hard links: a rename onto a name seen free.
        struct stat st;
        if (lstat(aside.c_str(), &st) == 0)
            continue;
        if (rename(path.c_str(), aside.c_str()) == 0)
            return true;
        why = Reason("Cannot move aside", path, errno);
        return false;
    }
    why = "Cannot move aside " + path + ": every name up to .bad.999 is taken.";
    return false;
}
