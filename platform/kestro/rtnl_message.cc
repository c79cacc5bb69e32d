#include "platform/kestro/rtnl_message.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>

#include <sstream>

namespace kestro {

namespace {

template <typename T>
ByteString AsBytes(const T& value) {
  return ByteString(reinterpret_cast<const unsigned char*>(&value),
                    sizeof(value));
}

size_t HeaderLength(RTNLMessage::Type type) {
  switch (type) {
    case RTNLMessage::kTypeLink:
      return sizeof(struct ifinfomsg);
    case RTNLMessage::kTypeAddress:
      return sizeof(struct ifaddrmsg);
    case RTNLMessage::kTypeRoute:
      return sizeof(struct rtmsg);
    case RTNLMessage::kTypeNeighbor:
      return sizeof(struct ndmsg);
    default:
      return 0;
  }
}

}  // namespace

RTNLMessage::RTNLMessage(Type type, Mode mode, unsigned int flags, uint32_t seq,
                         uint32_t pid, int interface_index,
                         IPAddress::Family family)
    : type_(type),
      mode_(mode),
      flags_(static_cast<uint16_t>(flags)),
      seq_(seq),
      pid_(pid),
      interface_index_(interface_index),
      family_(family) {}

bool RTNLMessage::Decode(const ByteString& packet) {
  struct nlmsghdr header;
  if (packet.GetLength() < sizeof(header)) return false;
  memcpy(&header, packet.GetConstData(), sizeof(header));
  if (header.nlmsg_len < sizeof(header) ||
      header.nlmsg_len > packet.GetLength()) {
    return false;
  }
  Type type;
  Mode mode;
  switch (header.nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_GETLINK:
      type = kTypeLink;
      break;
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_GETADDR:
      type = kTypeAddress;
      break;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
    case RTM_GETROUTE:
      type = kTypeRoute;
      break;
    case RTM_NEWNEIGH:
    case RTM_DELNEIGH:
    case RTM_GETNEIGH:
      type = kTypeNeighbor;
      break;
    default:
      return false;
  }
  switch (header.nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_NEWADDR:
    case RTM_NEWROUTE:
    case RTM_NEWNEIGH:
      mode = kModeAdd;
      break;
    case RTM_DELLINK:
    case RTM_DELADDR:
    case RTM_DELROUTE:
    case RTM_DELNEIGH:
      mode = kModeDelete;
      break;
    default:
      mode = kModeGet;
  }
  size_t payload_length = header.nlmsg_len - NLMSG_HDRLEN;
  size_t header_length = HeaderLength(type);
  if (payload_length < header_length) return false;
  const unsigned char* payload = packet.GetConstData() + NLMSG_HDRLEN;

  *this = RTNLMessage(type, mode, header.nlmsg_flags, header.nlmsg_seq,
                      header.nlmsg_pid, 0, IPAddress::kFamilyUnknown);
  switch (type) {
    case kTypeLink: {
      struct ifinfomsg info;
      memcpy(&info, payload, sizeof(info));
      family_ = info.ifi_family;
      interface_index_ = info.ifi_index;
      link_status_.type = info.ifi_type;
      link_status_.flags = info.ifi_flags;
      link_status_.change = info.ifi_change;
      break;
    }
    case kTypeAddress: {
      struct ifaddrmsg info;
      memcpy(&info, payload, sizeof(info));
      family_ = info.ifa_family;
      interface_index_ = static_cast<int>(info.ifa_index);
      address_status_.prefix_len = info.ifa_prefixlen;
      address_status_.flags = info.ifa_flags;
      address_status_.scope = info.ifa_scope;
      break;
    }
    case kTypeRoute: {
      struct rtmsg info;
      memcpy(&info, payload, sizeof(info));
      family_ = info.rtm_family;
      route_status_.dst_prefix = info.rtm_dst_len;
      route_status_.src_prefix = info.rtm_src_len;
      route_status_.table = info.rtm_table;
      route_status_.protocol = info.rtm_protocol;
      route_status_.scope = info.rtm_scope;
      route_status_.type = info.rtm_type;
      route_status_.flags = info.rtm_flags;
      break;
    }
    case kTypeNeighbor: {
      struct ndmsg info;
      memcpy(&info, payload, sizeof(info));
      family_ = info.ndm_family;
      interface_index_ = info.ndm_ifindex;
      neighbor_status_.state = info.ndm_state;
      neighbor_status_.flags = info.ndm_flags;
      neighbor_status_.type = info.ndm_type;
      break;
    }
    default:
      break;
  }

  size_t offset = NLMSG_ALIGN(header_length);
  while (offset + sizeof(struct rtattr) <= payload_length) {
    struct rtattr attr;
    memcpy(&attr, payload + offset, sizeof(attr));
    if (attr.rta_len < sizeof(attr) || attr.rta_len > payload_length - offset) {
      return false;
    }
    attributes_[attr.rta_type] = ByteString(payload + offset + RTA_LENGTH(0),
                                            attr.rta_len - RTA_LENGTH(0));
    offset += RTA_ALIGN(attr.rta_len);
  }
  return true;
}

ByteString RTNLMessage::Encode() const {
  uint16_t nlmsg_type;
  static const uint16_t kTypes[][3] = {
      // get, add, delete
      {RTM_GETLINK, RTM_NEWLINK, RTM_DELLINK},
      {RTM_GETADDR, RTM_NEWADDR, RTM_DELADDR},
      {RTM_GETROUTE, RTM_NEWROUTE, RTM_DELROUTE},
      {RTM_GETNEIGH, RTM_NEWNEIGH, RTM_DELNEIGH},
  };
  if (type_ == kTypeUnknown || mode_ == kModeUnknown) return ByteString();
  nlmsg_type = kTypes[type_ - kTypeLink][mode_ - kModeGet];

  ByteString payload;
  switch (type_) {
    case kTypeLink: {
      struct ifinfomsg info = {};
      info.ifi_family = family_;
      info.ifi_index = interface_index_;
      info.ifi_type = static_cast<uint16_t>(link_status_.type);
      info.ifi_flags = link_status_.flags;
      info.ifi_change = link_status_.change;
      payload = AsBytes(info);
      break;
    }
    case kTypeAddress: {
      struct ifaddrmsg info = {};
      info.ifa_family = family_;
      info.ifa_index = static_cast<uint32_t>(interface_index_);
      info.ifa_prefixlen = address_status_.prefix_len;
      info.ifa_flags = address_status_.flags;
      info.ifa_scope = address_status_.scope;
      payload = AsBytes(info);
      break;
    }
    case kTypeRoute: {
      struct rtmsg info = {};
      info.rtm_family = family_;
      info.rtm_dst_len = route_status_.dst_prefix;
      info.rtm_src_len = route_status_.src_prefix;
      info.rtm_table = route_status_.table;
      info.rtm_protocol = route_status_.protocol;
      info.rtm_scope = route_status_.scope;
      info.rtm_type = route_status_.type;
      info.rtm_flags = route_status_.flags;
      payload = AsBytes(info);
      break;
    }
    case kTypeNeighbor: {
      struct ndmsg info = {};
      info.ndm_family = family_;
      info.ndm_ifindex = interface_index_;
      info.ndm_state = neighbor_status_.state;
      info.ndm_flags = neighbor_status_.flags;
      info.ndm_type = neighbor_status_.type;
      payload = AsBytes(info);
      break;
    }
    default:
      return ByteString();
  }
  payload.Resize(NLMSG_ALIGN(payload.GetLength()));
  for (const auto& entry : attributes_) {
    struct rtattr attr;
    attr.rta_len =
        static_cast<unsigned short>(RTA_LENGTH(entry.second.GetLength()));
    attr.rta_type = entry.first;
    payload.Append(AsBytes(attr));
    payload.Append(entry.second);
    payload.Resize(RTA_ALIGN(payload.GetLength()));
  }

  struct nlmsghdr header = {};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + payload.GetLength());
  header.nlmsg_type = nlmsg_type;
  header.nlmsg_flags = flags_;
  header.nlmsg_seq = seq_;
  header.nlmsg_pid = pid_;
  ByteString result = AsBytes(header);
  result.Append(payload);
  return result;
}

ByteString RTNLMessage::GetAttribute(uint16_t attr) const {
  auto it = attributes_.find(attr);
  return it == attributes_.end() ? ByteString() : it->second;
}

std::string RTNLMessage::GetInterfaceName() const {
  ByteString name = GetAttribute(IFLA_IFNAME);
  std::string result(reinterpret_cast<const char*>(name.GetConstData()),
                     name.GetLength());
  size_t nul = result.find('\0');
  if (nul != std::string::npos) result.resize(nul);
  return result;
}

std::string RTNLMessage::ToString() const {
  static const char* kTypeNames[] = {"unknown", "link", "address", "route",
                                     "neighbor"};
  static const char* kModeNames[] = {"unknown", "get", "add", "delete"};
  std::ostringstream out;
  out << "RTNL " << kTypeNames[type_] << " " << kModeNames[mode_] << " index "
      << interface_index_ << " family " << static_cast<int>(family_) << " seq "
      << seq_ << " attributes " << attributes_.size();
  return out.str();
}

}  // namespace kestro
