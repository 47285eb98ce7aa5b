// The FIDO listing through the real libfido2: whatever is attached, the two
// lists grow together and what the caller had stays in front.

#include "fido_devices.h"

#include <gtest/gtest.h>

TEST(FidoDevices, AppendsPathsAndNamesTogether)
{
    std::vector<std::string> paths = {"earlier-path"}, names = {"earlier-name"};
    EnumFIDO(paths, names);
    EnumFIDO(paths, names);  // libfido2 is started once, listing twice is fine
    ASSERT_EQ(paths.size(), names.size());
    EXPECT_EQ(paths.front(), "earlier-path");
    EXPECT_EQ(names.front(), "earlier-name");
    EXPECT_LE(paths.size(), 1u + 2 * 64);
}
