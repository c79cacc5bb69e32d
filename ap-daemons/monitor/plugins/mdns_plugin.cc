#include "ap-daemons/monitor/plugins/mdns_plugin.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/common/mdns_parser.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/log_rate_limit.h"
#include "platform/base/logging.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/ip_address.h"
#include "platform/kestro/sockets.h"

namespace quorvane {
namespace ap {

MdnsPlugin::MdnsPlugin(const kestro::Sockets* sockets,
                       std::string interface_name)
    : SocketPlugin(sockets),
      sockets_(sockets),
      interface_name_(std::move(interface_name)) {}

MdnsPlugin::~MdnsPlugin() = default;

int MdnsPlugin::CreateSocket() {
  const int fd = sockets_->Socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    LOG(ERROR) << "Unable to open mDNS socket: " << sockets_->Error();
    return -1;
  }
  if (sockets_->ReuseAddress(fd) < 0) {
    LOG(ERROR) << "Unable to set reuse address on mDNS socket: "
               << sockets_->Error();
    sockets_->Close(fd);
    return -1;
  }
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(kMdnsPort);
  if (sockets_->Bind(fd, reinterpret_cast<struct sockaddr*>(&address),
                     sizeof(address)) < 0) {
    LOG(ERROR) << "Unable to bind mDNS socket: " << sockets_->Error();
    sockets_->Close(fd);
    return -1;
  }
  struct ip_mreqn membership = {};
  inet_pton(AF_INET, kMdnsGroup, &membership.imr_multiaddr);
  membership.imr_address.s_addr = htonl(INADDR_ANY);
  membership.imr_ifindex =
      static_cast<int>(if_nametoindex(interface_name_.c_str()));
  // Without the bridge there is nothing to listen to: index 0 would let the
  // kernel join on whatever interface its routes pick.
  if (membership.imr_ifindex == 0 ||
      sockets_->SetSockOpt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                           sizeof(membership)) < 0) {
    LOG(ERROR) << "Unable to make mDNS socket multicast: "
               << (membership.imr_ifindex == 0 ? ENODEV : sockets_->Error());
    sockets_->Close(fd);
    return -1;
  }
  return fd;
}

void MdnsPlugin::OnFileCanReadWithoutBlocking(int fd) {
  uint8_t buffer[kReceiveBufferSize];
  struct sockaddr_in sender = {};
  socklen_t sender_length = sizeof(sender);
  // The watcher said readable, so this does not wait; a longer datagram is
  // cut to the buffer.
  const ssize_t length = sockets_->RecvFrom(
      fd, buffer, sizeof(buffer), MSG_DONTWAIT,
      reinterpret_cast<struct sockaddr*>(&sender), &sender_length);
  if (length <= 0) return;
  if (sender_length < sizeof(sender) || sender.sin_family != AF_INET) return;
  const kestro::IPAddress sender_address(
      kestro::IPAddress::kFamilyIPv4,
      kestro::ByteString(reinterpret_cast<const unsigned char*>(
                             &sender.sin_addr.s_addr),
                         sizeof(sender.sin_addr.s_addr)));
  HandleDatagram(buffer, static_cast<size_t>(length), sender_address);
}

void MdnsPlugin::HandleDatagram(const uint8_t* data, size_t length,
                                const kestro::IPAddress& sender) {
  std::vector<MdnsParser::AddressRecord> addresses;
  std::vector<MdnsParser::TxtEntry> properties;
  MdnsParser::ParsePacket(data, length, &addresses, &properties);
  for (const auto& property : properties) {
    if (property.second == kSkippedTxt) {
      LOG_LIMITED(WARNING) << "Skipping record set for Solvind Group";
      return;
    }
  }
  if (!sender.IsValid()) return;
  MutableStationMap* station_map = monitor()->station_map();
  Station* station = station_map->FindOrAddStationByIp(interface_name_, sender);
  if (!station) return;

  if (!addresses.empty()) {
    VLOG(1) << "Names for: " << sender.ToString();
    station->clear_mdns_name();
    for (const auto& [name, address] : addresses) {
      if (!address.Equals(sender)) continue;
      VLOG(1) << "MDNS name: " << name;
      station->add_mdns_name(name);
    }
    station_map->ScheduleSync();
  }
  if (!properties.empty()) {
    VLOG(1) << "Features for: " << sender.ToString();
    station->clear_dns_sd_features();
    for (const auto& [name, text] : properties) {
      VLOG(1) << "MDNS Features: " << name << ":" << text;
      Station::DnsSdFeatures* feature = station->add_dns_sd_features();
      feature->set_key(name);
      feature->set_value(text);
    }
    station_map->ScheduleSync();
  }
}

}  // namespace ap
}  // namespace quorvane
