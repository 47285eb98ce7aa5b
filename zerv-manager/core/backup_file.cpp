#include "backup_file.h"

#include <wx/filename.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// Closes the descriptor when the scope ends.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

bool WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

BackupFileResult WriteBackupFile(const wxString& path, const uint8_t* data, size_t length) {
    std::string target(path.fn_str());
    wxFileName name(path);
    std::string folder(name.GetPath().fn_str());
    if (folder.empty()) folder = ".";
    std::string temp = folder + "/." + std::string(name.GetFullName().fn_str()) + ".XXXXXX";

    Descriptor file;
    file.fd = mkstemp(&temp[0]);  // created 0600
    if (file.fd < 0) return BackupFileResult::kCannotOpen;
    bool written = fchmod(file.fd, S_IRUSR | S_IWUSR) == 0 && WriteAll(file.fd, data, length) &&
                   fsync(file.fd) == 0;
    int closed = close(file.fd);
    file.fd = -1;
    if (!written || closed != 0 || rename(temp.c_str(), target.c_str()) != 0) {
        unlink(temp.c_str());
        return BackupFileResult::kIncomplete;
    }
    return BackupFileResult::kOk;
}

BackupFileResult ReadBackupFile(const wxString& path, std::vector<uint8_t>& data) {
    data.clear();
    Descriptor file;
    file.fd = open(path.fn_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return BackupFileResult::kCannotOpen;
    struct stat info;
    if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return BackupFileResult::kIncomplete;
    data.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = read(file.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            data.clear();
            return BackupFileResult::kIncomplete;
        }
        done += static_cast<size_t>(n);
    }
    return BackupFileResult::kOk;
}
