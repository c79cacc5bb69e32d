// The mesh presence protocol. A child sends a small request to its gateway
// (the root) every interval and waits that long for the answer; it also
// listens on the protocol port as a member of a multicast group on the LAN
// bridge. The root answers each valid request from the LAN with its
// software version and the mesh group's identifier.

#ifndef AP_MESHWATCH_BROADCAST_H_
#define AP_MESHWATCH_BROADCAST_H_

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ap/meshwatch/packet.pb.h"
#include "ap/vix/clock.h"
#include "ap/vix/error.h"
#include "ap/vix/queue.h"

namespace quorvane {
namespace ap {
namespace broadcast {

constexpr char kLanInterface[] = "br-lan";
constexpr char kRequestCookie[] = "qp-request";
constexpr char kResponseCookie[] = "quillpane";
// Every read takes at most this much of a datagram.
constexpr size_t kReceiveBufferSize = 1024;
// The text of a request attempt that got no answer in time.
constexpr char kResponseTimeout[] = "response timeout";

// Where the protocol runs: the multicast group a child joins (empty when
// the address text did not parse) and the UDP port of both roles.
struct Endpoint {
  std::optional<in_addr> address;
  uint16_t port = 0;

  static Endpoint Parse(const std::string& address, uint16_t port);
};

// What the node knows of itself, replaced whole by Configure.
struct Configuration {
  std::string version;   // This node's software version.
  std::string gateway;   // The root as seen from here, dotted IPv4.
  std::string group_id;  // The mesh group's identifier.

  bool operator==(const Configuration& other) const {
    return version == other.version && gateway == other.gateway &&
           group_id == other.group_id;
  }
};

// "a.b.c.d:port".
std::string AddressText(const sockaddr_in& address);

// The first IPv4 address of |interface|: "no IPv4 address found in [...]"
// when it has none.
std::pair<in_addr, vix::Error> V4Addr(const std::string& interface);

class Broadcast {
 public:
  // |lan_interface|: the bridge the protocol runs on.
  explicit Broadcast(std::string lan_interface = kLanInterface);
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  void Configure(const Configuration& configuration);
  Configuration GetConfiguration() const;

  // The root's server loop on the endpoint's port; returns only with an
  // error (the socket could not be opened or a read failed).
  vix::Error Serve(const Endpoint& endpoint);

  // Starts the child's multicast listener and request loop; both put the
  // responses they accept on the answer queue and their fatal error on the
  // error queue. Neither queue has a buffer.
  std::pair<vix::Queue<packet::Response>, vix::Queue<vix::Error>>
  RequestAndListen(const Endpoint& endpoint, vix::Duration interval);

  std::pair<std::string, vix::Error> GenerateRequest() const;
  std::pair<std::string, vix::Error> GenerateResponse() const;
  std::pair<packet::Request, vix::Error> ProcessRequest(
      const std::string& bytes) const;
  std::pair<packet::Response, vix::Error> ProcessResponse(
      const std::string& bytes) const;

  // Whether |sender| lies in a subnet of the LAN interface. The root
  // answers nobody else: a request from the WAN side gets nothing.
  bool FromLan(const in_addr& sender);

  // Whether a datagram that came in on interface |ifindex| came over the
  // LAN interface, whatever its index now, or is the node's own (loopback).
  bool ArrivedOnLan(int ifindex);

  // One request attempt of the child (exposed for tests).
  std::pair<packet::Response, vix::Error> RequestOnce(uint16_t port,
                                                      vix::Duration wait);

 private:
  vix::Error Listen(const Endpoint& endpoint,
                    const vix::Queue<packet::Response>& answers);
  vix::Error RequestLoop(uint16_t port, vix::Duration interval,
                         const vix::Queue<packet::Response>& answers);

  const std::string lan_interface_;
  mutable std::mutex mu_;
  Configuration config_;

  // The LAN's subnets (address, mask), looked up again at most once a
  // second so that a flood of datagrams costs no interface dump each.
  std::mutex lan_mu_;
  std::vector<std::pair<uint32_t, uint32_t>> lan_subnets_;
  std::chrono::steady_clock::time_point lan_checked_{};
  // The indexes of the LAN interface and of loopback, once seen, and of
  // other interfaces seen in the last second.
  static constexpr size_t kOtherIndexes = 16;
  int lan_index_ = 0;
  int loopback_index_ = 0;
  std::vector<int> other_indexes_;
  std::chrono::steady_clock::time_point others_checked_{};
};

}  // namespace broadcast
}  // namespace ap
}  // namespace quorvane

#endif  // AP_MESHWATCH_BROADCAST_H_
