#include "ap/common/interface_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {
namespace interface_names {
namespace {

TEST(InterfaceNamesTest, BandAndGuestByName) {
  struct Case {
    const char* name;
    const char* band;
    bool guest;
  } cases[] = {
      {"wlan-2400mhz", "2", false},  {"guest-2400mhz", "2", true},
      {"mesh-2400mhz", "2", false},  {"wlan-5000mhz", "5", false},
      {"guest-5000mhz", "5", true},  {"mesh-5000mhz", "5", false},
      {"group-5000mhz", "5", false}, {"aux-radio0", "", false},
      {"br-lan", "", false},         {"br-guest", "", false},
      {"wan0", "", false},           {"", "", false},
      {"WLAN-2400MHZ", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.band, GetBand(c.name));
    EXPECT_EQ(c.guest, IsGuestInterface(c.name));
  }
}

TEST(InterfaceNamesTest, WirelessInterfacesReplaceTheList) {
  std::vector<std::string> names = {"stale"};
  GetWirelessInterfaces(&names);
  const std::vector<std::string> expected = {
      "wlan-2400mhz", "wlan-5000mhz", "guest-2400mhz", "guest-5000mhz",
      "mesh-2400mhz", "mesh-5000mhz", "group-5000mhz"};
  EXPECT_EQ(expected, names);
}

// The PHY index from the interface's sysfs directory under the filesystem
// root; a wired or missing interface gives the empty text and one error.
TEST(InterfaceNamesTest, PhyIndexFromSysfs) {
  base::ScopedTempDir root;
  ASSERT_TRUE(root.CreateUniqueTempDir());
  const std::string net = root.GetPath().string() + "/sys/class/net";
  ASSERT_TRUE(base::CreateDirectory(net + "/wlan-5000mhz/phy80211"));
  ASSERT_TRUE(base::WriteFile(net + "/wlan-5000mhz/phy80211/index", "1\n"));
  ASSERT_TRUE(base::CreateDirectory(net + "/wan0"));
  ASSERT_EQ(0, setenv("AP_FILESYSTEM_ROOT", root.GetPath().c_str(), 1));

  EXPECT_EQ("1", GetPhyIndex("wlan-5000mhz"));
  for (const char* name : {"wan0", "missing0"}) {
    logging::ScopedLogCapture log;
    EXPECT_EQ("", GetPhyIndex(name));
    ASSERT_EQ(1u, log.records().size());
    EXPECT_TRUE(
        log.Contains(logging::LOGGING_ERROR,
                     std::string("Unable to determine phy for ") + name));
  }
  unsetenv("AP_FILESYSTEM_ROOT");
}

}  // namespace
}  // namespace interface_names
}  // namespace ap
}  // namespace quorvane
