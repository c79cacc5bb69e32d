#include "ap/common/network_interfaces.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/common/mac_address_utils.h"
#include "platform/base/logging.h"
#include "platform/kestro/arp_client.h"
#include "platform/kestro/arp_packet.h"
#include "platform/kestro/mock_sockets.h"
#include "testing/privileged.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::_;

kestro::IPAddress Address(const std::string& text) {
  kestro::IPAddress address(kestro::IPAddress::kFamilyIPv4);
  EXPECT_TRUE(address.SetAddressAndPrefixFromString(text)) << text;
  return address;
}

TEST(IsPrivateIPv4AddressTest, Blocks) {
  for (const char* text :
       {"10.1.2.3", "14.0.0.1", "100.64.0.0", "100.127.255.255", "172.16.0.1",
        "172.31.0.1", "192.0.0.8", "192.0.2.77", "192.88.99.1", "192.168.86.1",
        "198.18.0.1", "198.19.255.255", "198.51.100.9", "203.0.113.250"}) {
    EXPECT_TRUE(IsPrivateIPv4Address(text)) << text;
  }
  for (const char* text :
       {"100.128.0.1", "100.63.255.255", "172.32.0.1", "127.0.0.1",
        "169.254.1.1", "11.22.33.44", "0.0.0.0", "224.0.0.251", "198.20.0.1",
        "192.0.1.1", "8.8.8.8", "not an address", "10.1.2", "10.1.2.3.4", "",
        "::1"}) {
    EXPECT_FALSE(IsPrivateIPv4Address(text)) << text;
  }
}

TEST(NetworkInterfacesTest, LongNameIsRefusedWithoutIoctl) {
  auto sockets = std::make_unique<kestro::MockSockets>();
  EXPECT_CALL(*sockets, Socket(_, _, _)).Times(0);
  EXPECT_CALL(*sockets, Ioctl(_, _, _)).Times(0);
  NetworkInterfaces interfaces(std::move(sockets));
  kestro::IPAddress address;
  EXPECT_FALSE(interfaces.GetAddress("sixteen-chars-16", &address));
}

using NetworkInterfacesDeathTest = ::testing::Test;

TEST_F(NetworkInterfacesDeathTest, SocketFailureIsFatal) {
  EXPECT_DEATH(
      {
        auto sockets = std::make_unique<kestro::MockSockets>();
        EXPECT_CALL(*sockets, Socket(_, _, _)).WillOnce(testing::Return(-1));
        EXPECT_CALL(*sockets, ErrorString())
            .WillRepeatedly(testing::Return("out of sockets"));
        NetworkInterfaces interfaces(std::move(sockets));
        kestro::IPAddress address;
        interfaces.GetAddress("eth0", &address);
      },
      "Unable to open socket: out of sockets");
}

// The kernel answers for interfaces made by the test in its own namespace.
class NetworkInterfacesNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE("No network namespace: "
                                << namespace_->error());
    }
    // ap-a (10.9.0.1/24) with its peer ap-b left down for now.
    ASSERT_TRUE(namespace_->Ip(
        {"link", "add", "ap-a", "type", "veth", "peer", "name", "ap-b"}));
    ASSERT_TRUE(namespace_->Ip(
        {"link", "set", "ap-a", "address", "02:aa:bb:cc:dd:01"}));
    ASSERT_TRUE(namespace_->Ip(
        {"link", "set", "ap-b", "address", "02:aa:bb:cc:dd:02"}));
    ASSERT_TRUE(namespace_->Ip({"addr", "add", "10.9.0.1/24", "dev", "ap-a"}));
    ASSERT_TRUE(namespace_->Ip({"link", "set", "ap-a", "up"}));
  }

  void TearDown() override { namespace_.reset(); }

  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  NetworkInterfaces interfaces_;
};

TEST_F(NetworkInterfacesNamespaceTest, AddressesAndReachability) {
  ASSERT_TRUE(namespace_->Ip({"addr", "add", "172.20.5.9/12", "dev", "ap-b"}));

  kestro::IPAddress address;
  ASSERT_TRUE(interfaces_.GetAddress("ap-a", &address));
  EXPECT_EQ(Address("10.9.0.1/24"), address);
  ASSERT_TRUE(interfaces_.GetAddress("ap-b", &address));
  EXPECT_EQ(Address("172.20.5.9/12"), address);
  EXPECT_FALSE(interfaces_.GetAddress("lo-missing", &address));

  EXPECT_TRUE(interfaces_.CanReachAddress("ap-a", Address("10.9.0.77/32")));
  EXPECT_FALSE(interfaces_.CanReachAddress("ap-a", Address("10.9.1.1/32")));
  EXPECT_TRUE(interfaces_.CanReachAddress("ap-b", Address("172.31.0.1/32")));
  EXPECT_FALSE(interfaces_.CanReachAddress("missing", Address("10.9.0.7/32")));

  // An interface without an IPv4 address has nothing to reach with, and
  // that is no failure to warn about; a missing interface is.
  ASSERT_TRUE(namespace_->Ip({"addr", "flush", "dev", "ap-b"}));
  {
    logging::ScopedLogCapture log;
    EXPECT_FALSE(interfaces_.GetAddress("ap-b", &address));
    EXPECT_FALSE(log.Contains(logging::LOGGING_WARNING, "ioctl failed"));
    EXPECT_FALSE(interfaces_.GetAddress("missing", &address));
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, "ioctl failed"));
  }
  EXPECT_FALSE(interfaces_.CanReachAddress("ap-b", Address("172.20.5.1/32")));

  MacAddress mac;
  ASSERT_TRUE(GetInterfaceAddresses("ap-a", &address, &mac));
  EXPECT_EQ(Address("10.9.0.1/24"), address);
  EXPECT_EQ("02:aa:bb:cc:dd:01", mac.ToString());
  EXPECT_FALSE(GetInterfaceAddresses("ap-b", &address, &mac));
  EXPECT_FALSE(GetInterfaceAddresses("missing", &address, &mac));
}

