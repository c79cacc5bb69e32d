// What mDNS datagrams teach the station map (the real one, over a fake ARP
// table), and the questions the query plugin asks as stations come and go.

#include "ap-daemons/monitor/plugins/mdns_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/fake_network_interfaces.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/plugins/lan_network.h"
#include "ap-daemons/monitor/plugins/mdns_query_plugin.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/mac_address.h"
#include "ap/common/mdns_parser.h"
#include "ap/common/mdns_test_packet.h"
#include "ap/common/network_interfaces.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/log_rate_limit.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "platform/kestro/ip_address.h"
#include "platform/kestro/sockets.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using mdns_test::Packet;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr char kX[] = "192.168.86.20";
constexpr char kXMac[] = "0a1b2c3d4e5f";

class NoDiskSync : public DiskSynchronizer {
 public:
  void Sync() override {}
};

std::vector<std::pair<std::string, std::string>> Features(
    const Station* station) {
  std::vector<std::pair<std::string, std::string>> features;
  for (const auto& feature : station->dns_sd_features()) {
    features.emplace_back(feature.key(), feature.value());
  }
  return features;
}

class MonitorPluginTest : public ::testing::Test {
 protected:
  MonitorPluginTest()
      : dir_("mdns"), interfaces_(std::make_shared<FakeNetworkInterfaces>()) {
    interfaces_->AddInterface("br-lan", "192.168.86.1/24");
    interfaces_->AddInterface("br-guest", "192.168.87.1/24");
    interfaces_->AddNeighbor("br-lan", kX, kXMac);
    map_ = std::make_unique<MutableStationMap>(
        &monitor_, dir_.path(),
        std::make_unique<TimeProvider>(loop_.test_clock()),
        std::make_unique<NoDiskSync>(), interfaces_);
    map_->Init();
    monitor_.set_station_map(map_.get());
  }

  const Station* Record(const std::string& mac) {
    return map_->FindStation(MacAddress(mac));
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  std::shared_ptr<FakeNetworkInterfaces> interfaces_;
  TestMonitor monitor_;
  std::unique_ptr<MutableStationMap> map_;
};

class MdnsPluginTest : public MonitorPluginTest {
 protected:
  MdnsPluginTest() : plugin_(&sockets_, "br-lan") {
    plugin_.Initialize(&monitor_);
  }

  void Receive(const Packet& packet, const std::string& sender = kX) {
    plugin_.HandleDatagram(packet.bytes().data(), packet.bytes().size(),
                           kestro::IPAddress(sender));
  }

  kestro::Sockets sockets_;
  MdnsPlugin plugin_;
};

TEST_F(MdnsPluginTest, KeepsTheSendersOwnNamesAndTheKeptProperties) {
  Packet packet;
  packet.A("x.local", {192, 168, 86, 20})
      .A("y.local", {192, 168, 86, 21})
      .A("x-alias.local", {192, 168, 86, 20})
      .Txt("TV._airplay._tcp.local",
           {"md=TV 9", "deviceid=02:00", "features=0x5A", "xyz=1"});
  Receive(packet);
  const Station* x = Record(kXMac);
  ASSERT_NE(x, nullptr);
  EXPECT_THAT(x->mdns_name(), ElementsAre("x.local", "x-alias.local"));
  // In key-table order: "features=" before "md=".
  EXPECT_THAT(Features(x),
              ElementsAre(Pair("TV._airplay._tcp.local", "features=0x5A"),
                          Pair("TV._airplay._tcp.local", "md=TV 9")));

  // A later announcement replaces the names; one with names of other
  // addresses only leaves none. Properties stay until new ones come.
  Packet others;
  others.A("y.local", {192, 168, 86, 21});
  Receive(others);
  EXPECT_THAT(x->mdns_name(), IsEmpty());
  EXPECT_EQ(x->dns_sd_features_size(), 2);

  // Saved with the station map's next save.
  loop_.FastForwardBy(MutableStationMap::kSyncDelay);
  map_->Reload();
  ASSERT_NE(Record(kXMac), nullptr);
  EXPECT_EQ(Record(kXMac)->dns_sd_features_size(), 2);
}

// Without its bridge the plugin says so once per start and watches
// nothing; it never hands the loop an invalid descriptor.
TEST_F(MonitorPluginTest, WithoutTheBridgeNothingIsWatched) {
  kestro::Sockets sockets;
  MdnsPlugin plugin(&sockets, "no-such-br0");
  plugin.Initialize(&monitor_);
  logging::ScopedLogCapture log;
  plugin.Start();
  plugin.Stop();
  EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR, "Failed to watch socket."));
  EXPECT_FALSE(log.Contains("invalid descriptor"));
}

