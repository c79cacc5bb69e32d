#include "ap-daemons/reflector/test_topology.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/base/message_loop.h"
#include "testing/run_loop.h"

namespace aptest {

namespace {

in_addr Parse(const std::string& text) {
  in_addr address = {};
  inet_pton(AF_INET, text.c_str(), &address);
  return address;
}

}  // namespace

ReflectorTopology::~ReflectorTopology() {
  lan_.reset();
  guest_.reset();
  node_.reset();
}

bool ReflectorTopology::Create() {
  node_ = std::make_unique<ScopedNetworkNamespace>();
  if (!node_->entered()) {
    error_ = "no network namespace: " + node_->error();
    return false;
  }
  guest_ = std::make_unique<ScopedNetworkNamespace>();
  lan_ = std::make_unique<ScopedNetworkNamespace>();
  if (!guest_->entered() || !lan_->entered() || !node_->Enter()) {
    error_ = "no host namespaces";
    return false;
  }
  const std::vector<std::string> node_lines = {
      "link set lo up",
      "link add br-lan type bridge",
      std::string("addr add ") + kLanAddress + "/24 dev br-lan",
      "link set br-lan up",
      "link add br-guest type bridge",
      std::string("addr add ") + kGuestAddress + "/24 dev br-guest",
      "link set br-guest up",
      "link add l-port type veth peer name l-host",
      "link set l-port master br-lan",
      "link set l-port up",
      "link set l-host netns " + lan_->path(),
      "link add g-port type veth peer name g-host",
      "link set g-port master br-guest",
      "link set g-port up",
      "link set g-host netns " + guest_->path(),
  };
  for (const std::string& line : node_lines) {
    if (!node_->IpLine(line)) {
      error_ = "ip " + line + " failed";
      return false;
    }
  }
  const std::vector<std::pair<ScopedNetworkNamespace*, std::string>>
      host_lines = {
          {lan_.get(), "link set lo up"},
          {lan_.get(),
           std::string("addr add ") + kLanHostAddress + "/24 dev l-host"},
          {lan_.get(),
           std::string("addr add ") + kOtherLanHostAddress + "/24 dev l-host"},
          {lan_.get(), "link set l-host up"},
          {lan_.get(), std::string("route add default via ") + kLanAddress},
          {guest_.get(), "link set lo up"},
          {guest_.get(),
           std::string("addr add ") + kGuestHostAddress + "/24 dev g-host"},
          {guest_.get(),
           std::string("addr add ") + kStrayGuestAddress + "/24 dev g-host"},
          {guest_.get(), "link set g-host up"},
          {guest_.get(), std::string("route add default via ") + kGuestAddress},
      };
  for (const auto& [host, line] : host_lines) {
    if (!host->IpLine(line)) {
      error_ = "ip " + line + " failed in a host";
      return false;
    }
  }
  return true;
}

bool ReflectorTopology::RemakeBridge(const std::string& bridge) {
  const bool lan = bridge == "br-lan";
  const std::string address = lan ? kLanAddress : kGuestAddress;
  const std::string port = lan ? "l-port" : "g-port";
  for (const std::string& line : {
           "link del " + bridge,
           "link add " + bridge + " type bridge",
           "addr add " + address + "/24 dev " + bridge,
           "link set " + bridge + " up",
           "link set " + port + " master " + bridge,
       }) {
    if (!node_->IpLine(line)) {
      error_ = "ip " + line + " failed";
      return false;
    }
  }
  return true;
}

bool ReflectorTopology::EnterHost(Host host) {
  switch (host) {
    case kGuestHost:
      return guest_->Enter();
    case kLanHost:
      return lan_->Enter();
    case kNode:
      return node_->Enter();
  }
  return false;
}

int ReflectorTopology::OpenUdp(Host host, const std::string& address,
                               uint16_t port, const std::string& group) {
  if (!EnterHost(host)) return -1;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  const unsigned char off = 0;
  sockaddr_in bind_address = {};
  bind_address.sin_family = AF_INET;
  bind_address.sin_port = htons(port);
  // A member socket binds the wildcard address, so that it receives the
  // group's datagrams.
  bind_address.sin_addr =
      group.empty() ? Parse(address) : in_addr{htonl(INADDR_ANY)};
  ip_mreqn interface_request = {};
  interface_request.imr_address = Parse(address);
  bool ok =
      fd >= 0 &&
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
      bind(fd, reinterpret_cast<sockaddr*>(&bind_address),
           sizeof(bind_address)) == 0 &&
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) == 0 &&
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface_request,
                 sizeof(interface_request)) == 0;
  if (ok && !group.empty()) {
    ip_mreqn membership = {};
    membership.imr_multiaddr = Parse(group);
    membership.imr_address = Parse(address);
    ok = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                    sizeof(membership)) == 0;
  }
  if (!ok && fd >= 0) {
    close(fd);
    fd = -1;
  }
  node_->Enter();
  return fd;
}

