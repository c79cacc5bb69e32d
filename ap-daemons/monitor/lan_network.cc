#include "ap-daemons/monitor/lan_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    steps.push_back({ap_.get(),
                     {"link", "add", bridge, "type", "bridge",
                      "mcast_snooping", "0"}});
    steps.push_back({ap_.get(), {"addr", "add", address, "dev", bridge}});
    steps.push_back({ap_.get(), {"link", "set", bridge, "up"}});
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    const Device& device = devices[i];
    const aptest::ScopedNetworkNamespace* ns = devices_[i].get();
    const std::string port = "d" + std::to_string(i);
    steps.push_back({ap_.get(),
                     {"link", "add", port, "type", "veth", "peer", "name",
                      "eth0", "address", device.mac, "netns", ns->path()}});
    steps.push_back({ap_.get(), {"link", "set", port, "master", device.bridge,
                                 "up"}});
    steps.push_back({ns, {"addr", "add", device.address + "/24", "dev",
                          "eth0"}});
    steps.push_back({ns, {"link", "set", "eth0", "up"}});
    steps.push_back({ns, {"route", "add", "224.0.0.0/4", "dev", "eth0"}});
  }
  // After every port has joined: a bridge whose address changes with a new
  // port drops its neighbour entries, permanent ones too.
  for (const Device& device : devices) {
    steps.push_back({ap_.get(), {"neigh", "replace", device.address, "lladdr",
                                 device.mac, "dev", device.bridge, "nud",
                                 "permanent"}});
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

}  // namespace ap
}  // namespace quorvane
