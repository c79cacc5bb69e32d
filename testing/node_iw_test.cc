// The emulated node's iw against the fakes program's nl80211 kernel, as a
// diagnostic report runs it on the node: what it prints of the radio's
// interfaces, stations and mesh paths, and how it fails.

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_nl80211.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/tool_run.h"

namespace aptest {
namespace {

using kestro::ByteString;
using kestro::FakeNetlinkKernel;

ByteString Mac(uint8_t last) {
  const unsigned char bytes[] = {0x02, 0, 0, 0x5e, 0, last};
  return ByteString(bytes, sizeof(bytes));
}

class NodeIwTest : public PrivateBusTest {
 protected:
  void SetUp() override {
    PrivateBusTest::SetUp();
    ASSERT_TRUE(bus_.Connect());
    ASSERT_TRUE(StartFakes(&fakes_, &bus_, {FakeNl80211::kName}));
    UseFakeNl80211(true);
  }
  void TearDown() override {
    UseFakeNl80211(false);
    bus_.ShutdownAndBlock();
    fakes_.Terminate();
    PrivateBusTest::TearDown();
  }

  ToolRun Iw(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {AP_NODE_IW_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, dir_.path());
  }

  // The fake's index of one of its interfaces, as "iw dev" prints it.
  uint32_t IndexOf(const std::string& name) {
    const ToolRun run = Iw({"dev"});
    const std::string line = "\tInterface " + name + "\n\t\tifindex ";
    const size_t at = run.out.find(line);
    if (at == std::string::npos) return 0;
    return static_cast<uint32_t>(std::stoul(run.out.substr(at + line.size())));
  }