int ReflectorTopology::OpenRaw(Host host, const std::string& address) {
  if (!EnterHost(host)) return -1;
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  const int on = 1;
  const unsigned char off = 0;
  ip_mreqn interface_request = {};
  interface_request.imr_address = Parse(address);
  const bool ok =
      fd >= 0 && setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof(on)) == 0 &&
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) == 0 &&
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface_request,
                 sizeof(interface_request)) == 0;
  if (!ok && fd >= 0) {
    close(fd);
    fd = -1;
  }
  node_->Enter();
  return fd;
}

bool SendDatagram(int fd, const std::string& data, const std::string& group,
                  uint16_t port) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr = Parse(group);
  return sendto(fd, data.data(), data.size(), 0,
                reinterpret_cast<sockaddr*>(&to),
                sizeof(to)) == static_cast<ssize_t>(data.size());
}

std::vector<Datagram> ReceiveDatagrams(int fd, int wait_ms, size_t until) {
  std::vector<Datagram> received;
  auto drain = [&] {
    static char buffer[65536];
    for (;;) {
      sockaddr_in from = {};
      socklen_t length = sizeof(from);
      const ssize_t n = recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) break;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
      received.push_back({std::string(buffer, n), text, ntohs(from.sin_port)});
    }
    return received.size() >= until;
  };
  if (base::MessageLoop::current()) {
    RunLoopUntil(drain, base::TimeDelta::Milliseconds(wait_ms));
    return received;
  }
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!drain()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return received;
}

std::string MdnsPacket(uint16_t id, bool answer, const std::string& rest) {
  std::string packet(12, '\0');
  packet[0] = static_cast<char>(id >> 8);
  packet[1] = static_cast<char>(id & 0xff);
  if (answer) packet[2] = static_cast<char>(0x84);
  return packet + rest;
}

std::string SsdpRequest(const std::string& method) {
  if (method == "M-SEARCH") {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
           "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n";
  }
  return method +
         " * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n"
         "NTS: ssdp:alive\r\nUSN: uuid:test::upnp:rootdevice\r\n\r\n";
}

std::string Ipv4UdpPacket(const std::string& source, uint16_t source_port,
                          const std::string& destination, uint16_t port,
                          const std::string& payload) {
  const size_t total = 28 + payload.size();
  std::string packet(28, '\0');
  packet[0] = 0x45;
  packet[2] = static_cast<char>(total >> 8);
  packet[3] = static_cast<char>(total & 0xff);
  packet[8] = 1;   // TTL
  packet[9] = 17;  // UDP
  const in_addr from = Parse(source), to = Parse(destination);
  memcpy(&packet[12], &from, 4);
  memcpy(&packet[16], &to, 4);
  packet[20] = static_cast<char>(source_port >> 8);
  packet[21] = static_cast<char>(source_port & 0xff);
  packet[22] = static_cast<char>(port >> 8);
  packet[23] = static_cast<char>(port & 0xff);
  const size_t udp_length = 8 + payload.size();
  packet[24] = static_cast<char>(udp_length >> 8);
  packet[25] = static_cast<char>(udp_length & 0xff);
  packet += payload;
  // The UDP checksum over the pseudo-header, as a network card computes it
  // (a veth leaves it to the receiver, which a relayed copy would fail);
  // the kernel fills in the IP header's own.
  uint32_t sum = 17 + udp_length;
  auto add = [&sum](const std::string& bytes, size_t from, size_t to) {
    for (size_t i = from; i < to; i += 2) {
      uint32_t word = static_cast<uint8_t>(bytes[i]) << 8;
      if (i + 1 < to) word |= static_cast<uint8_t>(bytes[i + 1]);
      sum += word;
    }
  };
  add(packet, 12, 20);
  add(packet, 20, packet.size());
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t checksum = static_cast<uint16_t>(~sum);
  if (checksum == 0) checksum = 0xffff;
  packet[26] = static_cast<char>(checksum >> 8);
  packet[27] = static_cast<char>(checksum & 0xff);
  return packet;
}

}  // namespace aptest
