#include "ap/common/mac_address_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/base/file_util.h"

namespace quorvane {
namespace ap {
namespace {

TEST(ReadMacAddressTest, TrimsOnlyTheEnds) {
  base::ScopedTempDir root;
  ASSERT_TRUE(root.CreateUniqueTempDir());
  const std::string dir = root.GetPath().string() + "/sys/class/net/eth9";
  ASSERT_TRUE(base::CreateDirectory(dir));
  ASSERT_EQ(0, setenv("AP_FILESYSTEM_ROOT", root.GetPath().c_str(), 1));
  struct Case {
    const char* content;
    bool valid;
  } cases[] = {
      {"0a:1b:2c:3d:4e:5f\n", true},
      {"  0A:1B:2C:3D:4E:5F \n", true},
      {"0a:1b:2c 3d:4e:5f\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(base::WriteFile(dir + "/address", c.content));
    MacAddress mac;
    EXPECT_EQ(c.valid, ReadMacAddress("eth9", &mac));
    if (c.valid) {
      EXPECT_EQ("0a1b2c3d4e5f", mac.ToHexString());
    }
  }
  MacAddress mac;
  EXPECT_FALSE(ReadMacAddress("eth8", &mac));
  unsetenv("AP_FILESYSTEM_ROOT");
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