  base::MessageLoop loop_;
  TempFilesystemRoot root_;
  ScopedTempDir dir_{"apiw"};
  dbus::Bus bus_;
  ChildProcess fakes_;
  FakesClient control_{&bus_};
};

TEST_F(NodeIwTest, PrintsTheRadiosInterfacesAndStationsAsIwDoes) {
  const ToolRun interfaces = Iw({"dev"});
  ASSERT_TRUE(interfaces.succeeded()) << interfaces.err;
  // Each interface under its radio, with iw's names for its type and the
  // channel of its frequency.
  EXPECT_NE(
      interfaces.out.find("phy#1\n\tInterface wlan-5000mhz\n\t\tifindex "),
      std::string::npos)
      << interfaces.out;
  EXPECT_NE(interfaces.out.find("\t\taddr 02:00:00:00:00:a1\n\t\ttype AP\n"
                                "\t\tchannel 149 (5745 MHz)\n"),
            std::string::npos)
      << interfaces.out;
  EXPECT_NE(interfaces.out.find("\tInterface mesh-2400mhz\n"),
            std::string::npos);
  EXPECT_NE(
      interfaces.out.find("\t\ttype mesh point\n\t\tchannel 1 (2412 MHz)"),
      std::string::npos)
      << interfaces.out;

  // The fake's two clients of the 5 GHz network, in full; its 2.4 GHz
  // sensor is on the other interface.
  const ToolRun stations = Iw({"dev", "wlan-5000mhz", "station", "dump"});
  ASSERT_TRUE(stations.succeeded()) << stations.err;
  const std::string first =
      "Station 02:00:00:00:00:17 (on wlan-5000mhz)\n"
      "\tinactive time:\t0 ms\n"
      "\trx bytes:\t12000000\n"
      "\trx packets:\t30500\n"
      "\ttx bytes:\t48000000\n"
      "\ttx packets:\t61000\n"
      "\ttx failed:\t0\n"
      "\tsignal:  \t-52 dBm\n"
      "\tsignal avg:\t-53 dBm\n"
      "\ttx bitrate:\t433.3 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 1\n"
      "\trx bitrate:\t433.3 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 1\n"
      "\tauthorized:\tyes\n"
      "\tauthenticated:\tyes\n"
      "\tassociated:\tyes\n"
      "\tpreamble:\tlong\n"
      "\tWMM/WME:\tyes\n"
      "\tMFP:\t\tno\n"
      "\tTDLS peer:\tno\n"
      "\tconnected time:\t3600 seconds\n";
  EXPECT_EQ(first, stations.out.substr(0, first.size()));
  EXPECT_NE(
      stations.out.find("\nStation 02:00:00:00:00:21 (on wlan-5000mhz)\n"),
      std::string::npos)
      << stations.out;
  EXPECT_EQ(std::string::npos, stations.out.find("02:00:00:00:00:2a"));
  const ToolRun sensor = Iw({"dev", "wlan-2400mhz", "station", "dump"});
  ASSERT_TRUE(sensor.succeeded()) << sensor.err;
  EXPECT_NE(sensor.out.find("\ttx bitrate:\t72.2 MBit/s MCS 7 short GI\n"),
            std::string::npos)
      << sensor.out;
  EXPECT_NE(sensor.out.find("\tWMM/WME:\tno\n"), std::string::npos);

  // A radio without stations prints nothing, and succeeds.
  const ToolRun none = Iw({"dev", "mesh-5000mhz", "station", "dump"});
  EXPECT_TRUE(none.succeeded()) << none.err;
  EXPECT_EQ("", none.out);
}

TEST_F(NodeIwTest, PrintsMeshPathsAndProxies) {
  const uint32_t mesh = IndexOf("mesh-5000mhz");
  ASSERT_NE(0u, mesh);
  FakeNetlinkKernel::MeshPathInfo info;
  info.metric = 171;
  info.frame_queue_length = 2;
  info.flags = NL80211_MPATH_FLAG_ACTIVE | NL80211_MPATH_FLAG_RESOLVED;  // 0x11
  ASSERT_TRUE(control_.ScriptNl80211Replies(
      NL80211_CMD_GET_MPATH,
      {FakeNetlinkKernel::MakeMeshPath(mesh, Mac(0x02), Mac(0x03), info)},
      mesh));
  ASSERT_TRUE(control_.ScriptNl80211Replies(
      NL80211_CMD_GET_MPP,
      {FakeNetlinkKernel::MakeMeshProxyPath(mesh, Mac(0x40), Mac(0x02))},
      mesh));

  const ToolRun paths = Iw({"dev", "mesh-5000mhz", "mpath", "dump"});
  ASSERT_TRUE(paths.succeeded()) << paths.err;
  EXPECT_EQ(
      "DEST ADDR         NEXT HOP          IFACE\tSN\tMETRIC\tQLEN\tEXPTIME\t"
      "\tDTIM\tDRET\tFLAGS\tHOP_COUNT\tPATH_CHANGE\n"
      "02:00:00:5e:00:02 02:00:00:5e:00:03 mesh-5000mhz\t171\t2\t0x11\n",
      paths.out);
  const ToolRun proxies = Iw({"dev", "mesh-5000mhz", "mpp", "dump"});
  ASSERT_TRUE(proxies.succeeded()) << proxies.err;
  EXPECT_EQ(
      "DEST ADDR         PROXY NODE        IFACE\n"
      "02:00:00:5e:00:40 02:00:00:5e:00:02 mesh-5000mhz\n",
      proxies.out);
}

TEST_F(NodeIwTest, FailsAsIwDoes) {
  ASSERT_TRUE(control_.ScriptNl80211Error(NL80211_CMD_GET_STATION, EBUSY, "",
                                          IndexOf("wlan-2400mhz")));
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::string err;
  };
  const Case cases[] = {
      // Neither the radio nor the namespace has it.
      {{"dev", "nosuch0", "station", "dump"},
       237,
       "command failed: No such device (-19)\n"},
      // The radio's refusal, as a negative errno.
      {{"dev", "wlan-2400mhz", "station", "dump"},
       240,
       "command failed: Device or resource busy (-16)\n"},
      {{"dev", "wlan-2400mhz", "scan"}, 1, "Usage:"},
      {{}, 1, "Usage:"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Iw(c.args);
    EXPECT_EQ(c.exit_status, run.exit_status) << c.err;
    EXPECT_EQ(0u, run.err.find(c.err)) << run.err;
    EXPECT_EQ("", run.out);
  }

  // A kernel without Wi-Fi.
  ASSERT_TRUE(control_.SetNl80211Available(false));
  const ToolRun no_wifi = Iw({"dev"});
  EXPECT_EQ(1, no_wifi.exit_status);
  EXPECT_NE(no_wifi.err.find("nl80211 not found.\n"), std::string::npos)
      << no_wifi.err;
}

}  // namespace
}  // namespace aptest
