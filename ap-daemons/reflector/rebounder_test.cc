// The reflector: which stations a configuration shares, and the mDNS and
// SSDP relays with real multicast between a guest host and a LAN host in
// network namespaces, in process and as the daemon.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ap/common/dhcp_lease_monitor.h"
#include "ap-daemons/reflector/mdns_reflector.h"
#include "ap-daemons/reflector/reflector_daemon.h"
#include "ap-daemons/reflector/ssdp_reflector.h"
#include "ap-daemons/reflector/test_topology.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "testing/child_process.h"
#include "testing/controller_node.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::Datagram;
using aptest::MdnsPacket;
using aptest::ReceiveDatagrams;
using aptest::ReflectorTopology;
using aptest::SendDatagram;
using aptest::SsdpRequest;

std::vector<std::string> Texts(const std::vector<kestro::IPAddress>& list) {
  std::vector<std::string> texts;
  for (const kestro::IPAddress& address : list) {
    texts.push_back(address.ToString());
  }
  return texts;
}

TEST(ReflectorDaemonTest, SharedAddressesComeFromTheLeasesOfSharedStations) {
  std::vector<DhcpLeaseEntry> leases;
  ASSERT_TRUE(DhcpLeaseMonitor::ParseLeases(
      "1 02:00:00:00:00:01 192.168.86.11 tv * *\n"
      "1 02:00:00:00:00:02 192.168.86.12 printer * *\n"
      "1 02:00:00:00:00:02 192.168.86.99 printer-again * *\n"
      "1 02:00:00:00:00:03 192.168.86.13 laptop * *\n",
      &leases));
  DeviceConfiguration configuration;
  auto* guest = configuration.mutable_guest_network();
  for (const char* mac : {
           "02-00-00-00-00-02",  // Either separator, either case.
           "not a mac",          // Skipped, with a warning.
           "02:00:00:00:00:04",  // No lease.
           "02:00:00:00:00:01",
           "0200:0000:0001",  // Six bytes, however grouped.
       }) {
    guest->add_shared_station()->set_mac_address(mac);
  }
  EXPECT_EQ(Texts(ReflectorDaemon::GetSharedAddresses(configuration, leases)),
            (std::vector<std::string>{"192.168.86.12", "192.168.86.11",
                                      "192.168.86.11"}));
  EXPECT_TRUE(ReflectorDaemon::GetSharedAddresses(DeviceConfiguration(), leases)
                  .empty());
}

TEST(SsdpReflectorTest, RecognisesSearchRequestsOnly) {
  auto bytes = [](const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  const std::string search = SsdpRequest("M-SEARCH");
  std::string with_options = aptest::Ipv4UdpPacket(
      "192.168.87.50", 4000, "239.255.255.250", 1900, "\1\1\1\0" + search);
  with_options[0] = 0x46;
  const struct {
    std::string packet;
    bool search;
  } cases[] = {
      {aptest::Ipv4UdpPacket("192.168.87.50", 4000, "239.255.255.250", 1900,
                             search),
       true},
      {aptest::Ipv4UdpPacket("192.168.87.50", 4000, "239.255.255.250", 1901,
                             search),
       false},
      {aptest::Ipv4UdpPacket("192.168.87.50", 4000, "239.255.255.250", 1900,
                             SsdpRequest("NOTIFY")),
       false},
      {with_options, false},
      // Shorter than a request line can be.
      {aptest::Ipv4UdpPacket("192.168.87.50", 4000, "239.255.255.250", 1900,
                             "M-SEARCH * HTTP/1.1"),
       false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SsdpReflector::IsSearchRequest(bytes(c.packet)), c.search)
        << c.packet.substr(28, 20);
  }
}

// The reflectors in this process, on the node's bridges.
class ReflectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) AP_SKIP_WITHOUT_PRIVILEGE("needs root");
    if (!topology_.Create()) {
      if (!topology_.node() || !topology_.node()->entered()) {
        AP_SKIP_WITHOUT_PRIVILEGE(topology_.error());
      }
      FAIL() << topology_.error();
    }
    loop_ = std::make_unique<base::MessageLoop>();
  }

  void TearDown() override {
    mdns_.reset();
    ssdp_.reset();
    for (int fd : fds_) close(fd);
    loop_.reset();
  }

  int Open(ReflectorTopology::Host host, const std::string& address,
           uint16_t port, const std::string& group = "") {
    const int fd = topology_.OpenUdp(host, address, port, group);
    EXPECT_GE(fd, 0) << address << ":" << port;
    fds_.push_back(fd);
    return fd;
  }

  int OpenRaw(ReflectorTopology::Host host, const std::string& address) {
    const int fd = topology_.OpenRaw(host, address);
    EXPECT_GE(fd, 0) << address;
    fds_.push_back(fd);
    return fd;
  }

  ReflectorTopology topology_;
  std::unique_ptr<base::MessageLoop> loop_;
  std::vector<kestro::IPAddress> shared_;
  std::unique_ptr<MdnsReflector> mdns_;
  std::unique_ptr<SsdpReflector> ssdp_;
  std::vector<int> fds_;
};

