// The backup file on disk: owner-only, complete or not there at all, and
// read back whole or refused.

#include "test_world.h"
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
    void SetUp() override { m_dir = zerv_test::MakeTempDir("zerv-backup-test-"); }
    void TearDown() override { fs::remove_all(m_dir); }

    // The names in the folder: a failed write leaves no temporary file behind.
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::string m_dir;
};

TEST_F(BackupFileTest, WritesOwnerOnlyAndReplacesAnOlderBackup)
{
    std::string path = m_dir + "/device.zbk";
    std::ofstream(path) << "older";
    chmod(path.c_str(), 0644);
    std::vector<uint8_t> image(3000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7);

    std::string why;
    ASSERT_TRUE(WriteBackupFile(path, image.data(), image.size(), why)) << why;
    EXPECT_EQ(zerv_test::ReadFile(path), std::string(image.begin(), image.end()));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Names(), std::vector<std::string>{"device.zbk"});

    ASSERT_TRUE(WriteBackupFile(m_dir + "/empty.zbk", image.data(), 0, why)) << why;
    EXPECT_EQ(fs::file_size(m_dir + "/empty.zbk"), 0u);
}

TEST_F(BackupFileTest, AFailedWriteLeavesTheOlderBackupWhole)
{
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
    std::string why;
    bool written = WriteBackupFile(path, image.data(), image.size(), why);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(written);
    EXPECT_EQ(why, "Cannot write " + path + ": File too large.");
    EXPECT_EQ(zerv_test::ReadFile(path), "older");
    EXPECT_EQ(Names(), std::vector<std::string>{"device.zbk"});

    EXPECT_FALSE(WriteBackupFile(m_dir + "/missing/device.zbk", image.data(), image.size(), why));
    EXPECT_EQ(why, "Cannot create a file in " + m_dir + "/missing: No such file or directory.");
    EXPECT_EQ(Names(), std::vector<std::string>{"device.zbk"});
}

TEST_F(BackupFileTest, ReadsTheWholeFileOrRefusesIt)
{
    std::string path = m_dir + "/device.zbk";
    std::string bytes("\0\1\2zerv\xff", 8);
    std::ofstream(path, std::ios::binary) << bytes;
    std::vector<uint8_t> data;
    std::string why;
    ASSERT_EQ(ReadBackupFile(path, 8, data, why), ReadResult::kRead);
    EXPECT_EQ(std::string(data.begin(), data.end()), bytes);
    // Larger than the largest image: refused before it is read.
    EXPECT_EQ(ReadBackupFile(path, 7, data, why), ReadResult::kRefused);
    EXPECT_EQ(why, path + " is larger than 7 bytes.");
    EXPECT_TRUE(data.empty());

    std::ofstream(m_dir + "/empty.zbk").close();
    EXPECT_EQ(ReadBackupFile(m_dir + "/empty.zbk", 8, data, why), ReadResult::kRead);
    EXPECT_TRUE(data.empty());

    EXPECT_EQ(ReadBackupFile(m_dir + "/missing.zbk", 8, data, why), ReadResult::kMissing);
    // A folder opens but is no file: no bytes are handed on.
    data.assign(3, 1);
    EXPECT_EQ(ReadBackupFile(m_dir, 8, data, why), ReadResult::kRefused);
    EXPECT_EQ(why, m_dir + " is a folder, not a file.");
    EXPECT_TRUE(data.empty());
}

}  // namespace