TEST_F(MdnsPluginTest, IgnoredDatagrams) {
  struct Case {
    const char* name;
    Packet packet;
    std::string sender;
  };
  Packet vendor;
  vendor.A("x.local", {192, 168, 86, 20})
      .Txt("v._tcp.local", {"fn=Hub", "md=Solvind Group"});
  Packet query(/*flags2=*/0x00);
  query.A("x.local", {192, 168, 86, 20});
  Packet unknown_sender;
  unknown_sender.A("z.local", {192, 168, 86, 30});
  // An A record of five bytes holds no address.
  Packet odd_length;
  odd_length.A("x.local", {192, 168, 86, 20, 1});
  const Case kCases[] = {
      {"VendorTxtSkipsTheDatagram", vendor, kX},
      {"Query", query, kX},
      {"NoArpEntry", unknown_sender, "192.168.86.30"},
      {"GuestSenderOnTheLanListener", unknown_sender, "192.168.87.5"},
      {"AddressOfOtherLength", odd_length, kX},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    logging::ScopedLogCapture log;
    Receive(test_case.packet, test_case.sender);
    const Station* x = Record(kXMac);
    if (x) {
      EXPECT_THAT(x->mdns_name(), IsEmpty());
      EXPECT_THAT(x->dns_sd_features(), IsEmpty());
    }
    EXPECT_EQ(Record("000000000000"), nullptr);
    EXPECT_EQ(log.Contains(logging::LOGGING_WARNING,
                           "Skipping record set for Solvind Group"),
              test_case.name == std::string("VendorTxtSkipsTheDatagram"));
  }
}

// A flood of datagrams that each warn writes no more lines than the shared
// limit allows.
TEST_F(MdnsPluginTest, FloodedWarningsAreRateLimited) {
  logging::ResetLogRateLimitsForTesting();
  Packet vendor;
  vendor.A("x.local", {192, 168, 86, 20})
      .Txt("v._tcp.local", {"fn=Hub", "md=Solvind Group"});
  Packet unknown_sender;
  unknown_sender.A("z.local", {192, 168, 86, 30});
  logging::ScopedLogCapture log;
  for (int i = 0; i < 200; ++i) {
    Receive(vendor);
    Receive(unknown_sender, "192.168.86." + std::to_string(30 + i % 200));
  }
  int vendor_lines = 0;
  int neighbor_lines = 0;
  for (const logging::LogRecord& record : log.records()) {
    if (record.message.find("Skipping record set") != std::string::npos) {
      ++vendor_lines;
    }
    if (record.message.find("MAC address not found") != std::string::npos) {
      ++neighbor_lines;
    }
  }
  EXPECT_EQ(logging::LogRateLimit::kBurst, vendor_lines);
  EXPECT_EQ(logging::LogRateLimit::kBurst, neighbor_lines);
}

// Real sockets that bind nothing (port 5353 may be taken on the build
// machine) and send nothing: each datagram is only recorded.
class RecordingSockets : public kestro::Sockets {
 public:
  int Bind(int, const struct sockaddr*, socklen_t) const override { return 0; }
  ssize_t SendTo(int, const void* buffer, size_t length, int,
                 const struct sockaddr*, socklen_t) const override {
    sent.emplace_back(static_cast<const char*>(buffer), length);
    return static_cast<ssize_t>(length);
  }
  mutable std::vector<std::string> sent;
};

class MdnsQueryPluginTest : public MonitorPluginTest {
 protected:
  void Start() {
    plugin_ = std::make_unique<MdnsQueryPlugin>(
        [this](const kestro::IPAddress& address) {
          asked_.push_back(address.IsValid() ? address.ToString() : "invalid");
          return SendMdnsQuery(address, &sockets_, {"lo"});
        });
    plugin_->Initialize(&monitor_);
    plugin_->Start();
  }
  ~MdnsQueryPluginTest() override {
    if (plugin_) plugin_->Stop();
  }

