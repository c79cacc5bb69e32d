// The sysfs and debugfs readers of the mesh statistics, over files written
// to a temporary directory.

#include "ap-daemons/monitor/parsers/mesh_stats_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using harrowgate::proto::MeshStats;

class MeshStatsParserTest : public ::testing::Test {
 protected:
  std::string File(const std::string& contents) {
    const std::string path = dir_.path() + "/f" + std::to_string(++files_);
    EXPECT_TRUE(base::WriteFile(base::FilePath(path), contents));
    return path;
  }
  std::string Missing() const { return dir_.path() + "/missing"; }

  aptest::ScopedTempDir dir_{"meshparse"};
  int files_ = 0;
};

TEST_F(MeshStatsParserTest, SingleNumberReaders) {
  struct Case {
    std::string contents;
    bool decimal_ok;
    uint32_t decimal;
    bool hex_ok;
    uint32_t hex;
  } cases[] = {
      {"3\n", true, 3, true, 3},
      {"  42 \t\n", true, 42, true, 0x42},
      {"0x3", false, 0, true, 3},
      {"0x", false, 0, false, 0},
      {"ff", false, 0, true, 255},
      {"4294967295", true, 4294967295u, false, 0},
      {"4294967296", false, 0, false, 0},
      {"+3", false, 0, false, 0},
      {"-1", false, 0, false, 0},
      {"3 4", false, 0, false, 0},
      {"fwd", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"\n", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("contents: '" + c.contents + "'");
    const std::string path = File(c.contents);
    uint32_t value = 777;
    EXPECT_EQ(c.decimal_ok, ReadUintFromFile(path, &value));
    EXPECT_EQ(c.decimal_ok ? c.decimal : 777, value);
    value = 777;
    EXPECT_EQ(c.hex_ok, ReadHexUintFromFile(path, &value));
    EXPECT_EQ(c.hex_ok ? c.hex : 777, value);
    bool flag = true;
    EXPECT_EQ(c.decimal_ok, ReadBoolFromFile(path, &flag));
    EXPECT_EQ(c.decimal_ok ? c.decimal != 0 : true, flag);
  }
  uint32_t value = 5;
  EXPECT_FALSE(ReadUintFromFile(Missing(), &value));
  EXPECT_FALSE(ReadHexUintFromFile(Missing(), &value));
  EXPECT_EQ(5u, value);

  // A signed output takes only what fits it.
  int32_t signed_value = -1;
  EXPECT_TRUE(ReadUintFromFile(File("2147483647\n"), &signed_value));
  EXPECT_EQ(2147483647, signed_value);
  EXPECT_FALSE(ReadUintFromFile(File("2147483648\n"), &signed_value));
  EXPECT_EQ(2147483647, signed_value);
}

TEST_F(MeshStatsParserTest, MacAddressAndLinkMetric) {
  MacAddress mac;
  ASSERT_TRUE(ReadMacAddressFromFile(File("02:11:22:aa:bb:cc\n"), &mac));
  EXPECT_EQ("02:11:22:aa:bb:cc", mac.ToString());
  ASSERT_TRUE(ReadMacAddressFromFile(File("0211-22AABBCD"), &mac));
  EXPECT_EQ("02:11:22:aa:bb:cd", mac.ToString());
  EXPECT_FALSE(ReadMacAddressFromFile(File("02:11:22:aa:bb\n"), &mac));
  EXPECT_FALSE(ReadMacAddressFromFile(File(""), &mac));
  EXPECT_FALSE(ReadMacAddressFromFile(Missing(), &mac));
  EXPECT_EQ("02:11:22:aa:bb:cd", mac.ToString());

  MeshStats::MeshPeerStats peer;
  EXPECT_FALSE(ReadLinkMetricFromFile(File("x\n"), &peer));
  EXPECT_FALSE(peer.has_link_metric());
  EXPECT_TRUE(ReadLinkMetricFromFile(File("8190\n"), &peer));
  EXPECT_EQ(8190, peer.link_metric());
}

TEST_F(MeshStatsParserTest, PortStateFollowsTheKernelNumbersShiftedByOne) {
  const struct {
    std::string contents;
    bool ok;
    harrowgate::proto::PortState state;
  } cases[] = {
      {"0\n", true, harrowgate::proto::DISABLED},
      {"1\n", true, harrowgate::proto::LISTENING},
      {"2\n", true, harrowgate::proto::LEARNING},
      {"3\n", true, harrowgate::proto::FORWARDING},
      {"4\n", true, harrowgate::proto::BLOCKING},
      {"7\n", true, harrowgate::proto::UNKNOWN_STATE},
      {"fwd\n", false, harrowgate::proto::UNKNOWN_STATE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    MeshStats::BridgeStpStats::BridgePortStatsEntry entry;
    EXPECT_EQ(c.ok, ReadPortStateFromFile(File(c.contents), &entry));
    EXPECT_EQ(c.ok, entry.has_port_state());
    EXPECT_EQ(c.state, entry.port_state());
  }
}

TEST_F(MeshStatsParserTest, MeshPathStats) {
  MeshStats::MeshRoutingTableEntry entry;
  ASSERT_TRUE(ParseMeshPathStats(
      File("hop count: 3\navg queue depth: 7\n  sample size : 100\n"
           "path change count: 2\n\n"),
      &entry));
  EXPECT_EQ(3, entry.hop_count());
  EXPECT_EQ(7, entry.average_queue_depth());
  EXPECT_EQ(100, entry.number_of_samples());
  EXPECT_EQ(2, entry.path_change_count());

  {
    // No colon: the line is reported and nothing is set.
    logging::ScopedLogCapture log;
    MeshStats::MeshRoutingTableEntry bare;
    const std::string path = File("hop count 3\n");
    EXPECT_FALSE(ParseMeshPathStats(path, &bare));
    EXPECT_TRUE(
        log.Contains(logging::LOGGING_ERROR,
                     "Unexpected number of delimiters in hop count 3 " + path));
    EXPECT_FALSE(bare.has_hop_count());
  }
  {
    // A line with two colons is skipped alone.
    logging::ScopedLogCapture log;
    MeshStats::MeshRoutingTableEntry mixed;
    EXPECT_TRUE(ParseMeshPathStats(File("a: b: c\nhop count: 4\n"), &mixed));
    EXPECT_TRUE(log.Contains("Unexpected number of delimiters in a: b: c"));
    EXPECT_EQ(4, mixed.hop_count());
  }
  {
    // A value that does not parse, or an unknown key, is skipped quietly.
    logging::ScopedLogCapture log;
    MeshStats::MeshRoutingTableEntry bad;
    EXPECT_FALSE(ParseMeshPathStats(File("hop count: x\nmetric: 5\n"), &bad));
    EXPECT_FALSE(bad.has_hop_count());
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(
        ParseMeshPathStats(File("hop count: -1\nsample size: 9\n"), &bad));
    EXPECT_EQ(9, bad.number_of_samples());
    EXPECT_FALSE(bad.has_hop_count());
  }
  MeshStats::MeshRoutingTableEntry none;
  EXPECT_FALSE(ParseMeshPathStats(Missing(), &none));
  EXPECT_FALSE(ParseMeshPathStats(File(""), &none));
}

std::string Record(const char (&mac)[7], uint8_t port, bool local) {
  std::string record(mac, 6);
  record += static_cast<char>(port);
  record += static_cast<char>(local ? 1 : 0);
  record += std::string("\x10\x20\x30\x40", 4);  // ageing timer
  record += static_cast<char>(1);                // port number, high bits
  record += std::string(3, '\0');
  return record;
}

TEST_F(MeshStatsParserTest, BridgeForwardingTableSkipsLocalAddresses) {
  const std::string local = Record("\x02\x00\x00\x00\x00\x01", 1, true);
  const std::string learnt = Record("\x02\xaa\xbb\xcc\xdd\xee", 0xfe, false);
  std::vector<BridgeForwardingEntry> entries;
  ASSERT_TRUE(ParseBridgeForwardingTable(File(local + learnt), &entries));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("02:aa:bb:cc:dd:ee", entries[0].mac_address.ToString());
  EXPECT_EQ(0xfe, entries[0].port_number);

  // Appended, not replaced.
  ASSERT_TRUE(ParseBridgeForwardingTable(File(learnt), &entries));
  EXPECT_EQ(2u, entries.size());

  std::vector<BridgeForwardingEntry> none;
  EXPECT_TRUE(ParseBridgeForwardingTable(File(""), &none));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(ParseBridgeForwardingTable(File(local + "0123"), &none));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(ParseBridgeForwardingTable(Missing(), &none));
}

TEST(MeshStatsPortNameTest, Table) {
  EXPECT_EQ(harrowgate::proto::WAN0_PORT, GetPortName("wan0"));
  EXPECT_EQ(harrowgate::proto::LAN0_PORT, GetPortName("lan0"));
  EXPECT_EQ(harrowgate::proto::MESH_5000MHZ_PORT, GetPortName("mesh-5000mhz"));
  EXPECT_EQ(harrowgate::proto::UNKNOWN_PORT, GetPortName("wlan-5000mhz"));
  EXPECT_EQ(harrowgate::proto::UNKNOWN_PORT, GetPortName(""));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
