#include "ap-daemons/common/wan_configuration.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/common/ip_address.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/local_api_server.h"
#include "ap-daemons/common/subnet_conflicts.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/string_util.h"
#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace ap {

namespace {

constexpr uint16_t kPppoeDiscoveryProtocol = 0x8863;
constexpr uint8_t kPadoCode = 0x07;

using SettingsProcessor = bool (*)(const nlohmann::json& request, Wan* wan);

// PPP's authentication carries at most 255 bytes of a name or password;
// an address in text is far shorter.
constexpr size_t kMaxWanText = 255;

bool ApplyDhcpWanSettings(const nlohmann::json&, Wan* wan) {
  wan->set_connection_type(Wan::CONNECTION_TYPE_DHCP);
  return true;
}

// An address in dotted IPv4 form: what the controller would refuse later is
// the caller's mistake, not the device's failure.
bool GetIPv4Member(const nlohmann::json& request, const char* name,
                   std::string* value) {
  in_addr parsed;
  if (!GetTextMember(request, name, kMaxWanText, value)) return false;
  if (inet_pton(AF_INET, value->c_str(), &parsed) != 1) {
    LOG_LIMITED(WARNING) << "WAN " << name << " is not an IPv4 address";
    return false;
  }
  return true;
}

bool ApplyStaticWanSettings(const nlohmann::json& request, Wan* wan) {
  Wan::StaticConfiguration settings;
  std::string value;
  if (!GetIPv4Member(request, "ipAddress", &value)) return false;
  settings.set_ip_address(value);
  if (!GetIPv4Member(request, "netmask", &value) ||
      GetPrefixLengthFromNetmask(value) < 1) {
    return false;
  }
  settings.set_netmask(value);
  if (!GetIPv4Member(request, "gateway", &value)) return false;
  settings.set_gateway(value);
  *wan->mutable_static_configuration() = settings;
  wan->set_connection_type(Wan::CONNECTION_TYPE_STATIC);
  return true;
}

bool ApplyPppoeWanSettings(const nlohmann::json& request, Wan* wan) {
  Wan::PppoeConfiguration settings;
  std::string value;
  if (!GetTextMember(request, "username", kMaxWanText, &value)) return false;
  settings.set_username(value);
  if (!GetTextMember(request, "password", kMaxWanText, &value)) return false;
  settings.set_password(value);
  *wan->mutable_pppoe_configuration() = settings;
  wan->set_connection_type(Wan::CONNECTION_TYPE_PPPOE);
  return true;
}

// Whether the connection manager says "online"; not online when it cannot
// be asked.
bool IsOnline(const std::shared_ptr<dbus::Bus>& bus) {
  auto manager = CreateConnectionManagerProxy(bus);
  stavro::VariantDictionary properties;
  const std::string* state = nullptr;
  if (manager->GetProperties(&properties)) {
    auto it = properties.find("ConnectionState");
    if (it != properties.end()) state = it->second.GetPtr<std::string>();
  }
  if (!state) {
    LOG_LIMITED(ERROR) << "Could not get manager's connection state property";
    return false;
  }
  return *state == "online";
}

}  // namespace

WanConfigurationResult ApplyWanConfiguration(
    const std::shared_ptr<dbus::Bus>& bus, const nlohmann::json& request,
    const ConfigurationMonitor& monitor) {
  const DeviceConfiguration* current = monitor.GetConfiguration();
  if (!current) {
    LOG_LIMITED(WARNING) << "Failed to retrieve configuration from controller";
    return kWanConfigurationUnavailable;
  }
  // A LAN that collides with the WAN must be fixable even while online.
  if (IsOnline(bus) && !LanSubnetConflictsWithWan(*current)) {
    LOG_LIMITED(WARNING) << "Attempt to configure WAN connection while online";
    return kWanConfigurationOnline;
  }
  std::string type;
  if (!GetStringMember(request, "type", &type) || type.empty()) {
    LOG_LIMITED(WARNING) << "Missing WAN configuration type";
    return kWanConfigurationMissingType;
  }
  static const std::map<std::string, SettingsProcessor> kProcessors = {
      {"dhcp", &ApplyDhcpWanSettings},
      {"static", &ApplyStaticWanSettings},
      {"pppoe", &ApplyPppoeWanSettings},
  };
  auto processor = kProcessors.find(type);
  if (processor == kProcessors.end()) {
    LOG_LIMITED(WARNING) << "Unexpected WAN configuration type: "
                         << base::Quoted(type);
    return kWanConfigurationUnexpectedType;
  }
  DeviceConfiguration next = *current;
  if (!processor->second(request, next.mutable_wan())) {
    LOG_LIMITED(WARNING) << type << " settings processor failed";
    return kWanConfigurationInvalidSettings;
  }
  if (!SetDeviceConfiguration(bus.get(), next)) {
    LOG_LIMITED(WARNING) << "Failed to apply updated configuration";
    return kWanConfigurationApplyFailed;
  }
  return kWanConfigurationApplied;
}

bool ProbePppoe(const std::string& interface, base::TimeDelta timeout) {
  int index = static_cast<int>(if_nametoindex(interface.c_str()));
  if (index == 0) {
    LOG_LIMITED(WARNING) << "Unable to determine interface index for "
                         << interface;
    return false;
  }
  base::ScopedFD fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.is_valid()) {
    const int error = errno;
    LOG_LIMITED(WARNING) << "Could not create AF_PACKET socket: "
                         << strerror(error);
    return false;
  }
  sockaddr_ll address = {};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(kPppoeDiscoveryProtocol);
  address.sll_ifindex = index;
  address.sll_halen = 6;
  memset(address.sll_addr, 0xff, 6);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
      0) {
    const int error = errno;
    LOG_LIMITED(WARNING) << "Could not bind socket: " << strerror(error);
    return false;
  }
  uint8_t buffer[1024] = {
      0x11,        // version 1, type 1
      0x09,        // PADI
      0x00, 0x00,  // session id
      0x00, 0x04,  // payload length
      0x01, 0x01,  // Service-Name
      0x00, 0x00,  // any service
  };
  ssize_t sent;
  do {
    sent = sendto(fd.get(), buffer, 10, 0,
                  reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int error = errno;
    LOG_LIMITED(WARNING) << "Could not send PADI packet: " << strerror(error);
    return false;
  }
  // Other hosts' discovery traffic (a PADI of their own, a stray short
  // frame) may come first: keep reading until an offer or the deadline.
  base::TimeTicks deadline = base::TimeTicks::Now() + timeout;
  while (true) {
    base::TimeDelta left = deadline - base::TimeTicks::Now();
    if (left <= base::TimeDelta()) return false;
    timeval receive_timeout = {};
    receive_timeout.tv_sec = left.InSeconds();
    receive_timeout.tv_usec = left.InMicroseconds() % 1000000;
    if (receive_timeout.tv_sec == 0 && receive_timeout.tv_usec == 0) {
      receive_timeout.tv_usec = 1;  // Zero would wait for ever.
    }
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &receive_timeout,
                   sizeof(receive_timeout)) != 0) {
      const int error = errno;
      LOG_LIMITED(WARNING) << "Could not set receive timeout: "
                           << strerror(error);
      return false;
    }
    ssize_t received;
    do {
      received = recv(fd.get(), buffer, sizeof(buffer), 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      const int error = errno;
      LOG_LIMITED(WARNING) << "Unexpected error during recv: "
                           << strerror(error);
      return false;
    }
    if (received >= 2 && buffer[1] == kPadoCode) return true;
  }
}

}  // namespace ap
}  // namespace quorvane