  Station* Connect(const std::string& mac,
                   const std::vector<std::string>& addresses) {
    Station* station = map_->FindOrAddStation(MacAddress(mac));
    station->set_connected(true);
    station->clear_ip_addresses();
    for (const std::string& address : addresses) {
      station->add_ip_addresses(address);
    }
    return station;
  }
  void NextPass() { loop_.FastForwardBy(MdnsQueryPlugin::kInterval); }

  RecordingSockets sockets_;
  std::vector<std::string> asked_;
  std::unique_ptr<MdnsQueryPlugin> plugin_;
};

TEST_F(MdnsQueryPluginTest, AsksOncePerConnectionForTheFirstAddress) {
  Connect("020000000001", {"192.168.86.20", "192.168.86.99"});
  Station* later = Connect("020000000002", {});
  Station* gone = map_->FindOrAddStation(MacAddress("020000000003"));
  gone->add_ip_addresses("192.168.86.50");  // Not connected.
  Start();
  EXPECT_THAT(asked_, ElementsAre("192.168.86.20"));
  // The question names the address backwards under in-addr.arpa, type PTR,
  // class IN.
  ASSERT_EQ(sockets_.sent.size(), 1u);
  const std::string name =
      "\x02"
      "20\x02"
      "86\x03"
      "168\x03"
      "192\x07"
      "in-addr\x04"
      "arpa";
  EXPECT_NE(sockets_.sent[0].find(name + std::string("\0\0\x0c\0\x01", 5)),
            std::string::npos);

  NextPass();
  EXPECT_EQ(asked_.size(), 1u);
  later->add_ip_addresses("192.168.86.21");
  NextPass();
  EXPECT_THAT(asked_, ElementsAre("192.168.86.20", "192.168.86.21"));

  // Disconnected and back with the same address: asked again.
  later->set_connected(false);
  NextPass();
  later->set_connected(true);
  NextPass();
  EXPECT_THAT(asked_,
              ElementsAre("192.168.86.20", "192.168.86.21", "192.168.86.21"));
}

TEST_F(MdnsQueryPluginTest, AnIpv6FirstAddressWarnsOnce) {
  Connect("020000000001", {"fe80::1", "192.168.86.20"});
  logging::ScopedLogCapture log;
  Start();
  NextPass();
  NextPass();
  int warnings = 0;
  for (const auto& record : log.records()) {
    if (record.message == "Failed to send mDNS query to fe80::1") ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(sockets_.sent.empty());
}

TEST(SendMdnsQueryTest, AnInterfaceWithoutIndexFailsTheSend) {
  RecordingSockets sockets;
  logging::ScopedLogCapture log;
  EXPECT_FALSE(SendMdnsQuery(kestro::IPAddress("192.168.86.20"), &sockets,
                             {"no-such-if0"}));
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_ERROR,
                   "Unable to resolve interface index for no-such-if0"));
  // Sent on the interfaces before the failing one.
  EXPECT_FALSE(SendMdnsQuery(kestro::IPAddress("192.168.86.20"), &sockets,
                             {"lo", "no-such-if0"}));
  EXPECT_EQ(sockets.sent.size(), 1u);
}

