#include "ap/nameward/forwarder.h"

#include "ap/nameward/dhcp.h"
#include "ap/nameward/server.h"
#include "ap/syslog/log.h"
#include "ap/vix/strings.h"

namespace quorvane {
namespace ap {
namespace nameward {

std::string AddPort(const std::string& address, int port) {
  return address + ":" + std::to_string(port);
}

ServerSettings SettingsFor(const configuration::Data& data, int port,
                           const std::vector<std::string>& public_resolvers) {
  ServerSettings settings;
  const RuntimeState& state = data.runtime_state;
  const std::vector<std::string> upstream(state.upstream_name_server().begin(),
                                          state.upstream_name_server().end());
  std::vector<std::string> list;
  switch (data.wan().dns_type()) {
    case Wan::DNS_TYPE_AUTO:
      settings.mode = dns::kDnsModeAuto;
      list =
          vix::UniqueStrings({state.override_auto() ? std::vector<std::string>()
                                                    : public_resolvers,
                              upstream});
      break;
    case Wan::DNS_TYPE_CUSTOM:
      settings.mode = dns::kDnsModeCustom;
      list = vix::UniqueStrings({std::vector<std::string>(
          data.wan().name_server().begin(), data.wan().name_server().end())});
      break;
    case Wan::DNS_TYPE_DHCP:
      settings.mode = dns::kDnsModeDhcp;
      list = vix::UniqueStrings({upstream});
      break;
    case Wan::DNS_TYPE_HTTPS:
      settings.mode = dns::kDnsModeHttps;
      list = vix::UniqueStrings({{kHttpsMarker}, public_resolvers, upstream});
      break;
    default:
      break;
  }
  for (const std::string& entry : list) {
    settings.resolvers.push_back(entry == kHttpsMarker ? entry
                                                       : AddPort(entry, 53));
  }
  if (data.enable_bridge_mode()) {
    settings.bridge_mode = true;
    return settings;
  }
  settings.lan_ip = data.local_network().ip_address();
  settings.lan_address = AddPort(settings.lan_ip, port);
  if (data.guest_network().enabled()) {
    settings.guest_address = AddPort(data.guest_network().ip_address(), port);
  }
  return settings;
}

void Apply(const ServerSettings& settings, Monitor* monitor, Server* lan,
           Server* guest) {
  if (settings.mode) {
    lan->SetMode(*settings.mode);
    guest->SetMode(*settings.mode);
  }
  if (!settings.bridge_mode) {
    const std::string address = CanonicalAddress(settings.lan_ip);
    if (address.empty()) {
      // No address: the names fall through to the lease tables.
      for (const char* name : kLocalHostNames) {
        if (std::optional<std::string> old = monitor->GetIp(name)) {
          monitor->DeleteSpecialEntry(name, *old);
        }
      }
    } else {
      for (const char* name : kLocalHostNames) {
        monitor->ModifySpecialEntry(name, address);
      }
    }
  }
  lan->Configure(settings.lan_address, settings.resolvers);
  guest->Configure(settings.guest_address, settings.resolvers);
}

void ControlLoop(Monitor* monitor, Server* lan, Server* guest, int port,
                 const std::vector<std::string>& public_resolvers,
                 vix::Queue<std::string> versions,
                 vix::Queue<configuration::Data> configurations) {
  for (;;) {
    std::optional<std::string> version;
    std::optional<configuration::Data> data;
    const int which = vix::Select(vix::Recv(versions, &version),
                                  vix::Recv(configurations, &data));
    if (which == 0) {
      if (!version) {
        versions = vix::Queue<std::string>();  // Ended: wait no more.
        continue;
      }
      lan->SetUserAgent("TarnWell/" + *version);
      guest->SetUserAgent("TarnWell/" + *version);
      continue;
    }
    if (!data) {
      SLOG_FATAL() << "Configuration watch ended";
    }
    Apply(SettingsFor(*data, port, public_resolvers), monitor, lan, guest);
  }
}

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
