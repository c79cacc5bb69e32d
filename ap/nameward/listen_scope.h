// Which network a listener on one address serves: the clients on the
// interface that holds the address, and the node itself, whose own queries
// arrive on loopback. Linux takes a packet for any of the host's addresses
// on any of its interfaces, so that without this a guest that routes the
// LAN's subnet through the node would reach the LAN's listener.

#ifndef AP_NAMEWARD_LISTEN_SCOPE_H_
#define AP_NAMEWARD_LISTEN_SCOPE_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace quorvane {
namespace ap {
namespace nameward {

class ListenScope {
 public:
  using Clock = std::chrono::steady_clock;

  // Serves every network: an unspecified listen address, or one that is
  // not IPv4.
  ListenScope() = default;
  // Serves the network of the IPv4 address |local| bound by the listener;
  // the interface is looked up now.
  explicit ListenScope(const sockaddr_storage& local);

  // Whether only one network is served, so that datagrams must come with
  // their arriving interface (IP_PKTINFO).
  bool limited() const { return limited_; }

  // Whether a datagram from |peer| that arrived on interface |ifindex| is
  // served: it came from the node itself over loopback, or on the interface
  // from a source in its subnet. A datagram's source can be forged, and the
  // answer would go to whoever has it: a guest could have the LAN's hosts
  // sent answers they never asked for.
  bool ServesDatagram(int ifindex, const sockaddr_storage& peer);
  // Whether a TCP client at |peer| is served: it lies in the subnet of the
  // interface, or is the node itself. A TCP client cannot lie about its
  // address, as it must take the node's answer to its handshake.
  bool ServesPeer(const sockaddr_storage& peer);

 private:
  // Whether |ifindex| is the interface holding the address. It may have
  // been made again (a bridge taken down and up) under a new index: an
  // index not known makes it be looked up at once, and one found to be
  // another network's is not looked up again for a second, so that
  // strangers cannot make it costly, nor take the look-up that would find
  // ours.
  bool OnInterface(int ifindex);

  // Finds the interface holding the address, its subnet and the loopback
  // interface; false when the address is on none.
  bool Lookup(Clock::time_point now);

  bool limited_ = false;
  in_addr_t address_ = 0;  // Host order, as are the two below.
  in_addr_t network_ = 0;
  in_addr_t mask_ = 0xffffffff;
  int interface_ = -1;
  int loopback_ = -1;
  // For ServesPeer.
  Clock::time_point next_lookup_;
  // Interfaces of other networks datagrams came on, and until when they
  // are known to be so.
  std::unordered_map<int, Clock::time_point> others_;
};

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane

#endif  // AP_NAMEWARD_LISTEN_SCOPE_H_