TEST_F(NetworkInterfacesNamespaceTest, NamesIndicesAndCarrier) {
  const int index = interfaces_.GetInterfaceIndex("ap-a");
  EXPECT_GT(index, 0);
  std::string name;
  ASSERT_TRUE(interfaces_.GetInterfaceName(index, &name));
  EXPECT_EQ("ap-a", name);
  EXPECT_EQ(0, interfaces_.GetInterfaceIndex("missing"));
  EXPECT_FALSE(interfaces_.GetInterfaceName(9999, &name));

  std::vector<int> indices = {42};
  interfaces_.GetInterfaceIndices({"ap-a", "missing", "lo"}, &indices);
  EXPECT_EQ((std::vector<int>{index, 0, interfaces_.GetInterfaceIndex("lo")}),
            indices);

  // A veth has carrier only while its peer is up.
  EXPECT_FALSE(interfaces_.HasCarrier("ap-a"));
  EXPECT_FALSE(interfaces_.HasCarrier("ap-b"));  // Down: unreadable.
  ASSERT_TRUE(namespace_->Ip({"link", "set", "ap-b", "up"}));
  EXPECT_TRUE(interfaces_.HasCarrier("ap-a"));
  EXPECT_TRUE(interfaces_.HasCarrier("ap-b"));
  EXPECT_FALSE(interfaces_.HasCarrier("missing"));
}

TEST_F(NetworkInterfacesNamespaceTest, NeighborMacFromArpTable) {
  ASSERT_TRUE(
      namespace_->Ip({"neigh", "add", "10.9.0.2", "lladdr", "02:11:22:33:44:55",
                      "dev", "ap-a", "nud", "permanent"}));
  ASSERT_TRUE(namespace_->Ip(
      {"neigh", "add", "10.9.0.3", "dev", "ap-a", "nud", "incomplete"}));

  MacAddress mac;
  ASSERT_TRUE(
      interfaces_.GetNeighborMacAddress("ap-a", Address("10.9.0.2/32"), &mac));
  EXPECT_EQ("021122334455", mac.ToHexString());

  MacAddress untouched("00:00:00:00:00:01");
  EXPECT_FALSE(interfaces_.GetNeighborMacAddress("ap-a", Address("10.9.0.3/32"),
                                                 &untouched));  // Incomplete.
  EXPECT_FALSE(interfaces_.GetNeighborMacAddress("ap-a", Address("10.9.0.4/32"),
                                                 &untouched));  // No entry.
  EXPECT_FALSE(interfaces_.GetNeighborMacAddress(
      "missing", Address("10.9.0.2/32"), &untouched));
  EXPECT_EQ("000000000001", untouched.ToHexString());
}

TEST_F(NetworkInterfacesNamespaceTest, ByteCounters) {
  InterfaceMetrics metrics("lo");
  uint64_t tx_before = 0;
  uint64_t rx_before = 0;
  ASSERT_TRUE(metrics.GetTxBytes(&tx_before));
  ASSERT_TRUE(metrics.GetRxBytes(&rx_before));

  // One 1000-byte datagram over the loopback.
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  socklen_t length = sizeof(to);
  ASSERT_EQ(0,
            getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length));
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  const std::string payload(1000, 'x');
  ASSERT_EQ(1000, sendto(sender, payload.data(), payload.size(), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  close(sender);
  close(receiver);

  uint64_t tx_after = 0;
  uint64_t rx_after = 0;
  ASSERT_TRUE(metrics.GetTxBytes(&tx_after));
  ASSERT_TRUE(metrics.GetRxBytes(&rx_after));
  EXPECT_GE(tx_after, tx_before + 1000);
  EXPECT_GE(rx_after, rx_before + 1000);

  InterfaceMetrics missing("missing");
  uint64_t bytes;
  EXPECT_FALSE(missing.GetTxBytes(&bytes));
  EXPECT_FALSE(missing.GetRxBytes(&bytes));
}

TEST_F(NetworkInterfacesNamespaceTest, SendArpRequest) {
  ASSERT_TRUE(namespace_->Ip({"link", "set", "ap-b", "up"}));
  kestro::ArpClient listener(interfaces_.GetInterfaceIndex("ap-b"));
  ASSERT_TRUE(listener.StartRequestListener());
  kestro::ArpClient client(interfaces_.GetInterfaceIndex("ap-a"));

  EXPECT_FALSE(SendArpRequest("ap-a", &client, Address("10.9.5.5/32"),
                              MacAddress()));  // Outside the subnet.
  ASSERT_TRUE(
      SendArpRequest("ap-a", &client, Address("10.9.0.2/32"), MacAddress()));

  // The request is on the wire of the peer.
  struct pollfd poll_fd = {listener.socket(), POLLIN, 0};
  for (;;) {
    ASSERT_EQ(1, poll(&poll_fd, 1, 5000)) << "no ARP request arrived";
    kestro::ArpPacket packet;
    kestro::ByteString sender;
    if (!listener.ReceivePacket(&packet, &sender)) continue;
    if (!packet.target_ip_address().HasSameAddressAs(Address("10.9.0.2/32"))) {
      continue;  // Something else the kernel sent.
    }
    EXPECT_TRUE(
        packet.sender_ip_address().HasSameAddressAs(Address("10.9.0.1/32")));
    EXPECT_EQ(MacAddress("02:aa:bb:cc:dd:01").address(),
              packet.sender_mac_address());
    break;
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
