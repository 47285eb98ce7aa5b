// The emulated device's backup image is sealed to its backup domain: nothing
// of the storage shows in it, it restores on its own device (after a factory
// reset too), and any change to it is refused with the device unchanged.
// Driven as users drive it: pkcs11-tool for the objects, the provider's
// vendor functions for backup and restore, OpenSSL to check a key's results.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/sha.h>
#include <p11-kit/pkcs11.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator_process.h"
#include "test_world.h"

using nlohmann::json;
using zerv_test::EmulatorOptions;
using zerv_test::EmulatorProcess;
using zerv_test::CommandResult;
using zerv_test::ReadFile;
using zerv_test::RunShell;

namespace {

// Passwords of this test alone, not the shared kSoPin and kUserPin: the image is
// searched for their bytes, so they are digits that no other test gives a device.
const std::string kSealSoPin = "97531864";
const std::string kSealUserPin = "246813";
const std::string kTokenLabel = "sealed-token-label";
const std::string kKeyLabel = "known-aes-key-label";
const std::string kDataLabel = "private-data-label";
const std::string kDataValue = "private data value that must stay inside";
// The AES-256 key imported before the backup; its value must not show in the image.
const std::string kKeyHex = "3c1f8a5e9b27d4c6e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7";
const std::string kPlainBlock = "sealed backup...";  // one AES block

constexpr CK_RV kRvOtherDomain = 0x80000003;

CommandResult Pkcs11Tool(const std::string& arguments)
{
    return RunShell("pkcs11-tool --module '" + zerv_test::ProviderPath() + "' " + arguments);
}

CommandResult AsUser(const std::string& arguments)
{
    return Pkcs11Tool("--login --pin " + kSealUserPin + " " + arguments);
}

void Spill(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

json ReadJson(const std::string& path) { return json::parse(ReadFile(path)); }

// What a refused restore must leave alone: the whole storage but the event
// log, which records the refusal, and the clock, which every C_Initialize sets.
json StorageWithoutLog(const EmulatorProcess& device)
{
    json state = ReadJson(device.stateFile());
    state.erase("log");
    state.erase("clockOffset");
    return state;
}

// The provider, loaded in this process as the manager loads it.
class Provider {
public:
    Provider()
    {
        m_library = dlopen(zerv_test::ProviderPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_library)
            return;
        auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(m_library, "C_GetFunctionList"));
        if (getList)
            getList(&m_f);
        m_backup = reinterpret_cast<BackupFn>(dlsym(m_library, "u32BackupStorage"));
        m_restore = reinterpret_cast<RestoreFn>(dlsym(m_library, "u32RestoreStorage"));
        m_reset = reinterpret_cast<ResetFn>(dlsym(m_library, "u32FactoryReset"));
    }
    ~Provider()
    {
        if (m_library)
            dlclose(m_library);
    }
    bool loaded() const { return m_f && m_backup && m_restore && m_reset; }

    CK_RV Backup(std::string& image)
    {
        std::vector<uint8_t> buffer(512 * 1024);
        uint32_t length = static_cast<uint32_t>(buffer.size());
        CK_RV rv = Call([&] { return m_backup(0, buffer.data(), &length); });
        image.assign(reinterpret_cast<const char*>(buffer.data()), rv == CKR_OK ? length : 0);
        return rv;
    }
    CK_RV Restore(const std::string& image)
    {
        return Call([&] {
            return m_restore(0, reinterpret_cast<const uint8_t*>(image.data()), static_cast<uint32_t>(image.size()));
        });
    }
    CK_RV FactoryReset()
    {
        return Call([&] { return m_reset(0); });
    }

private:
    using BackupFn = CK_RV (*)(CK_SLOT_ID, uint8_t*, uint32_t*);
    using RestoreFn = CK_RV (*)(CK_SLOT_ID, const uint8_t*, uint32_t);
    using ResetFn = CK_RV (*)(CK_SLOT_ID);

    // One operation between C_Initialize and C_Finalize, as every manager command.
    template <typename F>
    CK_RV Call(F body)
    {
        CK_RV rv = m_f->C_Initialize(nullptr);
        if (rv != CKR_OK)
            return rv;
        rv = body();
        m_f->C_Finalize(nullptr);
        return rv;
    }

    void* m_library = nullptr;
    CK_FUNCTION_LIST_PTR m_f = nullptr;
    BackupFn m_backup = nullptr;
    RestoreFn m_restore = nullptr;
    ResetFn m_reset = nullptr;
};

class BackupSeal : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = zerv_test::PrepareWorkDir();
        EmulatorOptions options;
        options.framing = "channel";  // no wait for the probe at each open
        options.extraArgs = {"--initialize", kSealSoPin + ":" + kSealUserPin + ":" + kTokenLabel};
        m_device = std::make_unique<EmulatorProcess>(options);
        zerv_test::UseHidEmulators({m_device.get()});
        ASSERT_TRUE(m_provider.loaded()) << dlerror();