TEST_F(ReflectorTest, GuestQueriesReachTheLanFromTheNodesAddress) {
  mdns_ = std::make_unique<MdnsReflector>(&shared_);
  ASSERT_TRUE(mdns_->Start());
  const int lan = Open(ReflectorTopology::kLanHost,
                       ReflectorTopology::kLanHostAddress, 5353, "224.0.0.251");
  const int guest = Open(ReflectorTopology::kGuestHost,
                         ReflectorTopology::kGuestHostAddress, 5353);
  const int stray = Open(ReflectorTopology::kGuestHost,
                         ReflectorTopology::kStrayGuestAddress, 5353);

  const std::string query = MdnsPacket(1, false, "_ipp._tcp");
  ASSERT_TRUE(SendDatagram(guest, query, "224.0.0.251", 5353));
  std::vector<Datagram> got = ReceiveDatagrams(lan, 2000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, query);
  EXPECT_EQ(got[0].sender, ReflectorTopology::kLanAddress);
  EXPECT_EQ(got[0].sender_port, 5353);

  // A guest's answer, a guest's datagram too short for a header, and a
  // query from outside the guest network stay where they are.
  ASSERT_TRUE(SendDatagram(guest, MdnsPacket(2, true), "224.0.0.251", 5353));
  ASSERT_TRUE(SendDatagram(guest, "short", "224.0.0.251", 5353));
  ASSERT_TRUE(SendDatagram(stray, MdnsPacket(3, false), "224.0.0.251", 5353));
  EXPECT_TRUE(ReceiveDatagrams(lan, 300).empty());
}

TEST_F(ReflectorTest, OnlySharedStationsAnswersReachTheGuests) {
  shared_.push_back(kestro::IPAddress(ReflectorTopology::kLanHostAddress));
  mdns_ = std::make_unique<MdnsReflector>(&shared_);
  ASSERT_TRUE(mdns_->Start());
  const int guest =
      Open(ReflectorTopology::kGuestHost, ReflectorTopology::kGuestHostAddress,
           5353, "224.0.0.251");
  const int shared = Open(ReflectorTopology::kLanHost,
                          ReflectorTopology::kLanHostAddress, 5353);
  const int other = Open(ReflectorTopology::kLanHost,
                         ReflectorTopology::kOtherLanHostAddress, 5353);

  const std::string answer = MdnsPacket(7, true, "printer.local");
  ASSERT_TRUE(SendDatagram(shared, answer, "224.0.0.251", 5353));
  std::vector<Datagram> got = ReceiveDatagrams(guest, 2000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, answer);
  EXPECT_EQ(got[0].sender, ReflectorTopology::kGuestAddress);

  // Too short for a header counts as an answer.
  ASSERT_TRUE(SendDatagram(shared, "tiny", "224.0.0.251", 5353));
  got = ReceiveDatagrams(guest, 2000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "tiny");

  // The largest datagram the buffer takes, and one byte more.
  const std::string largest = MdnsPacket(8, true, std::string(4095 - 12, 'x'));
  ASSERT_TRUE(SendDatagram(shared, largest, "224.0.0.251", 5353));
  got = ReceiveDatagrams(guest, 2000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), 4095u);
  ASSERT_TRUE(SendDatagram(shared, largest + "x", "224.0.0.251", 5353));

  // Not relayed: the shared station's query, an unshared station's answer.
  ASSERT_TRUE(SendDatagram(shared, MdnsPacket(9, false), "224.0.0.251", 5353));
  ASSERT_TRUE(SendDatagram(other, answer, "224.0.0.251", 5353));
  EXPECT_TRUE(ReceiveDatagrams(guest, 300).empty());
}

