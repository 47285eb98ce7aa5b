#pragma once
// Reading a file the user chose (or a settings file anyone may have put
// there): refused before a byte is read when it is no regular file (a
// folder, FIFO, device or socket) or larger than what its reader accepts, so
// no read ever blocks on a file that never ends nor fills memory. The
// messages name the file.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

// The largest CA bundle read (a system's whole trust store is well below 1 MiB).
constexpr uint64_t kMaxCaBundleSize = uint64_t(16) << 20;

enum class ReadResult {
    kRead,     // bytes hold the whole file
    kMissing,  // there is no such file
    kRefused,  // why says what is wrong with it
};

// Reads the whole file, of at most limit bytes, into bytes. The file is opened
// without blocking and looked at before it is read; a file that grows past its
// size while it is read is refused too. info, when given, receives the file's
// status (kRead and kRefused after the open).
ReadResult ReadRegularFile(const std::string& path, uint64_t limit, std::vector<unsigned char>& bytes, std::string& why,
                           struct stat* info = nullptr);

// The same checks for a reader that opens the file by its name itself (a
// library): kRead when path is a regular file of at most limit bytes (0: any
// size), kMissing when there is none, otherwise kRefused with why naming the
// file and what is wrong with it.
ReadResult CheckRegularFile(const std::string& path, uint64_t limit, std::string& why);

// A size for messages: "512 KiB", "16 MiB" or "1000 bytes".
std::string SizeText(uint64_t bytes);
