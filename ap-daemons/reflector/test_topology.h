// A node with its LAN and guest bridges and one host behind each, every
// host in a network namespace of its own, for tests of the reflector with
// real multicast traffic.

#ifndef AP_DAEMONS_REFLECTOR_TEST_TOPOLOGY_H_
#define AP_DAEMONS_REFLECTOR_TEST_TOPOLOGY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/privileged.h"

namespace aptest {

class ReflectorTopology {
 public:
  // kNode: the node itself, as its own services see the bridges.
  enum Host { kGuestHost, kLanHost, kNode };

  // The node's bridges and the hosts' addresses.
  static constexpr char kLanAddress[] = "192.168.86.1";
  static constexpr char kGuestAddress[] = "192.168.87.1";
  static constexpr char kLanHostAddress[] = "192.168.86.23";
  // A second station on the LAN host.
  static constexpr char kOtherLanHostAddress[] = "192.168.86.24";
  static constexpr char kGuestHostAddress[] = "192.168.87.50";
  // An address outside the guest network on the guest's link.
  static constexpr char kStrayGuestAddress[] = "10.9.9.9";

  ReflectorTopology() = default;
  ReflectorTopology(const ReflectorTopology&) = delete;
  ReflectorTopology& operator=(const ReflectorTopology&) = delete;
  ~ReflectorTopology();

  // Builds the namespaces and links; call while the process has one
  // thread. Leaves the calling thread in the node's namespace. False, with
  // error(), when namespaces cannot be made (no privileges) or a step
  // failed.
  bool Create();
  const std::string& error() const { return error_; }
  aptest::ScopedNetworkNamespace* node() { return node_.get(); }

  // Deletes the node's bridge |bridge| ("br-lan", "br-guest") and makes it
  // again with its address and its host's port, as turning a network off
  // and on does; the bridge comes back under a new index.
  bool RemakeBridge(const std::string& bridge);

  // A UDP socket of |host| bound to |address| (of that host) and |port|
  // (0: any), sending multicast from |address| without looping it back,
  // and a member of |group| when one is given. -1 on failure.
  int OpenUdp(Host host, const std::string& address, uint16_t port,
              const std::string& group = "");
  // A raw UDP socket of |host| that sends whole IPv4 packets from
  // |address|'s interface. -1 on failure.
  int OpenRaw(Host host, const std::string& address);

 private:
  bool EnterHost(Host host);

  std::unique_ptr<aptest::ScopedNetworkNamespace> node_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> guest_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> lan_;
  std::string error_;
};

// Sends |data| to |group|:|port|; true when all of it went.
bool SendDatagram(int fd, const std::string& data, const std::string& group,
                  uint16_t port);

struct Datagram {
  std::string data;
  std::string sender;
  uint16_t sender_port = 0;
};

// Every datagram |fd| receives within |wait_ms|, running the current
// message loop (when there is one) meanwhile; stops early once |until|
// datagrams came.
std::vector<Datagram> ReceiveDatagrams(int fd, int wait_ms, size_t until = 1);

// A DNS header of |id| with the response bit set for an answer, followed
// by |rest|.
std::string MdnsPacket(uint16_t id, bool answer, const std::string& rest = "");

// An SSDP request of |method| ("M-SEARCH", "NOTIFY").
std::string SsdpRequest(const std::string& method);

// A whole IPv4 packet (no options, TTL 1) carrying |payload| in a UDP
// datagram from |source|:|source_port| to |destination|:|port|, with its
// UDP checksum. Guests send through raw sockets what a relay must carry
// unchanged: a veth would leave a UDP socket's checksum unfinished.
std::string Ipv4UdpPacket(const std::string& source, uint16_t source_port,
                          const std::string& destination, uint16_t port,
                          const std::string& payload);

}  // namespace aptest

#endif  // AP_DAEMONS_REFLECTOR_TEST_TOPOLOGY_H_
