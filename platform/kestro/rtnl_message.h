#ifndef PLATFORM_KESTRO_RTNL_MESSAGE_H_
#define PLATFORM_KESTRO_RTNL_MESSAGE_H_

#include <stdint.h>

#include <map>
#include <string>

#include "platform/kestro/byte_string.h"
#include "platform/kestro/ip_address.h"

namespace kestro {

// One rtnetlink message (links, addresses, routes, neighbours and bridge
// forwarding entries): the netlink header fields, the kind's own header and
// the attributes keyed by their full rtattr type (flag bits such as
// NLA_F_NESTED included).
class RTNLMessage {
 public:
  enum Type {
    kTypeUnknown,
    kTypeLink,
    kTypeAddress,
    kTypeRoute,
    kTypeNeighbor,
  };
  enum Mode {
    kModeUnknown,
    kModeGet,
    kModeAdd,
    kModeDelete,
  };

  struct LinkStatus {
    unsigned int type = 0;   // ifi_type (ARPHRD_*)
    unsigned int flags = 0;  // ifi_flags (IFF_*)
    unsigned int change = 0;
  };
  struct AddressStatus {
    unsigned char prefix_len = 0;
    unsigned char flags = 0;
    unsigned char scope = 0;
  };
  struct RouteStatus {
    unsigned char dst_prefix = 0;
    unsigned char src_prefix = 0;
    unsigned char table = 0;
    unsigned char protocol = 0;
    unsigned char scope = 0;
    unsigned char type = 0;
    unsigned int flags = 0;
  };
  struct NeighborStatus {
    uint16_t state = 0;  // NUD_*
    uint8_t flags = 0;   // NTF_*
    uint8_t type = 0;
  };

  RTNLMessage() = default;
  RTNLMessage(Type type, Mode mode, unsigned int flags, uint32_t seq,
              uint32_t pid, int interface_index, IPAddress::Family family);

  // Reads one message (header included). False for a message that is not
  // of the four kinds or whose lengths are inconsistent.
  bool Decode(const ByteString& packet);
  // The message with its netlink header; empty when the type or mode is
  // unknown.
  ByteString Encode() const;

  Type type() const { return type_; }
  Mode mode() const { return mode_; }
  uint16_t flags() const { return flags_; }
  void set_flags(uint16_t flags) { flags_ = flags; }
  uint32_t seq() const { return seq_; }
  void set_seq(uint32_t seq) { seq_ = seq; }
  uint32_t pid() const { return pid_; }
  int interface_index() const { return interface_index_; }
  IPAddress::Family family() const { return family_; }

  const LinkStatus& link_status() const { return link_status_; }
  void set_link_status(const LinkStatus& status) { link_status_ = status; }
  const AddressStatus& address_status() const { return address_status_; }
  void set_address_status(const AddressStatus& status) {
    address_status_ = status;
  }
  const RouteStatus& route_status() const { return route_status_; }
  void set_route_status(const RouteStatus& status) { route_status_ = status; }
  const NeighborStatus& neighbor_status() const { return neighbor_status_; }
  void set_neighbor_status(const NeighborStatus& status) {
    neighbor_status_ = status;
  }

  bool HasAttribute(uint16_t attr) const { return attributes_.count(attr); }
  // Empty when absent.
  ByteString GetAttribute(uint16_t attr) const;
  void SetAttribute(uint16_t attr, const ByteString& value) {
    attributes_[attr] = value;
  }
  const std::map<uint16_t, ByteString>& attributes() const {
    return attributes_;
  }
  // IFLA_IFNAME of a link message; empty when absent.
  std::string GetInterfaceName() const;

  std::string ToString() const;

 private:
  Type type_ = kTypeUnknown;
  Mode mode_ = kModeUnknown;
  uint16_t flags_ = 0;
  uint32_t seq_ = 0;
  uint32_t pid_ = 0;
  int interface_index_ = 0;
  IPAddress::Family family_ = IPAddress::kFamilyUnknown;
  LinkStatus link_status_;
  AddressStatus address_status_;
  RouteStatus route_status_;
  NeighborStatus neighbor_status_;
  std::map<uint16_t, ByteString> attributes_;
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_RTNL_MESSAGE_H_
