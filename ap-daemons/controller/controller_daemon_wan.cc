// What the connection manager and the DHCP server's lease file report, and
// the DNS-override probe that one region's name-server reports start.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "ap-daemons/common/ip_address.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/subnet_conflicts.h"
#include "ap-daemons/controller/controller_daemon.h"
#include "ap/common/dhcp_lease_monitor.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/rand_util.h"
#include "platform/base/string_util.h"
#include "platform/stavro/http/http_request.h"
#include "platform/stavro/http/http_transport.h"

#ifndef AP_CONNECTIVITY_CHECK_HOST
#define AP_CONNECTIVITY_CHECK_HOST "connectivitycheck.gstatic.com"
#endif

namespace quorvane {
namespace ap {

const char kDhcpResolverFile[] = "/tmp/dhcp-resolv.conf";
const char kRegionCodeFile[] = "/var/cache/ap/region-code";
const char kDnsOverrideRegion[] = "gb";
const char* const kFallbackNameServers[2] = {"2001:4860:4860::8888",
                                             "2001:4860:4860::8844"};

namespace {

constexpr char kConnectivityCheckPath[] = "/generate_204";
constexpr mode_t kResolverFileMode = 0604;

// The reservation's host part under the new LAN's network part; false
// (reservation kept) when the two prefixes differ or either is unusable.
bool MoveReservation(const std::string& reservation,
                     const std::string& lan_address, const std::string& netmask,
                     std::string* moved) {
  kestro::IPAddress old_address(kestro::IPAddress::kFamilyIPv4);
  kestro::IPAddress gateway(kestro::IPAddress::kFamilyIPv4);
  if (!old_address.SetAddressFromString(reservation) ||
      !gateway.SetAddressFromString(lan_address)) {
    return false;
  }
  old_address.set_prefix(24);
  int prefix = GetPrefixLengthFromNetmask(netmask);
  if (prefix < 0) return false;
  gateway.set_prefix(prefix);
  kestro::IPAddress result(kestro::IPAddress::kFamilyIPv4);
  if (!MoveAddressToSubnet(old_address, gateway, &result)) return false;
  *moved = result.ToString();
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += n;
  }
  return true;
}

}  // namespace

void ControllerDaemon::OnNameServersChanged(
    const std::vector<std::string>& name_servers) {
  if (configuration_.device_configuration().wan().dns_type() !=
      Wan::DNS_TYPE_AUTO) {
    return;
  }
  if (hooks_.push_name_servers) hooks_.push_name_servers(name_servers);
}

void ControllerDaemon::OnSavedNameServersChanged(
    const std::vector<std::string>& name_servers) {
  RuntimeState runtime_state = this->runtime_state();
  if (!name_servers.empty()) {
    runtime_state.clear_upstream_name_server();
    for (const std::string& server : name_servers) {
      runtime_state.add_upstream_name_server(server);
    }
  }
  ApplyRuntimeState(runtime_state);

  const DeviceConfiguration& configuration =
      configuration_.device_configuration();
  switch (configuration.wan().dns_type()) {
    case Wan::DNS_TYPE_AUTO:
      StartDnsOverrideTest();
      break;
    case Wan::DNS_TYPE_DHCP:
      if (hooks_.push_name_servers) hooks_.push_name_servers(name_servers);
      break;
    default:
      break;
  }

  if (!name_servers.empty() || !configuration.enable_ipv6()) {
    WriteResolverFile(name_servers);
  } else {
    WriteResolverFile(std::vector<std::string>(std::begin(kFallbackNameServers),
                                               std::end(kFallbackNameServers)));
  }
}

void ControllerDaemon::WriteResolverFile(
    const std::vector<std::string>& name_servers) {
  const base::FilePath target = options_.resolver_file.empty()
                                    ? base::RootedPath(kDhcpResolverFile)
                                    : options_.resolver_file;
  std::string contents;
  for (const std::string& server : name_servers) {
    // Only addresses: a text from the WAN must never add a line of its own.
    if (!kestro::IPAddress(server).IsValid()) {
      LOG(WARNING) << "Leaving out a name server that is not an address";
      continue;
    }
    contents += "nameserver " + server + "\n";
  }

  // The directory is world-writable: a fresh name that nobody can have
  // planted a link at, then a rename that replaces whatever the path holds
  // (a planted link itself, never its target).
  std::string temp_path;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp_path =
        target.string() + "." + base::HexEncode(base::RandBytesAsString(8));
    fd = open(temp_path.c_str(),
              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              kResolverFileMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    PLOG(ERROR) << "Unable to open DHCP name servers file";
    return;
  }
  // The mode is meant for others to read, whatever the umask.
  fchmod(fd, kResolverFileMode);
  bool written = WriteAll(fd, contents) && fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  if (!written) {
    // The previous whole file stays: a part of the list is worse than the
    // list before it.
    PLOG(ERROR) << "Unable to write DHCP name servers file";
    unlink(temp_path.c_str());
    return;
  }
  if (rename(temp_path.c_str(), target.string().c_str()) != 0) {
    PLOG(ERROR) << "Unable to replace " << target.string();
    unlink(temp_path.c_str());
  }
}

void ControllerDaemon::OnWanInterfaceChanged(const std::string& interface) {
  RuntimeState runtime_state = this->runtime_state();
  runtime_state.set_wan_interface(interface);
  ApplyRuntimeState(runtime_state);
}

void ControllerDaemon::OnWanIpConfigurationChanged(
    const WanIpConfiguration& configuration) {
  RuntimeState runtime_state = this->runtime_state();
  runtime_state.set_wan_ipv4_address(configuration.address);
  runtime_state.set_wan_ipv4_gateway(configuration.gateway);
  ApplyRuntimeState(runtime_state);
}

void ControllerDaemon::OnDhcpLeasesChanged(
    const std::vector<DhcpLeaseEntry>& leases) {
  RuntimeState runtime_state = this->runtime_state();
  runtime_state.clear_dhcp_lease();
  for (const DhcpLeaseEntry& lease : leases) {
    RuntimeState::DhcpLease* entry = runtime_state.add_dhcp_lease();
    entry->set_mac_address(lease.mac_address.ToHexString());
    entry->set_ip_address(lease.ip_address.ToString());
  }
  ApplyRuntimeState(runtime_state);
}

bool ControllerDaemon::SetupCollides(
    const DeviceConfiguration& configuration) const {
  return SetupSubnetConflictsWithWan(configuration,
                                     options_.network_interfaces);
}

bool ControllerDaemon::LanCollides(
    const DeviceConfiguration& configuration) const {
  return LanSubnetConflictsWithWan(configuration, options_.network_interfaces);
}

void ControllerDaemon::OnConnectionStateChanged(const std::string& /*state*/) {
  const DeviceConfiguration& current = configuration_.device_configuration();

  if (SetupCollides(current)) {
    Configuration next;
    next.CopyFrom(configuration_);
    UseAlternateSetupSubnet(current, next.mutable_device_configuration());
    // A WAN wide enough to cover the alternate too would only make the
    // address flip on every report.
    if (!SetupCollides(next.device_configuration())) {
      setup_collision_logged_ = false;
      if (!ApplyConfiguration(next)) {
        LOG(ERROR) << "Unable to move the set-up network off the WAN subnet";
      }
      return;
    }
    if (!setup_collision_logged_) {
      LOG(WARNING) << "The WAN covers both set-up subnets; keeping "
                   << current.local_network().setup_ip_address();
      setup_collision_logged_ = true;
    }
  } else {
    setup_collision_logged_ = false;
  }

  if (!LanCollides(current)) {
    lan_collision_logged_ = false;
    return;
  }
  Configuration next;
  next.CopyFrom(configuration_);
  DeviceConfiguration* moved = next.mutable_device_configuration();
  UseAlternateLanSubnet(current, moved);
  if (LanCollides(*moved)) {
    if (!lan_collision_logged_) {
      LOG(WARNING) << "The WAN covers both LAN subnets; keeping "
                   << current.local_network().ip_address();
      lan_collision_logged_ = true;
    }
    return;
  }
  lan_collision_logged_ = false;
  for (DeviceConfiguration::DhcpReservation& reservation :
       *moved->mutable_dhcp_reservation()) {
    std::string address;
    if (MoveReservation(reservation.ip_address(),
                        moved->local_network().ip_address(),
                        moved->local_network().netmask(), &address)) {
      reservation.set_ip_address(address);
    } else {
      LOG(WARNING) << "Keeping reservation " << reservation.ip_address()
                   << ": it can't move with the LAN subnet";
    }
  }
  if (!ApplyConfiguration(next)) {
    LOG(ERROR) << "Unable to move the LAN off the WAN subnet";
  }
}

void ControllerDaemon::StartDnsOverrideTest() {
  const base::FilePath region_file = options_.region_file.empty()
                                         ? base::RootedPath(kRegionCodeFile)
                                         : options_.region_file;
  std::string region;
  if (!base::ReadFileToString(region_file, &region)) {
    LOG(WARNING) << "Unable to read country code";
    return;
  }
  if (region != kDnsOverrideRegion) return;
  if (!hooks_.http_transport) return;

  const std::string url = options_.connectivity_check_url.empty()
                              ? std::string("http://") +
                                    AP_CONNECTIVITY_CHECK_HOST +
                                    kConnectivityCheckPath
                              : options_.connectivity_check_url;
  base::WeakPtr<ControllerDaemon> weak = weak_factory_.GetWeakPtr();
  stavro::http::Get(
      url, {}, hooks_.http_transport(),
      [weak](stavro::http::RequestID,
             std::unique_ptr<stavro::http::Response> response) {
        if (weak) weak->OnDnsOverrideTestSuccess(std::move(response));
      },
      [weak](stavro::http::RequestID, const stavro::Error* error) {
        if (weak) weak->OnDnsOverrideTestFailure(error);
      });
}

void ControllerDaemon::OnDnsOverrideTestSuccess(
    std::unique_ptr<stavro::http::Response> response) {
  RuntimeState runtime_state = this->runtime_state();
  if (response->GetStatusCode() == 204) {
    runtime_state.set_override_auto(false);
  } else {
    LOG(INFO) << "Configuring DNS Override";
    runtime_state.set_override_auto(true);
  }
  ApplyRuntimeState(runtime_state);
}

void ControllerDaemon::OnDnsOverrideTestFailure(
    const stavro::Error* /*error*/) {
  LOG(INFO) << "DNS Override Test failure";
}

}  // namespace ap
}  // namespace quorvane
