#include "file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Why a file of this status is not read, or empty.
std::string Unreadable(const std::string& path, const struct stat& st, uint64_t limit)
{
    if (S_ISDIR(st.st_mode))
        return path + " is a folder, not a file.";
    if (S_ISFIFO(st.st_mode))
        return path + " is a pipe (FIFO), not a file.";
    if (S_ISSOCK(st.st_mode))
        return path + " is a socket, not a file.";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return path + " is a device, not a file.";
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file.";
    if (limit > 0 && static_cast<uint64_t>(st.st_size) > limit)
        return path + " is larger than " + SizeText(limit) + ".";
    return std::string();
}

}  // namespace

std::string SizeText(uint64_t bytes)
{
    constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;
    if (bytes >= kMiB && bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    if (bytes >= kKiB && bytes % kKiB == 0)
        return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

ReadResult ReadRegularFile(const std::string& path, uint64_t limit, std::vector<unsigned char>& bytes, std::string& why,
                           struct stat* info)
{
    bytes.clear();
    // O_NONBLOCK: opening a FIFO without a writer would wait for one.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return ReadResult::kMissing;
        why = "Cannot open " + path + ": " + std::strerror(errno) + ".";
        return ReadResult::kRefused;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = "Cannot read " + path + ": " + std::strerror(errno) + ".";
        close(fd);
        return ReadResult::kRefused;
    }
    if (info)
        *info = st;
    why = Unreadable(path, st, limit);
    if (!why.empty()) {
        close(fd);
        return ReadResult::kRefused;
    }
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

ReadResult CheckRegularFile(const std::string& path, uint64_t limit, std::string& why)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return ReadResult::kMissing;
        why = "Cannot open " + path + ": " + std::strerror(errno) + ".";
        return ReadResult::kRefused;
    }
    why = Unreadable(path, st, limit);
    return why.empty() ? ReadResult::kRead : ReadResult::kRefused;
}
