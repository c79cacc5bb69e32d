#include "ap/meshwatch/broadcast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ap/syslog/log.h"
#include "ap/vix/sync.h"

namespace quorvane {
namespace ap {
namespace broadcast {

namespace {

// A socket closed on every way out of the scope that opened it.
class ScopedSocket {
 public:
  ScopedSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~ScopedSocket() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedSocket(const ScopedSocket&) = delete;
  ScopedSocket& operator=(const ScopedSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string ErrnoText(const char* operation) {
  return std::string(operation) + ": " + std::strerror(errno);
}

sockaddr_in SocketAddress(in_addr address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr = address;
  out.sin_port = htons(port);
  return out;
}

vix::Error Bind(int fd, in_addr address, uint16_t port) {
  if (fd < 0) return vix::Error(ErrnoText("socket"));
  sockaddr_in local = SocketAddress(address, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
    return vix::Error(ErrnoText("bind"));
  return vix::Error();
}

// Reads one datagram (cut to the receive buffer) with its sender and, on a
// socket that asked for IP_PKTINFO, the interface it came in on (0 when
// not told).
std::pair<std::string, vix::Error> ReadFrom(int fd, sockaddr_in* sender,
                                            int* arrival = nullptr) {
  char buffer[kReceiveBufferSize];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  for (;;) {
    iovec data{buffer, sizeof(buffer)};
    msghdr message{};
    message.msg_name = sender;
    message.msg_namelen = sizeof(*sender);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &message, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", vix::Error(ErrnoText("recvfrom"))};
    }
    if (arrival) {
      *arrival = 0;
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
           header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP &&
            header->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          memcpy(&info, CMSG_DATA(header), sizeof(info));
          *arrival = info.ipi_ifindex;
        }
      }
    }
    return {std::string(buffer, static_cast<size_t>(n)), {}};
  }
}

// Has the socket tell the interface each datagram came in on.
vix::Error AskForArrival(int fd) {
  int on = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0)
    return vix::Error(ErrnoText("setsockopt IP_PKTINFO"));
  return vix::Error();
}

vix::Error CheckInterface(const std::string& interface) {
  if (if_nametoindex(interface.c_str()) == 0)
    return vix::Error("no such network interface");
  return vix::Error();
}

}  // namespace

Endpoint Endpoint::Parse(const std::string& address, uint16_t port) {
  Endpoint endpoint;
  endpoint.port = port;
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) == 1)
    endpoint.address = parsed;
  return endpoint;
}

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::pair<in_addr, vix::Error> V4Addr(const std::string& interface) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {{}, vix::Error(ErrnoText("getifaddrs"))};
  std::optional<in_addr> found;
  std::string seen;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || interface != entry->ifa_name) continue;
    int family = entry->ifa_addr->sa_family;
    char text[INET6_ADDRSTRLEN] = "";
    if (family == AF_INET) {
      in_addr address =
          reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
      if (!found) found = address;
      inet_ntop(AF_INET, &address, text, sizeof(text));
    } else if (family == AF_INET6) {
      inet_ntop(
          AF_INET6,
          &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr,
          text, sizeof(text));
    } else {
      continue;
    }
    seen += (seen.empty() ? "" : " ") + std::string(text);
  }
  freeifaddrs(list);
  if (!found)
    return {{}, vix::Error("no IPv4 address found in [" + seen + "]")};
  return {*found, {}};
}

Broadcast::Broadcast(std::string lan_interface)
    : lan_interface_(std::move(lan_interface)) {}

void Broadcast::Configure(const Configuration& configuration) {
  std::lock_guard<std::mutex> lock(mu_);
  if (configuration.version != config_.version)
    SLOG() << "New software version: " << configuration.version;
  if (configuration.gateway != config_.gateway)
    SLOG() << "New gateway: " << configuration.gateway;
  if (configuration.group_id != config_.group_id)
    SLOG() << "New group ID: " << configuration.group_id;
  config_ = configuration;
}

Configuration Broadcast::GetConfiguration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

std::pair<std::string, vix::Error> Broadcast::GenerateRequest() const {
  packet::Request request;
  request.set_cookie(kRequestCookie);
  std::string bytes;
  if (!request.SerializeToString(&bytes))
    return {"", vix::Error("Error marshalling proto: serialization failed")};
  return {bytes, {}};
}

std::pair<std::string, vix::Error> Broadcast::GenerateResponse() const {
  Configuration config = GetConfiguration();
  packet::Response response;
  response.set_cookie(kResponseCookie);
  if (!config.version.empty()) response.set_software_version(config.version);
  if (!config.group_id.empty()) response.set_group_id(config.group_id);
  std::string bytes;
  if (!response.SerializeToString(&bytes))
    return {"", vix::Error("serialization failed")};
  return {bytes, {}};
}