TEST_F(ReflectorTest, GuestSearchesReachTheLanAsSent) {
  ssdp_ = std::make_unique<SsdpReflector>();
  ASSERT_TRUE(ssdp_->Start());
  const int lan =
      Open(ReflectorTopology::kLanHost, ReflectorTopology::kLanHostAddress,
           1900, "239.255.255.250");
  const int lan_other_port =
      Open(ReflectorTopology::kLanHost, ReflectorTopology::kLanHostAddress,
           1901, "239.255.255.250");
  const int guest_listener =
      Open(ReflectorTopology::kGuestHost, ReflectorTopology::kGuestHostAddress,
           1900, "239.255.255.250");
  const int guest = OpenRaw(ReflectorTopology::kGuestHost,
                            ReflectorTopology::kGuestHostAddress);
  const int lan_sender = OpenRaw(ReflectorTopology::kLanHost,
                                 ReflectorTopology::kOtherLanHostAddress);
  auto send = [](int fd, const std::string& source, uint16_t port,
                 const std::string& payload) {
    return SendDatagram(
        fd,
        aptest::Ipv4UdpPacket(source, 40000, "239.255.255.250", port, payload),
        "239.255.255.250", 0);
  };

  const std::string search = SsdpRequest("M-SEARCH");
  ASSERT_TRUE(send(guest, ReflectorTopology::kGuestHostAddress, 1900, search));
  std::vector<Datagram> got = ReceiveDatagrams(lan, 2000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, search);
  // The LAN device answers the guest itself.
  EXPECT_EQ(got[0].sender, ReflectorTopology::kGuestHostAddress);
  EXPECT_EQ(got[0].sender_port, 40000);

  // Not relayed: a guest's NOTIFY, a search to another port of the group,
  // a search from outside the guest network, and everything from the LAN.
  ASSERT_TRUE(send(guest, ReflectorTopology::kGuestHostAddress, 1900,
                   SsdpRequest("NOTIFY")));
  ASSERT_TRUE(send(guest, ReflectorTopology::kGuestHostAddress, 1901, search));
  ASSERT_TRUE(send(guest, ReflectorTopology::kStrayGuestAddress, 1900, search));
  ASSERT_TRUE(
      send(lan_sender, ReflectorTopology::kOtherLanHostAddress, 1900, search));
  EXPECT_TRUE(ReceiveDatagrams(lan, 300).empty());
  EXPECT_TRUE(ReceiveDatagrams(lan_other_port, 100).empty());
  EXPECT_TRUE(ReceiveDatagrams(guest_listener, 100).empty());
}

TEST_F(ReflectorTest, ARelayedSearchComingBackOverTheLanIsNotRelayedAgain) {
  ssdp_ = std::make_unique<SsdpReflector>();
  ASSERT_TRUE(ssdp_->Start());
  const int lan =
      Open(ReflectorTopology::kLanHost, ReflectorTopology::kLanHostAddress,
           1900, "239.255.255.250");
  const int echo = OpenRaw(ReflectorTopology::kLanHost,
                           ReflectorTopology::kOtherLanHostAddress);
  // The node's own SSDP service listens on the LAN, so the node takes in
  // the group's datagrams there.
  Open(ReflectorTopology::kNode, ReflectorTopology::kLanAddress, 1900,
       "239.255.255.250");
  // What another node's reflector would send on the LAN: the guest's
  // search as the guest sent it.
  const std::string packet =
      aptest::Ipv4UdpPacket(ReflectorTopology::kGuestHostAddress, 40000,
                            "239.255.255.250", 1900, SsdpRequest("M-SEARCH"));
  ASSERT_TRUE(SendDatagram(echo, packet, "239.255.255.250", 0));
  EXPECT_TRUE(ReceiveDatagrams(lan, 500).empty());
}

#ifdef AP_REBOUNDER_PATH