// The query plugin and the LAN listener on a real network: a phone on
// br-lan and a device on br-guest, each in a namespace of its own, hear the
// question on their bridge; the phone's answer names it in the station map.
class MdnsNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool no_privilege = false;
    const std::string error =
        network_.Build({{"br-lan", "192.168.86.20", "02:00:00:00:00:20"},
                        {"br-guest", "192.168.87.20", "02:00:00:00:00:21"}},
                       &no_privilege);
    if (no_privilege) AP_SKIP_WITHOUT_PRIVILEGE(error);
    ASSERT_EQ(error, "");
    phone_fd_ = network_.OpenMdnsSocket(0);
    guest_fd_ = network_.OpenMdnsSocket(1);
    ASSERT_GE(phone_fd_, 0);
    ASSERT_GE(guest_fd_, 0);
    map_ = std::make_unique<MutableStationMap>(
        &monitor_, dir_.path(),
        std::make_unique<TimeProvider>(loop_.test_clock()),
        std::make_unique<NoDiskSync>(), std::make_shared<NetworkInterfaces>());
    map_->Init();
    monitor_.set_station_map(map_.get());
  }
  void TearDown() override {
    for (Plugin* plugin : {static_cast<Plugin*>(query_.get()),
                           static_cast<Plugin*>(listener_.get())}) {
      if (plugin) plugin->Stop();
    }
    query_.reset();
    listener_.reset();
    for (int fd : {phone_fd_, guest_fd_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Runs the loop (real descriptors, virtual time standing still) until
  // |condition| holds or |polls| times 10 ms pass.
  bool PollUntil(const std::function<bool()>& condition, int polls = 300) {
    for (int i = 0; i < polls; ++i) {
      loop_.RunUntilIdle();
      if (condition()) return true;
      usleep(10 * 1000);
    }
    return false;
  }

  // The reverse-name questions received on |fd| since the last call.
  static int TakeQuestions(int fd, const std::string& name) {
    int questions = 0;
    char buffer[2048];
    ssize_t length;
    while ((length = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
      const std::string datagram(buffer, static_cast<size_t>(length));
      if (MdnsParser::IsQuery(reinterpret_cast<const uint8_t*>(buffer),
                              static_cast<size_t>(length)) &&
          datagram.find(name) != std::string::npos) {
        ++questions;
      }
    }
    return questions;
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_{"mdnsnet"};
  LanNetwork network_;
  int phone_fd_ = -1;
  int guest_fd_ = -1;
  TestMonitor monitor_;
  std::unique_ptr<MutableStationMap> map_;
  kestro::Sockets sockets_;
  std::unique_ptr<MdnsPlugin> listener_;
  std::unique_ptr<MdnsQueryPlugin> query_;
};

TEST_F(MdnsNetworkTest, QuestionOnBothBridgesAnswerNamesTheStation) {
  const std::string name =
      "\x02"
      "20\x02"
      "86\x03"
      "168\x03"
      "192\x07"
      "in-addr\x04"
      "arpa";
  Station* phone = map_->FindOrAddStation(MacAddress("020000000020"));
  phone->set_connected(true);
  phone->add_ip_addresses("192.168.86.20");
  listener_ = std::make_unique<MdnsPlugin>(&sockets_, "br-lan");
  listener_->Initialize(&monitor_);
  listener_->Start();
  query_ = std::make_unique<MdnsQueryPlugin>();
  query_->Initialize(&monitor_);
  query_->Start();

  int phone_questions = 0;
  int guest_questions = 0;
  ASSERT_TRUE(PollUntil([&]() {
    phone_questions += TakeQuestions(phone_fd_, name);
    guest_questions += TakeQuestions(guest_fd_, name);
    return phone_questions > 0 && guest_questions > 0;
  }));

  // The phone answers for itself and names another host; a query from it
  // carries an address record too, which counts for nothing.
  Packet query(/*flags2=*/0x00);
  query.A("spoof.local", {192, 168, 86, 20});
  ASSERT_TRUE(LanNetwork::SendMdns(
      phone_fd_, std::string(query.bytes().begin(), query.bytes().end())));
  Packet answer;
  answer.A("phone.local", {192, 168, 86, 20})
      .A("tv.local", {192, 168, 86, 30})
      .Txt("Phone._device-info._tcp.local", {"model=Pixel", "osxvers=1"});
  ASSERT_TRUE(LanNetwork::SendMdns(
      phone_fd_, std::string(answer.bytes().begin(), answer.bytes().end())));
  ASSERT_TRUE(PollUntil([&]() { return phone->mdns_name_size() > 0; }));
  EXPECT_THAT(phone->mdns_name(), ElementsAre("phone.local"));
  EXPECT_THAT(Features(phone), ElementsAre(Pair("Phone._device-info._tcp.local",
                                                "model=Pixel")));

  // Asked once per connection: not in the next passes, again after the
  // phone has been away.
  loop_.FastForwardBy(MdnsQueryPlugin::kInterval * 2);
  PollUntil([]() { return false; }, /*polls=*/30);
  EXPECT_EQ(TakeQuestions(phone_fd_, name) + phone_questions, 1);
  EXPECT_EQ(TakeQuestions(guest_fd_, name) + guest_questions, 1);
  phone->set_connected(false);
  loop_.FastForwardBy(MdnsQueryPlugin::kInterval);
  phone->set_connected(true);
  loop_.FastForwardBy(MdnsQueryPlugin::kInterval);
  EXPECT_TRUE(PollUntil([&]() { return TakeQuestions(phone_fd_, name) == 1; }));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
