// Runs a fuzz target's entry point once on every file of a folder, in name
// order, without libFuzzer: the committed corpus replayed as an ordinary test
// in any build. A crash, an abort or a sanitizer report ends the program with
// a failure, as it ends a fuzz run; the file being run is named first.
//   <target>_replay FOLDER

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ios>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

// The largest input replayed (libFuzzer's own limit on what it reads is 1 MiB by default).
constexpr uintmax_t kMaxInput = 1 << 20;

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    // The targets change directory when they start, so the folder is made absolute first.
    std::error_code error;
    const fs::path folder = fs::absolute(argv[1], error);
    std::vector<fs::path> files;
    if (!error) {
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->is_regular_file(error))
                files.push_back(it->path());
        }
    }
    if (error || files.empty()) {
        fprintf(stderr, "no input files in %s\n", argv[1]);
        return 2;
    }
    std::sort(files.begin(), files.end());

    LLVMFuzzerInitialize(&argc, &argv);
    for (const fs::path& file : files) {
        // A buffer of exactly the file's size (never a null pointer, as with
        // libFuzzer), so AddressSanitizer sees a read past its end.
        const uintmax_t size = fs::file_size(file, error);
        std::ifstream in(file, std::ios::binary);
        if (error || size > kMaxInput || !in) {
            fprintf(stderr, "cannot read %s\n", file.c_str());
            return 2;
        }
        std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
        in.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size));
        if (static_cast<uintmax_t>(in.gcount()) != size || in.peek() != std::char_traits<char>::eof()) {
            fprintf(stderr, "cannot read %s whole\n", file.c_str());
            return 2;
        }
        fprintf(stderr, "running %s (%ju bytes)\n", file.c_str(), size);
        LLVMFuzzerTestOneInput(data.get(), static_cast<size_t>(size));
    }
    fprintf(stderr, "%zu inputs run\n", files.size());
    return 0;
}
