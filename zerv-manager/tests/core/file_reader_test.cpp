// Files that are not files, and files too large, refused before a byte is
// read and without waiting; the message names the file.

#include "test_world.h"
#include "file_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace fs = std::filesystem;

namespace {

// The FIFO reader would wait for a writer that never comes: one is opened
// (and closed) when the read has not returned in time, so a fault fails the
// test instead of hanging it.
template <typename Read>
auto WithoutBlocking(const std::string& fifo, Read read)
{
    // The async launch policy runs the read on its own thread, so wait_for can give up after 30 s.
    auto result = std::async(std::launch::async, read);
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the read of " << fifo << " blocked for 30 s";
        // A non-blocking open of the write end succeeds only while a reader waits. Closing it at
        // once gives that reader end-of-file and lets it return.
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }
    // get waits for the read to finish in both cases, so the lambda's references to the loop's
    // locals stay valid.
    return result.get();
}

// Sets up one object of each kind to refuse: a FIFO, a folder, a 1025-byte file (one over the 1024
// limit used below), a file of exactly 1024 bytes and a bound Unix socket.
class FileReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = zerv_test::MakeTempDir("zerv-reader-test-");
        ASSERT_EQ(mkfifo((m_dir / "pipe.zbk").c_str(), 0600), 0);
        fs::create_directory(m_dir / "folder.zbk");
        std::ofstream(m_dir / "large.zbk", std::ios::binary) << std::string(1025, 'x');
        std::ofstream(m_dir / "fits.zbk", std::ios::binary) << std::string(1024, 'y');
        m_socket = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::string socketPath = (m_dir / "socket.zbk").string();
        // At most sizeof - 1 bytes are copied, so the zeroed address keeps sun_path terminated.
        socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        // bind creates the socket's file in the folder. The descriptor is closed in TearDown, and
        // the file goes with remove_all.
        ASSERT_EQ(bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override
    {
        close(m_socket);
        fs::remove_all(m_dir);
    }
    fs::path m_dir;
    int m_socket = -1;
};

TEST_F(FileReaderTest, WhatIsNoRegularFileOrTooLargeIsRefusedAtOnceByName)
{
    struct Case {
        std::string path;
        ReadResult result;
        std::string message;  // after the path
    };
    const std::string dir = m_dir.string();
    const Case cases[] = {
        {dir + "/pipe.zbk", ReadResult::kRefused, " is a pipe (FIFO), not a file."},
        {dir + "/folder.zbk", ReadResult::kRefused, " is a folder, not a file."},
        {dir + "/socket.zbk", ReadResult::kRefused, ""},  // a socket cannot even be opened
        {"/dev/zero", ReadResult::kRefused, " is a device, not a file."},
        {dir + "/large.zbk", ReadResult::kRefused, " is larger than 1 KiB."},
        {dir + "/missing.zbk", ReadResult::kMissing, ""},
        {dir + "/fits.zbk", ReadResult::kRead, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<unsigned char> bytes;
        std::string why;
        ReadResult result = WithoutBlocking(c.path, [&] { return ReadRegularFile(c.path, 1024, bytes, why); });
        EXPECT_EQ(result, c.result);
        // A refusal must name the path, match the full text when one is given and read no byte.
        // CheckRegularFile must refuse the same path and name it too.
        if (c.result == ReadResult::kRefused) {
            EXPECT_NE(why.find(c.path), std::string::npos) << why;
            if (!c.message.empty()) {
                EXPECT_EQ(why, c.path + c.message);
            }
            EXPECT_TRUE(bytes.empty());
            std::string checked;
            EXPECT_EQ(CheckRegularFile(c.path, 1024, checked), ReadResult::kRefused);
            EXPECT_NE(checked.find(c.path), std::string::npos) << checked;
        }
    }
    std::vector<unsigned char> bytes;
    std::string why;
    // A file exactly at the limit is read in full, and its content matches.
    ASSERT_EQ(ReadRegularFile(dir + "/fits.zbk", 1024, bytes, why), ReadResult::kRead);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(1024, 'y'));
    // A limit of 0 sets no size bound, so the 1025-byte file passes the check.
    EXPECT_EQ(CheckRegularFile(dir + "/large.zbk", 0, why), ReadResult::kRead) << "0: any size";
    EXPECT_EQ(CheckRegularFile(dir + "/missing.zbk", 0, why), ReadResult::kMissing);
}

}  // namespace
