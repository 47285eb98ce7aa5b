// Another application backing up a device, as the manager's "Backup
// device..." does: each round one C_Initialize, one u32BackupStorage with a
// 512 KiB buffer, one C_Finalize. The tests run it beside their own backups.
//
//   zerv_backup_client ROUNDS FOLDER
//
// It reads zervconfig.json as every application does (current directory,
// then ~/.zerv), prints "ROUND RESULT LENGTH" (the result in hexadecimal) for
// every round, and saves each successful image as FOLDER/backup-ROUND.zbk.

#include "vendor_exports.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ROUNDS FOLDER\n", argv[0]);
        return 2;
    }
    int rounds = std::atoi(argv[1]);
    std::string folder = argv[2];
    std::vector<uint8_t> buffer(512 * 1024);
    for (int round = 0; round < rounds; ++round) {
        uint32_t length = static_cast<uint32_t>(buffer.size());
        CK_RV rv = C_Initialize(nullptr);
        if (rv == CKR_OK)
            rv = u32BackupStorage(0, buffer.data(), &length);
        C_Finalize(nullptr);
        if (rv != CKR_OK)
            length = 0;
        if (rv == CKR_OK) {
            std::string path = folder + "/backup-" + std::to_string(round) + ".zbk";
            FILE* out = std::fopen(path.c_str(), "wb");
            bool written = out && std::fwrite(buffer.data(), 1, length, out) == length;
            if (!out || std::fclose(out) != 0 || !written) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
        }
        std::printf("%d %lx %u\n", round, static_cast<unsigned long>(rv), length);
        std::fflush(stdout);
    }
    return 0;
}