        Spill(m_dir + "/key.bin", zerv_test::FromHex(kKeyHex));
        Spill(m_dir + "/block.bin", kPlainBlock);
        Spill(m_dir + "/data.bin", kDataValue);
        CommandResult run =
            AsUser("--write-object key.bin --type secrkey --key-type AES:32 --id 0a --label " + kKeyLabel);
        ASSERT_EQ(run.status, 0) << run.output;
        run = AsUser("--keygen --key-type AES:32 --id 0b --label generated-key");
        ASSERT_EQ(run.status, 0) << run.output;
        run = AsUser("--write-object data.bin --type data --private --label " + kDataLabel);
        ASSERT_EQ(run.status, 0) << run.output;
    }

    // The key with this id encrypts one block in AES-ECB on the device.
    std::string EncryptOnDevice(const std::string& id)
    {
        std::remove((m_dir + "/out.bin").c_str());
        CommandResult run =
            AsUser("--encrypt --mechanism AES-ECB --id " + id + " --input-file block.bin --output-file out.bin");
        EXPECT_EQ(run.status, 0) << run.output;
        return ReadFile(m_dir + "/out.bin");
    }

    std::string Objects()
    {
        CommandResult run = AsUser("--list-objects");
        EXPECT_EQ(run.status, 0) << run.output;
        return run.output;
    }

    std::string m_dir;
    std::unique_ptr<EmulatorProcess> m_device;
    Provider m_provider;
};

}  // namespace

TEST_F(BackupSeal, TheImageHoldsNothingOfTheStorageInTheClear)
{
    std::string image;
    ASSERT_EQ(m_provider.Backup(image), CKR_OK);
    ASSERT_GT(image.size(), 40u + 16u);
    // The header names the format and the domain; the domain's id is the
    // device's own, as its system file names it.
    EXPECT_EQ(image.substr(0, 8), "ZERVIMG2");
    json system = ReadJson(m_device->stateFile() + ".system.json");
    EXPECT_EQ(zerv_test::ToHex(image.substr(8, 16), false), system["backupDomain"].get<std::string>());

    const std::string secrets[] = {kSealSoPin,
                                   kSealUserPin,
                                   kTokenLabel,
                                   kKeyLabel,
                                   kDataLabel,
                                   kDataValue,
                                   zerv_test::FromHex(kKeyHex),
                                   zerv_test::FromHex(system["backupDomainSecret"].get<std::string>())};
    for (const std::string& secret : secrets) {
        for (const std::string& form : {secret, zerv_test::ToHex(secret, false), zerv_test::ToHex(secret, true)}) {
            SCOPED_TRACE(form);
            EXPECT_EQ(image.find(form), std::string::npos);
        }
    }
    // The storage file itself holds them, so the search above is not vacuous.
    std::string storage = ReadFile(m_device->stateFile());
    EXPECT_NE(storage.find(zerv_test::ToHex(kSealUserPin, false)), std::string::npos);
    EXPECT_NE(storage.find(kKeyHex), std::string::npos);
}

