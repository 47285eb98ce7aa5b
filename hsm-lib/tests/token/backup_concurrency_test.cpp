// Two applications backing up one device at once, through the provider's
// vendor functions: this process and zerv_backup_client processes. Every
// backup reported successful must restore the device whole; the other is
// refused with the device's "another backup is in progress". Read back by
// restoring each saved image onto the wiped device and comparing the device's
// own state file.

#include "tls_user_session_test.h"
#include "backup_client_run.h"
#include "context.h"
#include "emulator_process.h"
#include "vendor_exports.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zerv_test;
namespace fs = std::filesystem;

namespace {

constexpr unsigned long kRvBackupInProgress = 0x80000004;

// What the device holds, from its state file: all but the event log and the
// clock offset that every C_Initialize sets.
std::string Holding(const EmulatorProcess& device)
{
    nlohmann::json state = nlohmann::json::parse(ReadFile(device.stateFile()));
    state.erase("log");
    state.erase("clockOffset");
    return state.dump(1);
}

class TwoApplicationsBackingUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        EmulatorOptions options;
        options.tls = true;
        options.hid = false;
        options.extraArgs = {"--initialize", kSoPin + ":" + kUserPin + ":backed up"};
        device = std::make_unique<EmulatorProcess>(options);
        work = PrepareWorkDir("{\"transport\": " + TlsTransportConfig(*device) + "}");
        dir = MakeTempDir("zerv-backups-");
        CContext::DropUninitialized();
        // Objects enough for an image of many messages.
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
        for (int i = 0; i < 12; ++i)
            ASSERT_EQ(CreateTokenData(C_CreateObject, session, "object" + std::to_string(i),
                                      std::string(1200, static_cast<char>('a' + i))),
                      CKR_OK);
        C_Finalize(nullptr);
        held = Holding(*device);
    }
    void TearDown() override
    {
        C_Finalize(nullptr);
        if (!HasFailure())
            fs::remove_all(dir);
    }

    // One backup of this process, as the client makes its own.
    CK_RV Backup(std::string& image)
    {
        std::vector<uint8_t> buffer(512 * 1024);
        uint32_t length = static_cast<uint32_t>(buffer.size());
        CK_RV rv = C_Initialize(nullptr);
        if (rv == CKR_OK)
            rv = u32BackupStorage(0, buffer.data(), &length);
        C_Finalize(nullptr);
        image.assign(reinterpret_cast<const char*>(buffer.data()), rv == CKR_OK ? length : 0);
        return rv;
    }

    // The image restored onto the device wiped by a factory reset gives back
    // what the device held.
    void ExpectRestoresWhole(const std::string& image, const std::string& what)
    {
        SCOPED_TRACE(what);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(u32FactoryReset(0), CKR_OK);
        ASSERT_NE(Holding(*device), held);
        EXPECT_EQ(
            u32RestoreStorage(0, reinterpret_cast<const uint8_t*>(image.data()), static_cast<uint32_t>(image.size())),
            CKR_OK);
        C_Finalize(nullptr);
        EXPECT_EQ(Holding(*device), held);
    }

    std::string ClientFolder(const std::string& name)
    {
        std::string folder = dir + "/" + name;
        fs::create_directories(folder);
        return folder;
    }

    // The client's rounds: each reported success left an image that restores
    // whole, each failure is the refusal of a backup in progress.
    int CheckClientRounds(const std::vector<ClientRound>& rounds, int expected, const std::string& folder)
    {
        EXPECT_EQ(rounds.size(), static_cast<size_t>(expected)) << "every round reported";
        int saved = 0;
        for (const ClientRound& r : rounds) {
            std::string path = folder + "/backup-" + std::to_string(r.round) + ".zbk";
            if (r.rv == CKR_OK) {
                std::string image = ReadFile(path);
                EXPECT_EQ(image.size(), r.length);
                ExpectRestoresWhole(image, path);
                ++saved;
            } else {
                EXPECT_EQ(r.rv, kRvBackupInProgress) << "round " << r.round;
                EXPECT_FALSE(fs::exists(path));
            }
        }
        return saved;
    }

    std::unique_ptr<EmulatorProcess> device;
    std::string work, dir, held;
};

const char* const kClient = ZERV_BACKUP_CLIENT;

// Many rounds of two client processes started together, and this process
// backing up beside them.
TEST_F(TwoApplicationsBackingUp, EveryBackupReportedSavedRestoresWhole)
{
    constexpr int kRounds = 12;
    std::string first = ClientFolder("first"), second = ClientFolder("second");
    std::vector<ClientRound> a, b;
    std::vector<std::string> mine;
    std::vector<CK_RV> mineRv;
    {
        std::thread one([&] { a = RunBackupClient(kClient, work, kRounds, first); });
        std::thread two([&] { b = RunBackupClient(kClient, work, kRounds, second); });
        for (int i = 0; i < kRounds; ++i) {
            std::string image;
            mineRv.push_back(Backup(image));
            mine.push_back(image);
        }
        one.join();
        two.join();
    }
    int saved = CheckClientRounds(a, kRounds, first) + CheckClientRounds(b, kRounds, second);
    for (size_t i = 0; i < mine.size(); ++i) {
        if (mineRv[i] == CKR_OK) {
            ExpectRestoresWhole(mine[i], "this process, round " + std::to_string(i));
            ++saved;
        } else {
            EXPECT_EQ(mineRv[i], kRvBackupInProgress);
        }
    }
    EXPECT_GE(saved, 1);
}

// A backup held between two of its messages (the device answers its second
// request late): the other application's backup is refused at once, and the
// held one completes whole.
TEST_F(TwoApplicationsBackingUp, TheBackupThatBeganFirstCompletesAndTheOtherIsRefused)
{
    // The held client waits longer than the device's late answer takes.
    std::string patient = work + "/patient";
    fs::create_directories(patient);
    std::ofstream(patient + "/zervconfig.json")
        << "{\"timeout\": 60000, \"transport\": " << TlsTransportConfig(*device) << "}";
    std::string folder = ClientFolder("held");
    ASSERT_EQ(device->control("fault on 59 2 delay 8000").rfind("ok", 0), 0u);
    std::vector<ClientRound> held;
    std::thread client([&] { held = RunBackupClient(kClient, patient, 1, folder); });
    const ::testing::AssertionResult holding = WaitForTraceNote(*device, "fault: answer after 8000 ms");
    std::string image;
    CK_RV rv = holding ? Backup(image) : CKR_GENERAL_ERROR;
    client.join();
    ASSERT_TRUE(holding) << "the client's backup never reached its second message";
    EXPECT_EQ(rv, kRvBackupInProgress);
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(CheckClientRounds(held, 1, folder), 1);

    // Once it has ended, the next backup goes through.
    ASSERT_EQ(Backup(image), CKR_OK);
    ExpectRestoresWhole(image, "the later backup");
}

}  // namespace
