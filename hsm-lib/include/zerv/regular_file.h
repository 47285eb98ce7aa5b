#pragma once
// Reading a file that someone named (a file the user chose, a settings file
// anyone may have put there, a CA bundle named in a configuration): refused
// before a byte is read when it is no regular file (a folder, FIFO, device or
// socket) or larger than what its reader accepts, so no read ever blocks on a
// file that never ends nor fills memory. The file is opened without blocking
// and looked at through the open descriptor, so what is checked is what is
// read. The messages name the file.
//
// Header-only so that the provider and the management program, which link
// nothing of each other, keep one rule.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zerv {

// The largest CA bundle read (a system's whole trust store is well below 1 MiB).
constexpr uint64_t kMaxCaBundleSize = uint64_t(16) << 20;

enum class ReadResult {
    kRead,     // bytes hold the whole file
    kMissing,  // there is no such file
    kRefused,  // why says what is wrong with it
};

// A size for messages: "512 KiB", "16 MiB" or "1000 bytes".
inline std::string SizeText(uint64_t bytes)
{
    constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;
    if (bytes >= kMiB && bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    if (bytes >= kKiB && bytes % kKiB == 0)
        return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// What an entry of this mode is when it is no regular file, for messages
// ("a folder", "a pipe (FIFO)", "a socket", "a device"); null for a regular
// file and for a kind without a name here.
inline const char* NonFileKind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a pipe (FIFO)";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return nullptr;
}

// Why a file of this status is not read, or empty. limit 0: any size.
inline std::string WhyUnreadable(const std::string& path, const struct stat& st, uint64_t limit)
{
    if (const char* kind = NonFileKind(st.st_mode))
        return path + " is " + kind + ", not a file.";
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file.";
    if (limit > 0 && static_cast<uint64_t>(st.st_size) > limit)
        return path + " is larger than " + SizeText(limit) + ".";
    return std::string();
}

// Opens path for reading when it is a regular file of at most limit bytes
// (0: any size): kRead with fd the open descriptor, for a reader that takes
// one (the caller closes it); what was checked is what is read. kMissing
// when there is none; kRefused with why otherwise, nothing left open. info,
// when given, receives the file's status (kRead and kRefused after the open).
inline ReadResult OpenRegularFile(const std::string& path, uint64_t limit, int& fd, std::string& why,
                                  struct stat* info = nullptr)
{
    fd = -1;
    // O_NONBLOCK: opening a FIFO without a writer would wait for one.
    // O_NOCTTY: a terminal named here never becomes the controlling one.
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file < 0) {
        int error = errno;
        if (error == ENOENT)
            return ReadResult::kMissing;
        // A socket cannot be opened at all (ENXIO): say what it is.
        struct stat named;
        if (stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
            if (info)
                *info = named;
            why = WhyUnreadable(path, named, 0);
        } else {
            why = "Cannot open " + path + ": " + std::strerror(error) + ".";
        }
        return ReadResult::kRefused;
    }
    struct stat st;
    if (fstat(file, &st) != 0) {
        why = "Cannot read " + path + ": " + std::strerror(errno) + ".";
        close(file);
        return ReadResult::kRefused;
    }
    if (info)
        *info = st;
    why = WhyUnreadable(path, st, limit);
    if (!why.empty()) {
        close(file);
        return ReadResult::kRefused;
    }
    fd = file;
    return ReadResult::kRead;
}

// Reads the whole file, of at most limit bytes, into bytes. A file that grows
// past its size while it is read is refused too. info, when given, receives
// the file's status (kRead and kRefused after the open).
inline ReadResult ReadRegularFile(const std::string& path, uint64_t limit, std::vector<unsigned char>& bytes,
                                  std::string& why, struct stat* info = nullptr)
{
    bytes.clear();
    int fd = -1;
    struct stat st = {};
    ReadResult opened = OpenRegularFile(path, limit, fd, why, &st);
    if (info && opened != ReadResult::kMissing)
        *info = st;
    if (opened != ReadResult::kRead)
        return opened;
    // One byte more than its size shows a file that grew since fstat.
    size_t size = static_cast<size_t>(st.st_size);
    bytes.resize(size + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = "Cannot read " + path + ": " + std::strerror(errno) + ".";
            break;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (why.empty() && got > size)
        why = path + " grew while it was read.";
    if (why.empty() && got < size)
        why = path + " became shorter while it was read.";
    if (!why.empty()) {
        std::fill(bytes.begin(), bytes.end(), 0);
        bytes.clear();
        return ReadResult::kRefused;
    }
    bytes.resize(got);
    return ReadResult::kRead;
}

// The same checks for a reader that opens the file by its name itself (a
// library that takes only a path): kRead when path is a regular file of at
// most limit bytes (0: any size), kMissing when there is none, otherwise
// kRefused with why naming the file and what is wrong with it. The file can
// change between this check and that reader's open: wherever the reader
// takes bytes or a descriptor, ReadRegularFile or OpenRegularFile is the
// better road.
inline ReadResult CheckRegularFile(const std::string& path, uint64_t limit, std::string& why)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return ReadResult::kMissing;
        why = "Cannot open " + path + ": " + std::strerror(errno) + ".";
        return ReadResult::kRefused;
    }
    why = WhyUnreadable(path, st, limit);
    return why.empty() ? ReadResult::kRead : ReadResult::kRefused;
}

}  // namespace zerv
