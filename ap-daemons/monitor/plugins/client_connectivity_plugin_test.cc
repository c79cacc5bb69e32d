// Client probing by ARP on a real network: the access point's bridges and
// devices in network namespaces of their own, some answering ARP and some
// not, the leases in the lease file under a temporary filesystem root. The
// minute between cycles passes on virtual time; the ARP round trips take
// real time.

#include "ap-daemons/monitor/plugins/client_connectivity_plugin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/monitor_test_util.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/plugins/lan_network.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/mac_address.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

constexpr char kDesktop[] = "02:00:00:00:00:40";  // answers
constexpr char kPrinter[] = "02:00:00:00:00:41";  // silent
constexpr char kPhone[] = "02:00:00:00:00:42";    // connected over Wi-Fi
constexpr char kConsole[] = "02:00:00:00:00:43";  // guest, no lease
constexpr char kFar[] = "02:00:00:00:00:44";      // leased outside the LAN

class ClientConnectivityPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool no_privilege = false;
    const std::string error =
        network_.Build({{"br-lan", "192.168.86.40", kDesktop},
                        {"br-lan", "192.168.86.41", kPrinter, "", true,
                         /*answers_arp=*/false},
                        {"br-lan", "192.168.86.42", kPhone},
                        {"br-guest", "192.168.87.40", kConsole}},
                       &no_privilege);
    if (no_privilege) AP_SKIP_WITHOUT_PRIVILEGE(error);
    ASSERT_EQ(error, "");
    // The bridges' own addresses are read from the namespace's sysfs.
    ASSERT_TRUE(root_.CreateDirectory("/sys/class"));
    ASSERT_TRUE(base::CreateSymbolicLink(
        base::FilePath("/sys/class/net"),
        base::FilePath(root_.Resolve("/sys/class/net"))));
    WriteLeases(std::string("1900000000 ") + kDesktop +
                " 192.168.86.40 desktop * *\n"
                "1900000000 " +
                kPrinter +
                " 192.168.86.41 printer * *\n"
                "1900000000 " +
                kPhone +
                " 192.168.86.42 phone * *\n"
                "1900000000 " +
                kFar + " 10.1.2.3 far * *\n");
    map_ = CreateTestStationMap(&monitor_, dir_.path(), loop_.test_clock());
    map_->SetCloudStateEnabled(true);
    monitor_.set_station_map(map_.get());
  }
  void TearDown() override {
    if (plugin_) plugin_->Stop();
    plugin_.reset();
  }

  void WriteLeases(const std::string& contents) {
    ASSERT_TRUE(root_.WriteFile("/var/lib/ap/dnsmasq.leases", contents));
  }
  void StartPlugin() {
    plugin_ = std::make_unique<ClientConnectivityPlugin>(
        std::set<std::string>{"br-lan", "br-guest"}, loop_.test_clock());
    plugin_->Initialize(&monitor_);
    plugin_->Start();
  }
  bool PollUntil(const std::function<bool()>& done) {
    return monitor_test::ServeUntil(&loop_, done);
  }
  // Long enough for every answer of a round of probes to arrive.
  void Settle() { monitor_test::ServeAWhile(&loop_); }
  Station* Record(const std::string& mac) {
    return map_->FindStation(MacAddress(mac));
  }
  Station* Add(const std::string& mac, bool connected, bool wireless,
               const std::string& address) {
    Station* station = map_->FindOrAddStation(MacAddress(mac));
    station->set_connected(connected);
    station->set_wireless(wireless);
    if (!address.empty()) station->add_ip_addresses(address);
    return station;
  }
  static std::vector<std::string> Addresses(const Station* station) {
    return {station->ip_addresses().begin(), station->ip_addresses().end()};
  }
  int32_t Now() { return static_cast<int32_t>(loop_.Now().ToTimeT()); }

  LanNetwork network_;
  aptest::TempFilesystemRoot root_;
  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_{"connectivity"};
  TestMonitor monitor_;
  std::unique_ptr<MutableStationMap> map_;
  std::unique_ptr<ClientConnectivityPlugin> plugin_;
};

