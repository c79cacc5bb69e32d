// The forwarder's control: turns each configuration into the DNS mode, the
// resolver list and the listen addresses of its two query servers (the LAN
// and the guest network), and each software version into the user agent of
// DNS over HTTPS.

#ifndef AP_NAMEWARD_FORWARDER_H_
#define AP_NAMEWARD_FORWARDER_H_

#include <optional>
#include <string>
#include <vector>

#include "ap/common/local_host_names.h"
#include "ap/configuration/configuration.h"
#include "ap/dns/dns.h"
#include "ap/vix/queue.h"

namespace quorvane {
namespace ap {
namespace nameward {

class Monitor;
class Server;

// The device's own names, answered with the LAN address.
using ::quorvane::ap::kLocalHostNames;
// The built-in public resolvers.
constexpr char kPublicResolvers[] = "8.8.8.8,8.8.4.4";

struct ServerSettings {
  // None: leave the mode as it is.
  std::optional<dns::DnsMode> mode;
  std::vector<std::string> resolvers;
  bool bridge_mode = false;
  // The LAN address as configured ("" when unset).
  std::string lan_ip;
  std::string lan_address;
  std::string guest_address;
};

// "address:port".
std::string AddPort(const std::string& address, int port);

ServerSettings SettingsFor(const configuration::Data& data, int port,
                           const std::vector<std::string>& public_resolvers);

// Runs for good: applies every configuration and software version that
// arrives to both servers.
void ControlLoop(Monitor* monitor, Server* lan, Server* guest, int port,
                 const std::vector<std::string>& public_resolvers,
                 vix::Queue<std::string> versions,
                 vix::Queue<configuration::Data> configurations);

// Applies one configuration.
void Apply(const ServerSettings& settings, Monitor* monitor, Server* lan,
           Server* guest);

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane

#endif  // AP_NAMEWARD_FORWARDER_H_