std::pair<packet::Request, vix::Error> Broadcast::ProcessRequest(
    const std::string& bytes) const {
  packet::Request request;
  if (!request.ParseFromString(bytes))
    return {request, vix::Error("Unable to decode request: proto: cannot "
                                "parse invalid wire-format data")};
  if (request.cookie() != kRequestCookie)
    return {request, vix::Error("Wrong cookie: " + request.cookie())};
  return {request, {}};
}

std::pair<packet::Response, vix::Error> Broadcast::ProcessResponse(
    const std::string& bytes) const {
  packet::Response response;
  if (!response.ParseFromString(bytes))
    return {response, vix::Error("Unable to decode response: proto: cannot "
                                 "parse invalid wire-format data")};
  if (response.cookie() != kResponseCookie)
    return {response, vix::Error("Wrong cookie: " + response.cookie())};
  std::string group_id = GetConfiguration().group_id;
  if (!group_id.empty() && !response.group_id().empty() &&
      response.group_id() != group_id) {
    return {response, vix::Error("Wrong GroupID: " + response.group_id() +
                                 ", expected: " + group_id)};
  }
  return {response, {}};
}

bool Broadcast::FromLan(const in_addr& sender) {
  std::lock_guard<std::mutex> lock(lan_mu_);
  auto now = std::chrono::steady_clock::now();
  if (now - lan_checked_ >= std::chrono::seconds(1)) {
    lan_checked_ = now;
    lan_subnets_.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_netmask ||
            entry->ifa_addr->sa_family != AF_INET ||
            lan_interface_ != entry->ifa_name) {
          continue;
        }
        uint32_t mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)
                            ->sin_addr.s_addr;
        uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)
                               ->sin_addr.s_addr;
        lan_subnets_.emplace_back(address & mask, mask);
      }
      freeifaddrs(list);
    }
  }
  for (const auto& [network, mask] : lan_subnets_) {
    if ((sender.s_addr & mask) == network) return true;
  }
  return false;
}

bool Broadcast::ArrivedOnLan(int ifindex) {
  std::lock_guard<std::mutex> lock(lan_mu_);
  if (ifindex > 0 && (ifindex == lan_index_ || ifindex == loopback_index_))
    return true;
  // Another index: the bridge may have been made again under a new one.
  // Another interface is looked up at most once a second (one may be
  // renamed), so that a flood from it costs no lookup a datagram.
  if (ifindex <= 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - others_checked_ >= std::chrono::seconds(1)) {
    others_checked_ = now;
    other_indexes_.clear();
  }
  if (std::count(other_indexes_.begin(), other_indexes_.end(), ifindex))
    return false;
  char name[IF_NAMESIZE] = "";
  if (if_indextoname(static_cast<unsigned>(ifindex), name)) {
    if (lan_interface_ == name) {
      lan_index_ = ifindex;
      return true;
    }
    if (std::string(name) == "lo") {
      loopback_index_ = ifindex;
      return true;
    }
  }
  if (other_indexes_.size() >= kOtherIndexes) other_indexes_.clear();
  other_indexes_.push_back(ifindex);
  return false;
}

vix::Error Broadcast::Serve(const Endpoint& endpoint) {
  ScopedSocket socket;
  if (vix::Error err =
          Bind(socket.fd(), in_addr{htonl(INADDR_ANY)}, endpoint.port)) {
    return err;
  }
  if (vix::Error err = AskForArrival(socket.fd())) return err;
  for (;;) {
    sockaddr_in sender{};
    int arrival = 0;
    auto [bytes, err] = ReadFrom(socket.fd(), &sender, &arrival);
    if (err) return vix::Error("Read failed: " + err);
    // A guest can send from a LAN address: the answer would go to that
    // LAN host. Only what came in over the LAN is from the LAN.
    if (!FromLan(sender.sin_addr) || !ArrivedOnLan(arrival)) {
      SLOG_LIMITED() << "Error processing request: sender "
                     << AddressText(sender) << " is not on " << lan_interface_;
      continue;
    }
    if (auto [request, request_err] = ProcessRequest(bytes); request_err) {
      SLOG_LIMITED() << "Error processing request: " << request_err;
      continue;
    }
    auto [response, response_err] = GenerateResponse();
    if (response_err) {
      SLOG() << "Error generating response: " << response_err;
      continue;
    }
    if (sendto(socket.fd(), response.data(), response.size(), 0,
               reinterpret_cast<const sockaddr*>(&sender),
               sizeof(sender)) < 0) {
      SLOG_LIMITED() << "Error writing response: " << ErrnoText("sendto");
    }
  }
}

std::pair<vix::Queue<packet::Response>, vix::Queue<vix::Error>>
Broadcast::RequestAndListen(const Endpoint& endpoint, vix::Duration interval) {
  vix::Queue<packet::Response> answers(0);
  vix::Queue<vix::Error> errors(0);
  vix::StartTask([this, endpoint, answers, errors] {
    vix::Error err = Listen(endpoint, answers);
    errors.Send(vix::Error("Error listening for multicast: " + err));
  });
  vix::StartTask([this, endpoint, interval, answers, errors] {
    vix::Error err = RequestLoop(endpoint.port, interval, answers);
    errors.Send(vix::Error("Error requesting or listening to unicast: " + err));
  });
  return {answers, errors};
}

