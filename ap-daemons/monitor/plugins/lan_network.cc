#include "ap-daemons/monitor/plugins/lan_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace quorvane {
namespace ap {

LanNetwork::~LanNetwork() {
  while (!devices_.empty()) devices_.pop_back();
  ap_.reset();
}

std::string LanNetwork::Build(const std::vector<Device>& devices,
                              bool* no_privilege) {
  *no_privilege = false;
  ap_ = std::make_unique<aptest::ScopedNetworkNamespace>();
  if (!ap_->entered()) {
    *no_privilege = true;
    return "No network namespace: " + ap_->error();
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    devices_.push_back(std::make_unique<aptest::ScopedNetworkNamespace>());
    if (!devices_.back()->entered()) return devices_.back()->error();
  }
  if (!ap_->Enter()) return "cannot enter the access point's namespace";

  std::vector<std::pair<const aptest::ScopedNetworkNamespace*,
                        std::vector<std::string>>>
      steps;
  for (const auto& [bridge, address] :
       {std::pair<std::string, std::string>{"br-lan", "192.168.86.1/24"},
        {"br-guest", "192.168.87.1/24"}}) {
    steps.push_back(
        {ap_.get(),
         {"link", "add", bridge, "type", "bridge", "mcast_snooping", "0"}});
    steps.push_back({ap_.get(), {"addr", "add", address, "dev", bridge}});
    steps.push_back({ap_.get(), {"link", "set", bridge, "up"}});
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    const Device& device = devices[i];
    const aptest::ScopedNetworkNamespace* ns = devices_[i].get();
    const std::string port =
        device.port.empty() ? "d" + std::to_string(i) : device.port;
    steps.push_back({ap_.get(),
                     {"link", "add", port, "type", "veth", "peer", "name",
                      "eth0", "address", device.mac, "netns", ns->path()}});
    steps.push_back(
        {ap_.get(), {"link", "set", port, "master", device.bridge, "up"}});
    steps.push_back(
        {ns, {"addr", "add", device.address + "/24", "dev", "eth0"}});
    // No IPv6 address: its router solicitations would teach the bridge the
    // device behind a test's back.
    steps.push_back({ns, {"link", "set", "eth0", "addrgenmode", "none"}});
    if (!device.answers_arp) {
      steps.push_back({ns, {"link", "set", "eth0", "arp", "off"}});
    }
    steps.push_back({ns, {"link", "set", "eth0", "up"}});
    steps.push_back({ns, {"route", "add", "224.0.0.0/4", "dev", "eth0"}});
  }
  // After every port has joined: a bridge whose address changes with a new
  // port drops its neighbour entries, permanent ones too.
  for (const Device& device : devices) {
    if (!device.known) continue;
    steps.push_back({ap_.get(),
                     {"neigh", "replace", device.address, "lladdr", device.mac,
                      "dev", device.bridge, "nud", "permanent"}});
  }
  for (const auto& [ns, arguments] : steps) {
    if (!ns->Ip(arguments)) {
      std::string text = "ip";
      for (const std::string& a : arguments) text += " " + a;
      return "failed: " + text;
    }
  }
  return "";
}

namespace {

bool EnterNetwork(const aptest::ScopedNetworkNamespace& ns) {
  const int fd = open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

}  // namespace

bool LanNetwork::EnterApNetwork() const { return EnterNetwork(*ap_); }

bool LanNetwork::EnterDeviceNetwork(size_t i) const {
  return EnterNetwork(*devices_[i]);
}

int LanNetwork::OpenMdnsSocket(size_t i) const {
  if (!EnterDeviceNetwork(i)) return -1;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(5353);
  ip_mreqn membership = {};
  inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
  membership.imr_ifindex = static_cast<int>(if_nametoindex("eth0"));
  if (fd >= 0 &&
      (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
       bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
       setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                  sizeof(membership)) != 0 ||
       setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &membership,
                  sizeof(membership)) != 0)) {
    close(fd);
    fd = -1;
  }
  if (!EnterApNetwork()) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// static
bool LanNetwork::SendMdns(int fd, const std::string& datagram) {
  sockaddr_in group = {};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  return sendto(fd, datagram.data(), datagram.size(), 0,
                reinterpret_cast<sockaddr*>(&group),
                sizeof(group)) == static_cast<ssize_t>(datagram.size());
}

// static
bool LanNetwork::SendDatagram(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // discard
  const bool sent =
      fd >= 0 && inet_pton(AF_INET, address.c_str(), &to.sin_addr) == 1 &&
      sendto(fd, "?", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 1;
  if (fd >= 0) close(fd);
  return sent;
}

size_t LanNetwork::SendArpReplies(size_t i,
                                  const std::vector<ArpSender>& senders) const {
  if (!EnterDeviceNetwork(i)) return 0;
  size_t sent = 0;
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
  sockaddr_ll link = {};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ARP);
  link.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
  if (fd >= 0) {
    for (const ArpSender& sender : senders) {
      unsigned char mac[6];
      in_addr address;
      if (sscanf(sender.mac.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0],
                 &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]) != 6 ||
          inet_pton(AF_INET, sender.address.c_str(), &address) != 1) {
        continue;
      }
      // Ethernet header, then the ARP reply: Ethernet/IPv4, operation 2,
      // the sender's addresses, an empty target.
      unsigned char frame[42] = {};
      memset(frame, 0xff, 6);
      memcpy(frame + 6, mac, 6);
      frame[12] = 0x08;
      frame[13] = 0x06;
      const unsigned char header[] = {0, 1, 8, 0, 6, 4, 0, 2};
      memcpy(frame + 14, header, sizeof(header));
      memcpy(frame + 22, mac, 6);
      memcpy(frame + 28, &address, 4);
      if (sendto(fd, frame, sizeof(frame), 0,
                 reinterpret_cast<sockaddr*>(&link),
                 sizeof(link)) == static_cast<ssize_t>(sizeof(frame))) {
        ++sent;
      }
    }
    close(fd);
  }
  return EnterApNetwork() ? sent : 0;
}

}  // namespace ap
}  // namespace quorvane