// rebounder as the device runs it, with the real controller and the lease
// file.
class RebounderProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) AP_SKIP_WITHOUT_PRIVILEGE("needs root");
    // The namespaces first, while the process has one thread.
    if (!topology_.Create()) {
      if (!topology_.node() || !topology_.node()->entered()) {
        AP_SKIP_WITHOUT_PRIVILEGE(topology_.error());
      }
      FAIL() << topology_.error();
    }
    ASSERT_TRUE(bus_daemon_.Start());
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    ASSERT_TRUE(root_->WriteFile(DhcpLeaseMonitor::kLeaseFilePath,
                                 "1900000000 02:00:00:00:00:17 " +
                                     std::string(kStationAddress) +
                                     " printer * *\n"));
    node_ = std::make_unique<aptest::ControllerNode>(root_.get());
    ASSERT_TRUE(node_->Start(AP_HELMSMAN_PATH, AP_CONTROLLER_DEFAULTS_PBF))
        << node_->error();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(ShareStation("02:00:00:00:00:17"));
    ASSERT_TRUE(rebounder_.Start({AP_REBOUNDER_PATH}));
  }

  void TearDown() override {
    if (rebounder_.IsRunning()) rebounder_.Terminate();
    if (bus_) bus_->ShutdownAndBlock();
    node_.reset();
    root_.reset();
    bus_daemon_.Stop();
  }

  bool ShareStation(const std::string& mac) {
    dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
        kControllerServiceName, dbus::ObjectPath(kControllerConfigurationPath));
    dbus::MethodCall get(*proxy, kControllerConfigurationInterface, "Get");
    std::unique_ptr<dbus::Response> got =
        proxy->CallMethodAndBlock(&get, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
    if (!got) return false;
    dbus::MessageReader reader(got.get());
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    if (!reader.PopArrayOfBytes(&bytes, &length)) return false;
    DeviceConfiguration configuration;
    if (!configuration.ParseFromArray(bytes, static_cast<int>(length))) {
      return false;
    }
    configuration.mutable_guest_network()->set_enabled(true);
    configuration.mutable_guest_network()
        ->add_shared_station()
        ->set_mac_address(mac);
    const std::string serialized = configuration.SerializeAsString();
    dbus::MethodCall set(*proxy, kControllerConfigurationInterface, "Set");
    dbus::MessageWriter writer(&set);
    writer.AppendArrayOfBytes(
        reinterpret_cast<const uint8_t*>(serialized.data()), serialized.size());
    return proxy->CallMethodAndBlock(
               &set, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT) != nullptr;
  }

  // Sends |data| from |from| until |to| receives something (rebounder has
  // no name to wait for), or 10 s passed.
  std::vector<Datagram> SendUntilReceived(int from, const std::string& data,
                                          int to) {
    for (int i = 0; i < 50; ++i) {
      if (!SendDatagram(from, data, "224.0.0.251", 5353)) return {};
      std::vector<Datagram> got = ReceiveDatagrams(to, 200);
      if (!got.empty()) return got;
    }
    return {};
  }

  static constexpr char kStationAddress[] = "192.168.86.23";

  base::MessageLoop loop_;
  ReflectorTopology topology_;
  aptest::PrivateBus bus_daemon_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::unique_ptr<aptest::ControllerNode> node_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess rebounder_;
};

// User and system CPU seconds of |pid| so far.
double CpuSeconds(pid_t pid) {
  std::string stat;
  if (!base::ReadFileToString(
          base::FilePath("/proc/" + std::to_string(pid) + "/stat"), &stat)) {
    return 0;
  }
  unsigned long user = 0, system = 0;
  const size_t end = stat.rfind(')');
  if (end == std::string::npos ||
      sscanf(stat.c_str() + end + 2,
             "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
             &system) != 2) {
    return 0;
  }
  return static_cast<double>(user + system) / sysconf(_SC_CLK_TCK);
}

// The resident memory of |pid| in KiB.
long ResidentKiB(pid_t pid) {
  std::string status;
  base::ReadFileToString(
      base::FilePath("/proc/" + std::to_string(pid) + "/status"), &status);
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : atol(status.c_str() + at + 6);
}

