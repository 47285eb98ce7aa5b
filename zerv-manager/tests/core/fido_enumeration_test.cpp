// The manager's FIDO listing against emulated authenticators (the FIDO2 shim
// is preloaded): what it lists, in which order, and that a listed path opens.

#include "fido_devices.h"

#include <fido.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Each test gets an authenticators folder under HOME. ZERV_FIDO_AUTHENTICATORS names the emulated
// authenticators to attach. TearDown clears both, so the next test starts with none attached.
class FidoEnumeration : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(std::getenv("HOME")) / "authenticators";
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        unsetenv("ZERV_FIDO_AUTHENTICATORS");
        fs::remove_all(dir_);
    }
    // Joins the entries, each prefixed with the folder, using ';'. For example,
    // {"one.json,product=Desk key", "two.json,u2f"} gives "<dir>/one.json,product=Desk
    // key;<dir>/two.json,u2f", and options after a comma go along with their entry.
    void Attach(const std::vector<std::string>& entries)
    {
        std::string value;
        for (const std::string& e : entries)
            value += (value.empty() ? "" : ";") + (dir_ / e).string();
        // The last argument 1 replaces any value set earlier, so each call to Attach stands alone.
        setenv("ZERV_FIDO_AUTHENTICATORS", value.c_str(), 1);
    }
    // The path the listing should report for a state file: prefix and folder, without the options
    // that came after a comma.
    std::string PathOf(const std::string& state) const { return "zerv-fido-emulator:" + (dir_ / state).string(); }
    fs::path dir_;
};

}  // namespace

TEST_F(FidoEnumeration, ListsTheAttachedAuthenticatorsInOrder)
{
    struct Case {
        std::vector<std::string> attached;
        std::vector<std::string> paths, names;
    } cases[] = {
        {{}, {}, {}},
        {{"one.json"}, {"one.json"}, {"Zerv FIDO2"}},
        {{"one.json,product=Desk key", "two.json,u2f"}, {"one.json", "two.json"}, {"Desk key", "Zerv U2F"}},
    };
    for (const Case& c : cases) {
        Attach(c.attached);
        // The lists start with "kept" to show that the listing appends and leaves the caller's
        // entries in front.
        std::vector<std::string> paths = {"kept"}, names = {"kept"};
        EnumFIDO(paths, names);
        std::vector<std::string> expectedPaths = {"kept"}, expectedNames = {"kept"};
        for (const std::string& p : c.paths)
            expectedPaths.push_back(PathOf(p));
        expectedNames.insert(expectedNames.end(), c.names.begin(), c.names.end());
        // Hardware authenticators of the machine, if any, come first.
        ASSERT_GE(paths.size(), expectedPaths.size());
        // Removes the hardware entries between the caller's entry and the attached ones. With one
        // hardware key and two attached, size 4 becomes 2 + 1: index 1 is erased and "kept" plus
        // the two emulated entries remain.
        paths.erase(paths.begin() + 1, paths.end() - static_cast<long>(c.paths.size()));
        names.erase(names.begin() + 1, names.end() - static_cast<long>(c.names.size()));
        EXPECT_EQ(paths, expectedPaths) << c.attached.size() << " attached";
        EXPECT_EQ(names, expectedNames) << c.attached.size() << " attached";
    }
}

// With 65 authenticators attached, the listing stops at 64 paths and 64 names.
TEST_F(FidoEnumeration, AtMost64)
{
    std::vector<std::string> many;
    for (int i = 0; i < 65; ++i)
        many.push_back("a" + std::to_string(i) + ".json");
    Attach(many);
    std::vector<std::string> paths, names;
    EnumFIDO(paths, names);
    EXPECT_EQ(paths.size(), 64u);
    EXPECT_EQ(names.size(), 64u);
}

TEST_F(FidoEnumeration, TheFirstListedOpensAsACtap2Authenticator)
{
    Attach({"first.json", "second.json,u2f"});
    std::vector<std::string> paths, names;
    EnumFIDO(paths, names);
    ASSERT_FALSE(paths.empty());
    fido_dev_t* dev = fido_dev_new();
    ASSERT_EQ(fido_dev_open(dev, paths.front().c_str()), FIDO_OK);
    // Protocol 2 and the CBOR flag show that the plain entry, unlike the u2f one, opens as a CTAP2
    // device.
    EXPECT_EQ(fido_dev_protocol(dev), 2);
    EXPECT_TRUE(fido_dev_flags(dev) & FIDO_CAP_CBOR);
    EXPECT_EQ(fido_dev_close(dev), FIDO_OK);
    // fido_dev_free takes the pointer's address and releases the handle.
    fido_dev_free(&dev);
}
