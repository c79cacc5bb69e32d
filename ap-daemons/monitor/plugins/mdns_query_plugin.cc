#include "ap-daemons/monitor/plugins/mdns_query_plugin.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <net/if.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cstdio>
#include <utility>

#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/common/interface_names.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"
#include "platform/kestro/ip_address.h"
#include "platform/kestro/sockets.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kMdnsGroup[] = "224.0.0.251";
constexpr uint16_t kMdnsPort = 5353;
constexpr size_t kQueryBufferSize = 1024;

}  // namespace

const std::vector<std::string> kMdnsQueryInterfaces = {
    interface_names::kLanBridge, interface_names::kGuestBridge};

bool SendMdnsQuery(const kestro::IPAddress& address,
                   kestro::Sockets* sockets,
                   const std::vector<std::string>& interfaces) {
  if (address.family() != kestro::IPAddress::kFamilyIPv4 ||
      !address.IsValid()) {
    return false;
  }
  const unsigned char* bytes = address.address().GetConstData();
  char name[64];
  snprintf(name, sizeof(name), "%d.%d.%d.%d.in-addr.arpa", bytes[3], bytes[2],
           bytes[1], bytes[0]);
  unsigned char query[kQueryBufferSize];
  const int query_length = res_mkquery(ns_o_query, name, ns_c_in, ns_t_ptr,
                                       nullptr, 0, nullptr, query,
                                       sizeof(query));
  if (query_length < 0) {
    LOG(ERROR) << "Could not build mDNS query for " << name;
    return false;
  }

  const int fd = sockets->Socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    LOG(ERROR) << "Could not create socket: " << sockets->Error();
    return false;
  }
  kestro::ScopedSocketCloser closer(sockets, fd);
  if (sockets->ReuseAddress(fd) < 0) {
    LOG(ERROR) << "Unable to configure socket reuse: " << sockets->Error();
    return false;
  }
  const unsigned char loop = 0;
  if (sockets->SetSockOpt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop,
                          sizeof(loop)) < 0) {
    LOG(ERROR) << "Unable to disable multicast loopback";
    return false;
  }
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(kMdnsPort);
  if (sockets->Bind(fd, reinterpret_cast<struct sockaddr*>(&local),
                    sizeof(local)) < 0) {
    LOG(ERROR) << "Unable to bind socket: " << sockets->Error();
    return false;
  }
  struct sockaddr_in destination = {};
  destination.sin_family = AF_INET;
  inet_pton(AF_INET, kMdnsGroup, &destination.sin_addr);
  destination.sin_port = htons(kMdnsPort);
  for (const std::string& interface_name : interfaces) {
    const unsigned int index = if_nametoindex(interface_name.c_str());
    if (index == 0) {
      LOG(ERROR) << "Unable to resolve interface index for " << interface_name;
      return false;
    }
    struct ip_mreqn outgoing = {};
    outgoing.imr_ifindex = static_cast<int>(index);
    if (sockets->SetSockOpt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing,
                            sizeof(outgoing)) < 0) {
      LOG(ERROR) << "Unable to set outbound interface for " << interface_name;
      return false;
    }
    if (sockets->SendTo(fd, query, static_cast<size_t>(query_length), 0,
                        reinterpret_cast<struct sockaddr*>(&destination),
                        sizeof(destination)) < 0) {
      LOG(ERROR) << "Could not send MDNS query: " << sockets->Error();
      return false;
    }
  }
  return true;
}

MdnsQueryPlugin::MdnsQueryPlugin()
    : PeriodicPlugin(kInterval), sockets_(std::make_unique<kestro::Sockets>()) {
  kestro::Sockets* sockets = sockets_.get();
  sender_ = [sockets](const kestro::IPAddress& address) {
    return SendMdnsQuery(address, sockets);
  };
}

MdnsQueryPlugin::MdnsQueryPlugin(QuerySender sender)
    : PeriodicPlugin(kInterval), sender_(std::move(sender)) {}

MdnsQueryPlugin::~MdnsQueryPlugin() = default;

void MdnsQueryPlugin::Run() {
  std::set<std::string> current;
  monitor()->station_map()->ForEachStation([&current](Station* station) {
    if (station->connected() && station->ip_addresses_size() > 0) {
      current.insert(station->ip_addresses(0));
    }
  });
  for (const std::string& text : current) {
    if (queried_addresses_.count(text)) continue;
    if (!sender_(kestro::IPAddress(text))) {
      LOG(WARNING) << "Failed to send mDNS query to " << text;
    }
  }
  queried_addresses_ = std::move(current);
}

}  // namespace ap
}  // namespace quorvane