TEST_F(RebounderProcessTest, RelaysForTheConfiguredStationsAndNeverLoops) {
  const int lan = topology_.OpenUdp(ReflectorTopology::kLanHost,
                                    kStationAddress, 5353, "224.0.0.251");
  const int other =
      topology_.OpenUdp(ReflectorTopology::kLanHost,
                        ReflectorTopology::kOtherLanHostAddress, 5353);
  const int guest = topology_.OpenUdp(ReflectorTopology::kGuestHost,
                                      ReflectorTopology::kGuestHostAddress,
                                      5353, "224.0.0.251");
  ASSERT_GE(lan, 0);
  ASSERT_GE(other, 0);
  ASSERT_GE(guest, 0);

  std::vector<Datagram> got =
      SendUntilReceived(guest, MdnsPacket(1, false), lan);
  ASSERT_FALSE(got.empty()) << node_->StderrText();
  EXPECT_EQ(got[0].sender, ReflectorTopology::kLanAddress);

  // The printer's answers reach the guests once the configuration and the
  // lease have both arrived; the other station's do not.
  got = SendUntilReceived(lan, MdnsPacket(2, true, "printer"), guest);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].sender, ReflectorTopology::kGuestAddress);
  ASSERT_TRUE(SendDatagram(other, MdnsPacket(3, true), "224.0.0.251", 5353));
  EXPECT_TRUE(ReceiveDatagrams(guest, 300).empty());

  // The printer's lease moves to the other address.
  ASSERT_TRUE(root_->WriteFile(
      DhcpLeaseMonitor::kLeaseFilePath,
      "1900000000 02:00:00:00:00:17 " +
          std::string(ReflectorTopology::kOtherLanHostAddress) +
          " printer * *\n"));
  got = SendUntilReceived(other, MdnsPacket(4, true, "moved"), guest);
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(SendDatagram(lan, MdnsPacket(5, true), "224.0.0.251", 5353));
  EXPECT_TRUE(ReceiveDatagrams(guest, 300).empty());

  // A flood from a guest, in bursts that the receive queues can hold:
  // every query relayed at most once, nothing once it ends, and the next
  // query still relayed.
  ReceiveDatagrams(lan, 100, 1000000);
  constexpr int kFlood = 10000;
  constexpr int kBurst = 50;
  const double cpu_before = CpuSeconds(rebounder_.pid());
  const long resident_before = ResidentKiB(rebounder_.pid());
  const auto start = std::chrono::steady_clock::now();
  size_t relayed = 0;
  for (int i = 0; i < kFlood; i += kBurst) {
    for (int j = i; j < i + kBurst; ++j) {
      ASSERT_TRUE(SendDatagram(guest,
                               MdnsPacket(static_cast<uint16_t>(j), false),
                               "224.0.0.251", 5353));
    }
    relayed += ReceiveDatagrams(lan, 200, kBurst).size();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  const double cpu = CpuSeconds(rebounder_.pid()) - cpu_before;
  relayed += ReceiveDatagrams(lan, 500, 1000000).size();
  EXPECT_LE(relayed, static_cast<size_t>(kFlood));
  EXPECT_TRUE(rebounder_.IsRunning());
  got = SendUntilReceived(guest, MdnsPacket(6, false, "after"), lan);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().data, MdnsPacket(6, false, "after"));
  std::printf(
      "flood: %zu of %d relayed in %.2f s (%.0f/s), %.1f us CPU each, "
      "resident %ld KiB before, %ld KiB after\n",
      relayed, kFlood, seconds, relayed / seconds,
      relayed ? cpu * 1e6 / relayed : 0.0, resident_before,
      ResidentKiB(rebounder_.pid()));
  close(lan);
  close(other);
  close(guest);
}

// A bridge deleted and made again (a guest network turned off and on)
// comes back under a new index; the relay follows it both ways.
TEST_F(RebounderProcessTest, RelaysAgainOnceABridgeIsMadeAgain) {
  const int lan = topology_.OpenUdp(ReflectorTopology::kLanHost,
                                    kStationAddress, 5353, "224.0.0.251");
  const int guest = topology_.OpenUdp(ReflectorTopology::kGuestHost,
                                      ReflectorTopology::kGuestHostAddress,
                                      5353, "224.0.0.251");
  ASSERT_GE(lan, 0);
  ASSERT_GE(guest, 0);
  ASSERT_FALSE(SendUntilReceived(guest, MdnsPacket(1, false), lan).empty());
  ASSERT_FALSE(
      SendUntilReceived(lan, MdnsPacket(2, true, "printer"), guest).empty());
  uint16_t id = 3;
  for (const char* bridge : {"br-guest", "br-lan", "br-guest"}) {
    ASSERT_TRUE(topology_.RemakeBridge(bridge)) << topology_.error();
    std::vector<Datagram> got =
        SendUntilReceived(guest, MdnsPacket(id, false), lan);
    ASSERT_FALSE(got.empty()) << "a guest's query after " << bridge;
    EXPECT_EQ(got.back().data, MdnsPacket(id++, false));
    got = SendUntilReceived(lan, MdnsPacket(id, true, "printer"), guest);
    ASSERT_FALSE(got.empty()) << "the printer's answer after " << bridge;
    EXPECT_EQ(got.back().data, MdnsPacket(id++, true, "printer"));
    EXPECT_TRUE(rebounder_.IsRunning());
  }
  close(lan);
  close(guest);
}

#endif  // AP_REBOUNDER_PATH

}  // namespace
}  // namespace ap
}  // namespace quorvane
