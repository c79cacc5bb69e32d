#include "ap-daemons/common/sys_info_provider.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/file_util.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

class SysInfoProviderTest : public ::testing::Test {
 protected:
  SysInfoProviderTest()
      : dir_("sysinfo"),
        path_(dir_.path() + "/lsb-release"),
        provider_(path_) {}

  void WriteRelease(const std::string& contents) {
    ASSERT_TRUE(base::WriteFile(base::FilePath(path_), contents));
  }

  aptest::ScopedTempDir dir_;
  const std::string path_;
  SysInfoProvider provider_;
};

TEST_F(SysInfoProviderTest, VersionOfOfficialAndOtherBuilds) {
  const struct {
    const char* name;
    const char* release;
    bool ok;
    const char* version;
  } kCases[] = {
      {"official build keeps its version",
       "QUORVANE_RELEASE_VERSION=9.8.7\n"
       "QUORVANE_RELEASE_BUILD_TYPE=Official Build\n",
       true, "9.8.7"},
      {"another build ends in .0",
       "QUORVANE_RELEASE_VERSION=9.8.7\n"
       "QUORVANE_RELEASE_BUILD_TYPE=Developer Build\n",
       true, "9.8.0"},
      {"the build type's case matters",
       "QUORVANE_RELEASE_VERSION=9.8.7\n"
       "QUORVANE_RELEASE_BUILD_TYPE=official build\n",
       true, "9.8.0"},
      {"parts are trimmed, empty parts kept",
       "QUORVANE_RELEASE_VERSION= 1 ..3\nQUORVANE_RELEASE_BUILD_TYPE=x\n", true,
       "1..0"},
      {"a version without a dot becomes 0",
       "QUORVANE_RELEASE_VERSION=12\nQUORVANE_RELEASE_BUILD_TYPE=x\n", true,
       "0"},
      {"an empty version of another build",
       "QUORVANE_RELEASE_VERSION=\nQUORVANE_RELEASE_BUILD_TYPE=x\n", true, "0"},
      {"no version", "QUORVANE_RELEASE_BUILD_TYPE=Official Build\n", false, ""},
      {"no build type", "QUORVANE_RELEASE_VERSION=9.8.7\n", false, ""},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    WriteRelease(test.release);
    std::string version = "unchanged";
    EXPECT_EQ(provider_.GetVersion(&version), test.ok);
    if (test.ok) {
      EXPECT_EQ(version, test.version);
    }
  }
}

TEST_F(SysInfoProviderTest, ReleaseValues) {
  std::string value;
  EXPECT_FALSE(provider_.GetLsbReleaseValue("QUORVANE_RELEASE_BOARD", &value))
      << "no file";
  WriteRelease("QUORVANE_RELEASE_BOARD=gale\nOTHER=1\n");
  EXPECT_TRUE(provider_.GetLsbReleaseValue("QUORVANE_RELEASE_BOARD", &value));
  EXPECT_EQ(value, "gale");
  EXPECT_FALSE(provider_.GetLsbReleaseValue("MISSING", &value));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
