#include "ap/common/interface_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace interface_names
}  // namespace ap
}  // namespace quorvane