TEST_F(BackupSeal, RestoreOnTheSameDeviceAfterAFactoryResetBringsEverythingBack)
{
    std::string known = EncryptOnDevice("0a");
    std::string generated = EncryptOnDevice("0b");
    // The imported key computes what OpenSSL computes with its value.
    CommandResult openssl =
        RunShell("openssl enc -aes-256-ecb -nopad -K " + kKeyHex + " -in block.bin -out expected.bin");
    ASSERT_EQ(openssl.status, 0) << openssl.output;
    ASSERT_EQ(known.size(), 16u);
    EXPECT_EQ(known, ReadFile(m_dir + "/expected.bin"));
    std::string before = Objects();

    std::string image;
    ASSERT_EQ(m_provider.Backup(image), CKR_OK);
    std::string domain = ReadJson(m_device->stateFile() + ".system.json")["backupDomain"];
    // A factory reset wipes the storage and keeps the domain.
    ASSERT_EQ(m_provider.FactoryReset(), CKR_OK);
    EXPECT_EQ(ReadJson(m_device->stateFile()).at("objects"), json::array());
    EXPECT_EQ(ReadJson(m_device->stateFile() + ".system.json")["backupDomain"], domain);

    ASSERT_EQ(m_provider.Restore(image), CKR_OK);
    std::string after = Objects();
    EXPECT_EQ(after, before);
    for (const std::string& label : {kKeyLabel, kDataLabel, std::string("generated-key")})
        EXPECT_NE(after.find(label), std::string::npos) << label;
    EXPECT_EQ(EncryptOnDevice("0a"), known);
    EXPECT_EQ(EncryptOnDevice("0b"), generated);
}

TEST_F(BackupSeal, AChangedTruncatedOrForeignImageIsRefusedAndNothingChanges)
{
    std::string image;
    ASSERT_EQ(m_provider.Backup(image), CKR_OK);
    // Something to lose: an object made after the backup.
    CommandResult run = AsUser("--keygen --key-type AES:16 --id 0c --label made-after-the-backup");
    ASSERT_EQ(run.status, 0) << run.output;
    json before = StorageWithoutLog(*m_device);
    std::string objects = Objects();

    auto flipped = [&](size_t at) {
        std::string s = image;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    // The earlier plain format: the storage text framed with a length and a SHA-256.
    std::string text = ReadFile(m_device->stateFile());
    std::string plain = "ZERVIMG1";
    for (int i = 0; i < 4; ++i)
        plain.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xFF));
    plain += text;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
    plain.append(reinterpret_cast<const char*>(digest), sizeof digest);

    const size_t last = image.size() - 1;
    struct Case {
        const char* name;
        std::string image;
        CK_RV rv;
        const char* reason;  // in the emulator's output
    } cases[] = {
        {"format name changed", flipped(3), CKR_DATA_INVALID, "not a backup image"},
        {"domain id changed", flipped(8 + 5), kRvOtherDomain, "belongs to backup domain"},
        {"nonce changed", flipped(24 + 3), CKR_DATA_INVALID, "fails its authentication"},
        {"length changed", flipped(36), CKR_DATA_INVALID, "truncated or its length is wrong"},
        {"first encrypted byte changed", flipped(40), CKR_DATA_INVALID, "fails its authentication"},
        {"middle byte changed", flipped(image.size() / 2), CKR_DATA_INVALID, "fails its authentication"},
        {"tag changed", flipped(last), CKR_DATA_INVALID, "fails its authentication"},
        {"last byte cut off", image.substr(0, last), CKR_DATA_INVALID, "truncated"},
        {"cut in half", image.substr(0, image.size() / 2), CKR_DATA_INVALID, "truncated"},
        {"header only", image.substr(0, 40), CKR_DATA_INVALID, "truncated"},
        {"one byte added", image + "x", CKR_DATA_INVALID, "truncated"},
        {"earlier plain format", plain, CKR_DATA_INVALID, "a plain backup image of an earlier emulator (ZERVIMG1)"},
        {"not an image", std::string(300, 'Z'), CKR_DATA_INVALID, "not a backup image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t logged = ReadFile(m_device->logFile()).size();
        EXPECT_EQ(m_provider.Restore(c.image), c.rv);
        EXPECT_EQ(StorageWithoutLog(*m_device), before);
        std::string line = ReadFile(m_device->logFile()).substr(logged);
        EXPECT_EQ(line.rfind("restore refused: ", 0), 0u) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    }
    EXPECT_EQ(Objects(), objects);
    EXPECT_NE(objects.find("made-after-the-backup"), std::string::npos);
    // The untouched image still restores: the refusals spent nothing.
    EXPECT_EQ(m_provider.Restore(image), CKR_OK);
    EXPECT_EQ(Objects().find("made-after-the-backup"), std::string::npos);
}