TEST_F(ClientConnectivityPluginTest, LeasedAndConnectedClientsAreProbed) {
  // The printer was connected; the phone is on Wi-Fi (and would answer if
  // it were asked); the console has no lease but a recorded address; the
  // far lease was connected once.
  Add(kPrinter, true, false, "192.168.86.41");
  Add(kPhone, true, true, "");
  Add(kConsole, true, false, "192.168.87.40");
  Add(kFar, true, false, "10.1.2.3");
  const int32_t started = Now();
  StartPlugin();
  ASSERT_TRUE(PollUntil([&] {
    return Record(kDesktop) && Record(kDesktop)->connected() &&
           Record(kConsole)->has_last_seen_seconds_since_epoch();
  }));
  Settle();
  const Station* desktop = Record(kDesktop);
  EXPECT_EQ(Addresses(desktop), std::vector<std::string>{"192.168.86.40"});
  EXPECT_EQ(desktop->last_seen_seconds_since_epoch(), started);
  EXPECT_EQ(Addresses(Record(kConsole)),
            std::vector<std::string>{"192.168.87.40"});
  // Not judged before the next cycle.
  EXPECT_TRUE(Record(kPrinter)->connected());
  EXPECT_TRUE(Record(kFar)->connected());
  // Never asked.
  EXPECT_FALSE(Record(kPhone)->has_last_seen_seconds_since_epoch());

  // The next cycle: the silent and the unreachable ones are disconnected
  // and lose their addresses; the phone stays as it is.
  loop_.FastForwardBy(ClientConnectivityPlugin::kInterval);
  for (const char* mac : {kPrinter, kFar}) {
    SCOPED_TRACE(mac);
    EXPECT_FALSE(Record(mac)->connected());
    EXPECT_EQ(Record(mac)->ip_addresses_size(), 0);
  }
  EXPECT_TRUE(Record(kPhone)->connected());
  EXPECT_TRUE(Record(kPhone)->wireless());
  Settle();
  EXPECT_TRUE(Record(kDesktop)->connected());
  EXPECT_EQ(Record(kDesktop)->last_seen_seconds_since_epoch(), started + 60);
  EXPECT_FALSE(Record(kPhone)->has_last_seen_seconds_since_epoch());

  // Saved and published 5 s after the change.
  const size_t updates = monitor_.zeq_updates().size();
  loop_.FastForwardBy(MutableStationMap::kSyncDelay);
  EXPECT_GT(monitor_.zeq_updates().size(), updates);
}

TEST_F(ClientConnectivityPluginTest, AnyArpReplyMarksItsSenderConnected) {
  StartPlugin();
  Settle();
  // A device nobody asked, behind the desktop's port.
  ASSERT_EQ(
      network_.SendArpReplies(0, {{"02:00:00:00:00:99", "192.168.86.99"}}), 1u);
  ASSERT_TRUE(PollUntil([&] { return Record("02:00:00:00:00:99"); }));
  const Station* stranger = Record("02:00:00:00:00:99");
  EXPECT_TRUE(stranger->connected());
  EXPECT_EQ(Addresses(stranger), std::vector<std::string>{"192.168.86.99"});
  EXPECT_EQ(stranger->last_seen_seconds_since_epoch(), Now());
}

// A bridge that does not exist gets no listener: bound to no interface, its
// socket would take the ARP of every interface for its clients.
TEST_F(ClientConnectivityPluginTest, NoListenerForAMissingBridge) {
  logging::ScopedLogCapture log;
  plugin_ = std::make_unique<ClientConnectivityPlugin>(
      std::set<std::string>{"br-none"}, loop_.test_clock());
  plugin_->Initialize(&monitor_);
  plugin_->Start();
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "No interface br-none to probe clients on"));
  ASSERT_EQ(network_.SendArpReplies(0, {{kDesktop, "192.168.86.40"}}), 1u);
  Settle();
  EXPECT_EQ(Record(kDesktop), nullptr);
}

TEST_F(ClientConnectivityPluginTest, UnreadableLeasesKeepTheProbesForLater) {
  Add(kPrinter, true, false, "192.168.86.41");
  StartPlugin();
  Settle();
  ASSERT_TRUE(base::DeleteFile(
      base::FilePath(root_.Resolve("/var/lib/ap/dnsmasq.leases"))));
  logging::ScopedLogCapture log;
  loop_.FastForwardBy(ClientConnectivityPlugin::kInterval);
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Failed to get current DHCP leases."));
  EXPECT_FALSE(Record(kPrinter)->connected());
  // The printer comes back on: the probes of the first cycle are judged
  // again, so only an answer can reconnect it.
  Record(kPrinter)->set_connected(true);
  loop_.FastForwardBy(ClientConnectivityPlugin::kInterval);
  EXPECT_FALSE(Record(kPrinter)->connected());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
