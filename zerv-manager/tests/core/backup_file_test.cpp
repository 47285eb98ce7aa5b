// The backup file on disk: owner-only, complete or not there at all, and
// read back whole or refused.

#include "backup_file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class BackupFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/zerv-backup-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The names in the folder: a failed write leaves no temporary file behind.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir)) names.push_back(entry.path().filename().string());
        return names;
    }

    std::string m_dir;
};

TEST_F(BackupFileTest, WritesOwnerOnlyAndReplacesAnOlderBackup) {
    std::string path = m_dir + "/device.zbk";
    std::ofstream(path) << "older";
    chmod(path.c_str(), 0644);
    std::vector<uint8_t> image(3000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);

    ASSERT_EQ(WriteBackupFile(path, image.data(), image.size()), BackupFileResult::kOk);
    EXPECT_EQ(Slurp(path), std::string(image.begin(), image.end()));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Names(), std::vector<std::string>{"device.zbk"});

    ASSERT_EQ(WriteBackupFile(m_dir + "/empty.zbk", image.data(), 0), BackupFileResult::kOk);
    EXPECT_EQ(fs::file_size(m_dir + "/empty.zbk"), 0u);
}

TEST_F(BackupFileTest, AFailedWriteLeavesTheOlderBackupWhole) {
    std::string path = m_dir + "/device.zbk";
    std::ofstream(path) << "older";
    std::vector<uint8_t> image(64 * 1024, 0x5A);

    // The disk fills part-way: a file-size limit stops the write after 4 KiB.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    BackupFileResult result = WriteBackupFile(path, image.data(), image.size());
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(result, BackupFileResult::kIncomplete);
    EXPECT_EQ(Slurp(path), "older");
    EXPECT_EQ(Names(), std::vector<std::string>{"device.zbk"});

    EXPECT_EQ(WriteBackupFile(m_dir + "/missing/device.zbk", image.data(), image.size()),
              BackupFileResult::kCannotOpen);
    EXPECT_EQ(Names(), std::vector<std::string>{"device.zbk"});
}

TEST_F(BackupFileTest, ReadsTheWholeFileOrRefusesIt) {
    std::string path = m_dir + "/device.zbk";
    std::string bytes("\0\1\2zerv\xff", 8);
    std::ofstream(path, std::ios::binary) << bytes;
    std::vector<uint8_t> data;
    ASSERT_EQ(ReadBackupFile(path, data), BackupFileResult::kOk);
    EXPECT_EQ(std::string(data.begin(), data.end()), bytes);

    std::ofstream(m_dir + "/empty.zbk").close();
    EXPECT_EQ(ReadBackupFile(m_dir + "/empty.zbk", data), BackupFileResult::kOk);
    EXPECT_TRUE(data.empty());

    EXPECT_EQ(ReadBackupFile(m_dir + "/missing.zbk", data), BackupFileResult::kCannotOpen);
    // A folder opens but cannot be read: no bytes are handed on.
    data.assign(3, 1);
    EXPECT_EQ(ReadBackupFile(m_dir, data), BackupFileResult::kIncomplete);
    EXPECT_TRUE(data.empty());
}

}  // namespace
