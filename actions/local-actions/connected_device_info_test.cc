#include "actions/local-actions/connected_device_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvane {
namespace actions {
namespace {

TEST(ConnectedDeviceInfoTest, StationListReplacesEveryAddress) {
  ConnectedDeviceInfo devices;
  devices.SetIpAddress("BRIDGE", "192.168.86.9");
  EXPECT_EQ("192.168.86.9", devices.GetIpAddress("BRIDGE"));
  devices.SetIpAddress("BRIDGE", "192.168.86.10");
  EXPECT_EQ("192.168.86.10", devices.GetIpAddress("BRIDGE"));

  devices.UpdateFromStationList(nlohmann::json::parse(R"([
    {"_id": "A", "_ipAddresses": ["192.168.86.20", "192.168.86.21"]},
    {"_id": "A", "_ipAddresses": ["192.168.86.99"]},
    {"_id": "B", "_ipAddresses": []},
    {"_id": "C"},
    {"_ipAddresses": ["192.168.86.30"]},
    {"_id": "D", "_ipAddresses": [17]},
    {"_id": "E", "_ipAddresses": ["fd00::5"]},
    {"_id": "F", "_ipAddresses": ["evil.example/x"]},
    {"_id": "G", "_ipAddresses": ["192.168.86.40:8080"]},
    "not a station"
  ])"));
  struct Case {
    const char* id;
    const char* address;
  } cases[] = {
      {"A", "192.168.86.20"},  // the first element of an id wins
      {"B", ""},
      {"C", ""},
      {"D", ""},
      {"E", "fd00::5"},
      // Addresses go into URLs: only IP literals count.
      {"F", ""},
      {"G", ""},
      {"BRIDGE", ""},  // set by hand, replaced by the list
      {"a", ""},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(test.address, devices.GetIpAddress(test.id)) << test.id;
  }
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