vix::Error Broadcast::Listen(const Endpoint& endpoint,
                             const vix::Queue<packet::Response>& answers) {
  unsigned index = if_nametoindex(lan_interface_.c_str());
  if (index == 0) return vix::Error("route ip+net: no such network interface");
  if (!endpoint.address) return vix::Error("invalid multicast group address");
  ScopedSocket socket;
  int one = 1;
  if (socket.fd() >= 0)
    setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (vix::Error err =
          Bind(socket.fd(), in_addr{htonl(INADDR_ANY)}, endpoint.port)) {
    return err;
  }
  ip_mreqn membership{};
  membership.imr_multiaddr = *endpoint.address;
  membership.imr_ifindex = static_cast<int>(index);
  if (setsockopt(socket.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                 sizeof(membership)) != 0) {
    return vix::Error(ErrnoText("setsockopt IP_ADD_MEMBERSHIP"));
  }
  if (vix::Error err = AskForArrival(socket.fd())) return err;
  for (;;) {
    sockaddr_in sender{};
    int arrival = 0;
    auto [bytes, err] = ReadFrom(socket.fd(), &sender, &arrival);
    if (err) return vix::Error("Read failed: " + err);
    // Anyone on the LAN can reach this port: only the gateway speaks for
    // the root, and only over the LAN (a guest can send from its address).
    in_addr gateway{};
    if (inet_pton(AF_INET, GetConfiguration().gateway.c_str(), &gateway) != 1 ||
        gateway.s_addr != sender.sin_addr.s_addr || !ArrivedOnLan(arrival)) {
      SLOG_LIMITED() << "Error processing response: Response from wrong IP: "
                     << AddressText(sender);
      continue;
    }
    auto [response, response_err] = ProcessResponse(bytes);
    if (response_err) {
      SLOG_LIMITED() << "Error processing response: " << response_err;
      continue;
    }
    answers.Send(std::move(response));
  }
}

std::pair<packet::Response, vix::Error> Broadcast::RequestOnce(
    uint16_t port, vix::Duration wait) {
  auto [local, address_err] = V4Addr(lan_interface_);
  if (address_err) {
    return {{},
            vix::Error("Unable to get address on " + lan_interface_ + ": " +
                       address_err)};
  }
  in_addr gateway{};
  if (inet_pton(AF_INET, GetConfiguration().gateway.c_str(), &gateway) != 1)
    return {{}, vix::Error("No configured gateway")};
  ScopedSocket socket;
  if (vix::Error err = Bind(socket.fd(), local, 0))
    return {{}, vix::Error("Error listening for UDP: " + err)};
  auto [request, request_err] = GenerateRequest();
  if (request_err)
    return {{}, vix::Error("Error generating request: " + request_err)};
  sockaddr_in destination = SocketAddress(gateway, port);
  if (sendto(socket.fd(), request.data(), request.size(), 0,
             reinterpret_cast<const sockaddr*>(&destination),
             sizeof(destination)) < 0) {
    return {{}, vix::Error("Error sending request: " + ErrnoText("sendto"))};
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {{}, vix::Error(kResponseTimeout)};
    pollfd ready{socket.fd(), POLLIN, 0};
    int n = poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return {{}, vix::Error("Error listening for UDP: " + ErrnoText("poll"))};
    if (n > 0) break;
  }
  sockaddr_in sender{};
  auto [bytes, read_err] = ReadFrom(socket.fd(), &sender);
  if (read_err) return {{}, vix::Error("Error listening for UDP: " + read_err)};
  if (sender.sin_addr.s_addr != gateway.s_addr)
    return {{}, vix::Error("Response from wrong IP: " + AddressText(sender))};
  auto [response, response_err] = ProcessResponse(bytes);
  if (response_err)
    return {{}, vix::Error("Error processing response: " + response_err)};
  return {std::move(response), {}};
}

vix::Error Broadcast::RequestLoop(uint16_t port, vix::Duration interval,
                                  const vix::Queue<packet::Response>& answers) {
  if (vix::Error err = CheckInterface(lan_interface_)) {
    return vix::Error("Unable to find interface " + lan_interface_ + ": " +
                      err);
  }
  for (;;) {
    auto [response, err] = RequestOnce(port, interval);
    if (err) {
      SLOG() << "Error sending or listening: " << err;
      // A time-out has already waited its interval.
      if (err.message() != kResponseTimeout) vix::SleepFor(interval);
      continue;
    }
    answers.Send(std::move(response));
    vix::SleepFor(interval);
  }
}

}  // namespace broadcast
}  // namespace ap
}  // namespace quorvane
