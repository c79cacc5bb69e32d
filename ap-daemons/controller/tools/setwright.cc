// setwright: shows and edits the device configuration from a shell. It reads
// the configuration from the controller, changes what its flags name and
// hands the whole message back with Set; it also prints the configuration,
// replaces it with text read from standard input, starts from the installed
// defaults, and performs a factory reset of the access-point services.

#include <dirent.h>
#include <fcntl.h>
#include <gflags/gflags.h>
#include <google/protobuf/text_format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/api_environment.h"
#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap-daemons/common/setup_network.h"
#include "ap-daemons/common/upstart_client.h"
#include "ap-daemons/controller/configuration.h"
#include "ap-daemons/controller/ieee80211.h"
#include "ap-daemons/controller/settings_converter.h"
#include "ap-daemons/controller/tools/tool_flags.h"
#include "ap/common/mac_address.h"
#include "ap/common/safe_file.h"
#include "ap/proto/protobuf_runtime.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/eintr_wrapper.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/process.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"

namespace {

// The default of the string flags for which an empty value means something:
// the field stays as it is.
constexpr char kDefaultString[] = "unchanged";

}  // namespace

// Modes, checked in this order.
DEFINE_bool(factory_reset, false,
            "Resets all settings and unregisters the device, leaving it in "
            "setup mode, but does not wipe the stateful partition.  Note that "
            "if this is specified, no other settings are applied.");
DEFINE_bool(display, false, "Print device configuration to stdout.");
DEFINE_bool(stdin, false, "Read the complete configuration from stdin.");
DEFINE_bool(use_defaults, false,
            "Uses the default configuration as a base instead of the current "
            "configuration.");

// Editing flags, in the order edit mode applies them.
DEFINE_int32(dhcp_begin, -1, "Sets the begin address for DHCP");
DEFINE_int32(dhcp_end, -1, "Sets the end address for DHCP");
DEFINE_string(lan_address, "", "Sets the LAN address");
DEFINE_string(ssid, "", "Sets the SSID for all radios");
DEFINE_string(wpa2_psk, "", "Sets the WPA2 PSK for all radios");
DEFINE_string(ssid_5000mhz, "", "Sets the SSID for the 5 GHz radio");
DEFINE_int32(wlan0_channel, -1,
             "Sets the channel of wlan0, the 2.4 GHz radio (0: no fixed "
             "channel, the radio picks one)");
DEFINE_int32(wlan1_channel, -1,
             "Sets the channel of wlan1, the 5 GHz radio, at 80 MHz (0: no "
             "fixed channel, 149 where the regulatory domain allows it, "
             "else 36)");
DEFINE_string(
    wlan2400mhz_channel, kDefaultString,
    "The 2.4 GHz channel as a WirelessNetwork.Channel in text format, "
    "e.g. 'number: 6 ht_capabilities: HT_20'; empty: no fixed channel");
DEFINE_string(wlan5000mhz_channel, kDefaultString,
              "The 5 GHz channel as a WirelessNetwork.Channel in text format; "
              "empty: no fixed channel");
DEFINE_string(wan_dns_type, "", "One of 'auto', 'custom', 'dhcp' or 'https'");
DEFINE_string(wan_name_servers, "",
              "Comma separated list of custom name servers");
DEFINE_string(wan_connection_type, "",
              "One of 'dhcp', 'static', 'pppoe' or 'bridged'");
DEFINE_string(wan_static_ip_address, "", "Sets the static IP address");
DEFINE_string(wan_static_netmask, "", "Sets the static IP netmask");
DEFINE_string(wan_static_gateway, "", "Sets the static IP default gateway");
DEFINE_string(pppoe_username, "", "Sets the PPPoE username");
DEFINE_string(pppoe_password, "", "Sets the PPPoE password");
DEFINE_int32(upnp, -1, "Enable (1) or disable (0) UPnP support.");
DEFINE_int32(anonymous_metrics_collection, -1,
             "Enable (1) or disable (0) anonymous metrics collection.");
DEFINE_int32(background_data_collection, -1,
             "Enable (1) or disable (0) background data collection.");
DEFINE_int32(ap_scan_interval, -1,
             "Number of seconds between access point scans (0 to clear)");
DEFINE_string(prioritized_device, "",
              "Sets the prioritized device's MAC address");
DEFINE_int64(prioritized_device_expiration_time, -2,
             "The timestamp at which the device prioritization will expire.  "
             "The value -1 is interpreted as 'never'.");
DEFINE_int32(traffic_acceleration, -1,
             "Enable (1) or disable (0) traffic acceleration");
DEFINE_int32(fq_codel, -1, "Enable (1) or disable (0) fq_codel support.");
DEFINE_int32(device_configuration_version, -1,
             "Sets the device configuration version");
DEFINE_int32(light_intensity, -2,
             "Sets the brightness percentage in the range [0, 100], or -1 for "
             "automatic.");
DEFINE_int32(ipv6, -1, "Enable (1) or disable (0) IPv6.");
DEFINE_string(forward_ports, kDefaultString,
              "Adds or removes port forwarding rules.  The expected format is "
              "\"wan_start_port[-wan_end_port]:lan_ip_address:lan_start_port:"
              "[t][u],...\".  't' and 'u' indicate whether the mapping applies "
              "to tcp, udp, or both.  All existing rules are overwritten or "
              "removed.");
DEFINE_int32(band_steering, -1, "Enable (1) or disable (0) band steering.");
DEFINE_string(api_environment, "",
              "Set the current API Environment to one of 'production', "
              "'staging', 'testing', 'canary', or 'custom'. The default "
              "environment is 'production'.");
DEFINE_int32(guest_network, -1, "Enable (1) or disable (0) the guest network.");
DEFINE_string(guest_network_ssid, "", "Sets the guest network SSID.");
DEFINE_string(guest_network_psk, "", "Sets the guest network WPA2 PSK.");
DEFINE_string(guest_network_shared_stations, kDefaultString,
              "Replaces the stations that are shared with the guest "
              "network.  The expected format is a comma-separated list of mac "
              "addresses.  All existing shared stations are overwritten or "
              "removed.");
DEFINE_int32(welcome_mat, -1,
             "Enable (1) or disable (0) the guest network's welcome mat");
DEFINE_string(welcome_mat_title, "", "Sets the welcome mat title.");
DEFINE_string(welcome_mat_introduction_text, "",
              "Sets the welcome mat introduction text.");
DEFINE_string(welcome_mat_photo_url, "", "Sets the welcome mat photo url.");
DEFINE_int32(enable_mesh_network, -1,
             "Enable (1) or disable (0) mesh networking.");
DEFINE_int32(mesh_network_root_node, -1,
             "Configure the device as a root (1) or normal (0) node.");
DEFINE_string(mesh_network_ssid, "",
              "If set, sets the mesh network SSID to the provided value.");
DEFINE_string(mesh_network_psk, "",
              "If set, sets the mesh network PSK to the provided value.");
DEFINE_int32(gustmark_interval_seconds, -1,
             "Specifies the average time between gustmark tests in seconds (0 "
             "to disable).");
DEFINE_int32(mcs_metrics, -1,
             "Enable (1) or disable (0) uploading MCS metrics to tallyrum.");
DEFINE_int32(mesh_stats, -1,
             "Enable (1) or disable (0) uploading mesh stats to cloud.");
DEFINE_int32(experimental_dns, -1,
             "Enable (1) or disable (0) experimental DNS support.");
DEFINE_int32(experimental_dns_over_https, -1,
             "Enable (1) or disable (0) experimental DNS over HTTPS.");
DEFINE_int64(measured_wan_speed_upstream_bytes_per_second, -1,
             "Set the measured upstream WAN speed in bytes/second.");
DEFINE_int64(measured_wan_speed_downstream_bytes_per_second, -1,
             "Set the measured downstream WAN speed in bytes/second.");
DEFINE_string(blocked_stations, kDefaultString,
              "A comma-separated list of stations to block.  The expected "
              "format is mac_address:expiration_time where expiration_time is "
              "a timestamp in seconds since the Unix epoch.  A value of -1 "
              "means no expiration.");
DEFINE_int32(group_setup_expiration_time, -1,
             "The timestamp at which the group setup network will expire.");
DEFINE_string(group_setup_network_ssid, kDefaultString,
              "Sets the group setup network SSID.");
DEFINE_string(group_setup_network_psk, kDefaultString,
              "Sets the group setup network WPA2 PSK.");
DEFINE_string(group_id, kDefaultString, "Sets the unique group identifier.");
DEFINE_string(group_children, kDefaultString,
              "A comma-separated list of mac addresses representing children "
              "in the group.");
DEFINE_string(future_blocked_stations, kDefaultString,
              "A comma-separated list of stations to block.  The expected "
              "format is mac_address:start_time:expiration_time where "
              "start_time and expiration_time are timestamps in seconds since "
              "the Unix epoch. A value of -1 means no expiration.");
DEFINE_int32(setup_expiration_time, -1,
             "The timestamp at which setup will expire.");

namespace quorvane {
namespace ap {
namespace {

using google::protobuf::TextFormat;

// Stops the tool: one line on standard error and a non-zero status. Nothing
// has been sent to the controller when this runs.
[[noreturn]] void Fail(const std::string& message) { ToolRefuse(message); }

const ToolHelp kHelp = {
    "setwright",
    "shows and edits the access point's configuration, which the controller "
    "(org.salvetto.ap.Controller) keeps",
    "--display | --stdin | --factory_reset | [--use_defaults] [FLAG=VALUE...]",
    "Without --display, --stdin or --factory_reset the flags given change the\n"
    "current configuration (or the defaults, with --use_defaults), which is\n"
    "then handed back whole. A flag left at its default changes nothing; the\n"
    "0/1 flags take 0 (off) or 1 (on). wlan0 is the 2.4 GHz radio, wlan1 the\n"
    "5 GHz radio. Exit status: 0 done, 1 refused (the reason on standard\n"
    "error; nothing was changed), 2 usage error.",
    __FILE__,
};

// 1 sets the field, 0 clears it to false (and marks it present), -1 (the
// default) leaves it alone; CheckOnOffFlags has refused any other value.
template <typename Setter>
void ApplyBooleanFlag(int32_t value, Setter set) {
  if (value == 1) set(true);
  if (value == 0) set(false);
}

// The 0/1 flags: a value that is neither, nor the default, is a mistake that
// must not pass as "leave it".
void CheckOnOffFlags() {
  const struct {
    const char* name;
    int32_t value;
  } kFlags[] = {
      {"upnp", FLAGS_upnp},
      {"anonymous_metrics_collection", FLAGS_anonymous_metrics_collection},
      {"background_data_collection", FLAGS_background_data_collection},
      {"traffic_acceleration", FLAGS_traffic_acceleration},
      {"fq_codel", FLAGS_fq_codel},
      {"ipv6", FLAGS_ipv6},
      {"band_steering", FLAGS_band_steering},
      {"guest_network", FLAGS_guest_network},
      {"welcome_mat", FLAGS_welcome_mat},
      {"enable_mesh_network", FLAGS_enable_mesh_network},
      {"mesh_network_root_node", FLAGS_mesh_network_root_node},
      {"mcs_metrics", FLAGS_mcs_metrics},
      {"mesh_stats", FLAGS_mesh_stats},
      {"experimental_dns", FLAGS_experimental_dns},
      {"experimental_dns_over_https", FLAGS_experimental_dns_over_https},
  };
  for (const auto& flag : kFlags) {
    if (flag.value < -1 || flag.value > 1) {
      Fail(std::string("--") + flag.name + " takes 0 (off) or 1 (on), not " +
           std::to_string(flag.value));
    }
  }
}

// Items of a comma-separated list, trimmed, without empty ones.
std::vector<std::string> SplitList(const std::string& value) {
  return base::SplitString(value, ",", base::TRIM_WHITESPACE,
                           base::SPLIT_WANT_NONEMPTY);
}

std::string NormalizeMacAddress(const std::string& text) {
  MacAddress address;
  if (!MacAddress::ParseFromString(text, &address)) {
    Fail("Invalid MAC address: " + text);
  }
  return address.ToString();
}

// |value| for a 32-bit field, or the tool stops: a wider value must not be
// cut to some other number.
int32_t CheckedInt32(int64_t value, const std::string& what) {
  if (value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    Fail("Value out of range for " + what + ": " + std::to_string(value));
  }
  return static_cast<int32_t>(value);
}

// A speed flag's value, which is unsigned in the configuration: -1 (leave
// it) was handled by the caller, so any other negative value stops the tool.
uint64_t CheckedSpeed(int64_t value, const std::string& what) {
  if (value < 0) {
    Fail("Value out of range for " + what + ": " + std::to_string(value));
  }
  return static_cast<uint64_t>(value);
}

int32_t ParsePort(const std::string& text, const std::string& what,
                  const std::string& rule) {
  int port = 0;
  if (!base::StringToInt(text, &port)) {
    Fail("Invalid " + what + " \"" + text + "\" in rule: " + rule);
  }
  return port;
}

// A time of a blocked-station entry: a decimal integer other than 0 (-1
// means no expiration).
int64_t ParseStationTime(const std::string& text, const std::string& what,
                         const std::string& entry) {
  int64_t time = 0;
  if (!base::StringToInt64(text, &time)) {
    Fail("Invalid " + what + " \"" + text + "\" for blocked station: " + entry);
  }
  if (time == 0) {
    Fail("The " + what + " must not be 0 for blocked station: " + entry);
  }
  return time;
}

void ApplyPortForwarding(const std::string& value,
                         DeviceConfiguration* configuration) {
  configuration->clear_port_forwarding();
  for (const std::string& rule : SplitList(value)) {
    std::vector<std::string> parts = base::SplitString(
        rule, ":", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
    if (parts.size() != 4) Fail("Expected 4 parts in rule: " + rule);
    std::vector<std::string> wan_ports = base::SplitString(
        parts[0], "-", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
    int32_t wan_start_port = ParsePort(wan_ports[0], "WAN start port", rule);
    int32_t wan_end_port = wan_ports.size() == 2
                               ? ParsePort(wan_ports[1], "WAN end port", rule)
                               : wan_start_port;
    int32_t lan_start_port = ParsePort(parts[2], "LAN start port", rule);
    bool tcp = parts[3].find('t') != std::string::npos;
    bool udp = parts[3].find('u') != std::string::npos;
    if (!tcp && !udp) {
      Fail("At least one of [tu] must be specified in rule: " + rule);
    }
    DeviceConfiguration::PortForwarding* forwarding =
        configuration->add_port_forwarding();
    forwarding->set_wan_start_port(wan_start_port);
    forwarding->set_wan_end_port(wan_end_port);
    forwarding->set_forward_tcp(tcp);
    forwarding->set_forward_udp(udp);
    forwarding->set_lan_ip_address(parts[1]);
    forwarding->set_lan_start_port(lan_start_port);
  }
}

// Splits a blocked-station entry into its `count` parts. The MAC address is
// the first, so it is written with '-' or without separators.
std::vector<std::string> SplitStationEntry(const std::string& entry,
                                           size_t count) {
  std::vector<std::string> parts = base::SplitString(
      entry, ":", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
  if (parts.size() != count) {
    Fail("Expected " + std::to_string(count) +
         " parts for blocked station: " + entry);
  }
  return parts;
}

void ApplyBlockedStations(const std::string& value,
                          DeviceConfiguration* configuration) {
  configuration->clear_blocked_station();
  for (const std::string& entry : SplitList(value)) {
    std::vector<std::string> parts = SplitStationEntry(entry, 2);
    std::string mac_address = NormalizeMacAddress(parts[0]);
    int64_t expiration = ParseStationTime(parts[1], "expiration time", entry);
    DeviceConfiguration::BlockedStation* station =
        configuration->add_blocked_station();
    station->set_mac_address(mac_address);
    station->set_expiration_time(CheckedInt32(expiration, "expiration time"));
  }
}

void ApplyFutureBlockedStations(const std::string& value,
                                DeviceConfiguration* configuration) {
  configuration->clear_future_blocked_station();
  for (const std::string& entry : SplitList(value)) {
    std::vector<std::string> parts = SplitStationEntry(entry, 3);
    std::string mac_address = NormalizeMacAddress(parts[0]);
    int64_t start = ParseStationTime(parts[1], "start time", entry);
    int64_t expiration = ParseStationTime(parts[2], "expiration time", entry);
    DeviceConfiguration::FutureBlockedStation* station =
        configuration->add_future_blocked_station();
    station->set_mac_address(mac_address);
    station->set_start_time(CheckedInt32(start, "start time"));
    station->set_expiration_time(CheckedInt32(expiration, "expiration time"));
  }
}

// Replaces `channels` with the one channel of `value`, given in text format;
// an empty value leaves the list empty.
void ApplyChannelText(
    const std::string& flag, const std::string& value,
    google::protobuf::RepeatedPtrField<WirelessNetwork::Channel>* channels) {
  channels->Clear();
  if (value.empty()) return;
  if (!TextFormat::ParseFromString(value, channels->Add())) {
    Fail("Unable to parse " + flag + " as a channel: " + value);
  }
}

void ApplyEditingFlags(DeviceConfiguration* configuration) {
  // Sections the controller always finds in what this tool sends.
  configuration->mutable_dhcp();
  configuration->mutable_local_network();
  configuration->mutable_wireless_network();
  configuration->mutable_wan();
  configuration->mutable_guest_network()->mutable_welcome_mat();
  configuration->mutable_mesh_network();
  configuration->mutable_measured_wan_speed();
  configuration->mutable_group_setup_network();

  Dhcp* dhcp = configuration->mutable_dhcp();
  if (FLAGS_dhcp_begin > 0) dhcp->set_pool_begin(FLAGS_dhcp_begin);
  if (FLAGS_dhcp_end > 0) dhcp->set_pool_end(FLAGS_dhcp_end);
  if (!FLAGS_lan_address.empty()) {
    configuration->mutable_local_network()->set_ip_address(FLAGS_lan_address);
  }

  WirelessNetwork* wireless = configuration->mutable_wireless_network();
  if (!FLAGS_ssid.empty()) wireless->set_ssid(FLAGS_ssid);
  if (!FLAGS_wpa2_psk.empty()) {
    // Checked whenever it is given: the controller checks it only once the
    // network has its SSID, and would then refuse a later change that does
    // not name it.
    if (!IsValidPassphrase(FLAGS_wpa2_psk)) {
      Fail(WithRefusalRule("Security passphrase is invalid"));
    }
    wireless->set_primary_psk(FLAGS_wpa2_psk);
  }
  if (!FLAGS_ssid_5000mhz.empty()) {
    wireless->set_ssid_5000mhz(FLAGS_ssid_5000mhz);
  }
  if (FLAGS_wlan0_channel >= 0) {
    wireless->clear_channel_2400mhz();
    if (FLAGS_wlan0_channel > 0) {
      WirelessNetwork::Channel* channel = wireless->add_channel_2400mhz();
      channel->set_number(FLAGS_wlan0_channel);
      channel->set_ht_capabilities(WirelessNetwork::Channel::HT_20);
    }
  }
  if (FLAGS_wlan1_channel >= 0) {
    wireless->clear_channel_5000mhz();
    if (FLAGS_wlan1_channel > 0) {
      Ieee80211::HtCapabilities ht;
      if (!Ieee80211::GetChannelAsHtCapability(FLAGS_wlan1_channel, &ht)) {
        Fail("No HT capability for 5 GHz channel " +
             std::to_string(FLAGS_wlan1_channel));
      }
      int center = 0;
      if (!Ieee80211::GetChannelAs80mhzCenterFrequency(FLAGS_wlan1_channel,
                                                       &center)) {
        Fail("No 80 MHz center frequency for 5 GHz channel " +
             std::to_string(FLAGS_wlan1_channel));
      }
      WirelessNetwork::Channel* channel = wireless->add_channel_5000mhz();
      channel->set_number(FLAGS_wlan1_channel);
      channel->set_ht_capabilities(ht);
      channel->set_vht_width(WirelessNetwork::Channel::WIDTH_80_MHZ);
      channel->set_vht_center_frequency_0(center);
    }
  }
  if (FLAGS_wlan2400mhz_channel != kDefaultString) {
    ApplyChannelText("wlan2400mhz_channel", FLAGS_wlan2400mhz_channel,
                     wireless->mutable_channel_2400mhz());
  }
  if (FLAGS_wlan5000mhz_channel != kDefaultString) {
    ApplyChannelText("wlan5000mhz_channel", FLAGS_wlan5000mhz_channel,
                     wireless->mutable_channel_5000mhz());
  }

  Wan* wan = configuration->mutable_wan();
  if (!FLAGS_wan_dns_type.empty()) {
    if (FLAGS_wan_dns_type == "auto") {
      wan->set_dns_type(Wan::DNS_TYPE_AUTO);
    } else if (FLAGS_wan_dns_type == "custom") {
      wan->set_dns_type(Wan::DNS_TYPE_CUSTOM);
    } else if (FLAGS_wan_dns_type == "dhcp") {
      wan->set_dns_type(Wan::DNS_TYPE_DHCP);
    } else if (FLAGS_wan_dns_type == "https") {
      wan->set_dns_type(Wan::DNS_TYPE_HTTPS);
    } else {
      Fail("Invalid wan_dns_type: " + FLAGS_wan_dns_type);
    }
  }
  if (!FLAGS_wan_name_servers.empty()) {
    wan->clear_name_server();
    for (const std::string& server :
         base::SplitString(FLAGS_wan_name_servers, ",", base::TRIM_WHITESPACE,
                           base::SPLIT_WANT_ALL)) {
      wan->add_name_server(server);
    }
  }
  if (!FLAGS_wan_connection_type.empty()) {
    if (FLAGS_wan_connection_type == "bridged") {
      // A bridge has no WAN of its own: whatever was set for it goes.
      configuration->set_enable_bridge_mode(true);
      wan->Clear();
    } else {
      Wan::ConnectionType type;
      if (FLAGS_wan_connection_type == "dhcp") {
        type = Wan::CONNECTION_TYPE_DHCP;
      } else if (FLAGS_wan_connection_type == "static") {
        type = Wan::CONNECTION_TYPE_STATIC;
      } else if (FLAGS_wan_connection_type == "pppoe") {
        type = Wan::CONNECTION_TYPE_PPPOE;
      } else {
        Fail("Invalid wan_connection_type: " + FLAGS_wan_connection_type);
      }
      configuration->clear_enable_bridge_mode();
      wan->set_connection_type(type);
    }
  }
  if (!FLAGS_wan_static_ip_address.empty()) {
    wan->mutable_static_configuration()->set_ip_address(
        FLAGS_wan_static_ip_address);
  }
  if (!FLAGS_wan_static_netmask.empty()) {
    wan->mutable_static_configuration()->set_netmask(FLAGS_wan_static_netmask);
  }
  if (!FLAGS_wan_static_gateway.empty()) {
    wan->mutable_static_configuration()->set_gateway(FLAGS_wan_static_gateway);
  }
  const Wan::StaticConfiguration& static_configuration =
      wan->static_configuration();
  if (static_configuration.ip_address().empty() &&
      static_configuration.netmask().empty() &&
      static_configuration.gateway().empty()) {
    wan->clear_static_configuration();
  }
  if (!FLAGS_pppoe_username.empty()) {
    wan->mutable_pppoe_configuration()->set_username(FLAGS_pppoe_username);
  }
  if (!FLAGS_pppoe_password.empty()) {
    wan->mutable_pppoe_configuration()->set_password(FLAGS_pppoe_password);
  }
  if (wan->pppoe_configuration().username().empty() &&
      wan->pppoe_configuration().password().empty()) {
    wan->clear_pppoe_configuration();
  }

  ApplyBooleanFlag(FLAGS_upnp,
                   [&](bool on) { configuration->set_enable_upnp(on); });
  ApplyBooleanFlag(FLAGS_anonymous_metrics_collection, [&](bool on) {
    configuration->set_enable_anonymous_metrics_collection(on);
  });
  ApplyBooleanFlag(FLAGS_background_data_collection, [&](bool on) {
    configuration->set_enable_background_data_collection(on);
  });
  if (FLAGS_ap_scan_interval > 0) {
    configuration->set_access_point_scan_interval_seconds(
        FLAGS_ap_scan_interval);
  } else if (FLAGS_ap_scan_interval == 0) {
    configuration->clear_access_point_scan_interval_seconds();
  }
  if (!FLAGS_prioritized_device.empty()) {
    configuration->mutable_prioritized_device()->set_mac_address(
        FLAGS_prioritized_device);
  }
  if (FLAGS_prioritized_device_expiration_time >= -1) {
    configuration->mutable_prioritized_device()->set_expiration_time(
        CheckedInt32(FLAGS_prioritized_device_expiration_time,
                     "prioritized_device_expiration_time"));
  }
  ApplyBooleanFlag(FLAGS_traffic_acceleration, [&](bool on) {
    configuration->set_enable_traffic_acceleration(on);
  });
  ApplyBooleanFlag(FLAGS_fq_codel,
                   [&](bool on) { configuration->set_enable_fq_codel(on); });
  if (FLAGS_device_configuration_version != -1) {
    configuration->set_version(FLAGS_device_configuration_version);
  }
  if (FLAGS_light_intensity == -1) {
    configuration->set_enable_automatic_intensity(true);
  } else if (FLAGS_light_intensity != -2) {
    // Percent of full brightness.
    if (FLAGS_light_intensity < 0 || FLAGS_light_intensity > 100) {
      Fail("Value out of range for light_intensity: " +
           std::to_string(FLAGS_light_intensity) + " (0 to 100)");
    }
    configuration->set_light_intensity(FLAGS_light_intensity);
    configuration->set_enable_automatic_intensity(false);
  }
  ApplyBooleanFlag(FLAGS_ipv6,
                   [&](bool on) { configuration->set_enable_ipv6(on); });
  if (FLAGS_forward_ports != kDefaultString) {
    ApplyPortForwarding(FLAGS_forward_ports, configuration);
  }
  ApplyBooleanFlag(FLAGS_band_steering,
                   [&](bool on) { wireless->set_enable_band_steering(on); });
  if (!FLAGS_api_environment.empty()) {
    auto it =
        api_environment::kStringApiEnvironment.find(FLAGS_api_environment);
    if (it == api_environment::kStringApiEnvironment.end()) {
      Fail("Invalid API Environment name: " + FLAGS_api_environment);
    }
    configuration->set_api_environment(it->second);
  }

  GuestNetwork* guest = configuration->mutable_guest_network();
  ApplyBooleanFlag(FLAGS_guest_network,
                   [&](bool on) { guest->set_enabled(on); });
  if (!FLAGS_guest_network_ssid.empty()) {
    guest->set_ssid(FLAGS_guest_network_ssid);
  }
  // Checked when it is given, and when the guest network is turned on
  // without one, as the primary passphrase is: the controller checks it
  // only once the network has its SSID, and would then refuse a later
  // change that does not name the guest network.
  if (!FLAGS_guest_network_psk.empty()) {
    if (!IsValidPassphrase(FLAGS_guest_network_psk)) {
      Fail(WithRefusalRule("Guest network PSK is invalid"));
    }
    guest->set_psk(FLAGS_guest_network_psk);
  }
  if (FLAGS_guest_network == 1 &&
      (!guest->has_psk() || !IsValidPassphrase(guest->psk()))) {
    Fail(WithRefusalRule("Guest network PSK is invalid"));
  }
  if (FLAGS_guest_network_shared_stations != kDefaultString) {
    guest->clear_shared_station();
    for (const std::string& item :
         SplitList(FLAGS_guest_network_shared_stations)) {
      guest->add_shared_station()->set_mac_address(NormalizeMacAddress(item));
    }
  }
  GuestNetwork::WelcomeMat* welcome_mat = guest->mutable_welcome_mat();
  if (FLAGS_welcome_mat == 1) {
    welcome_mat->set_enabled(true);
  } else if (FLAGS_guest_network == 0) {
    // No welcome mat without a guest network.
    welcome_mat->set_enabled(false);
  }
  if (!FLAGS_welcome_mat_title.empty()) {
    welcome_mat->set_title(FLAGS_welcome_mat_title);
  }
  if (!FLAGS_welcome_mat_introduction_text.empty()) {
    welcome_mat->set_introduction_text(FLAGS_welcome_mat_introduction_text);
  }
  if (!FLAGS_welcome_mat_photo_url.empty()) {
    welcome_mat->set_photo_url(FLAGS_welcome_mat_photo_url);
  }

  MeshNetwork* mesh = configuration->mutable_mesh_network();
  ApplyBooleanFlag(FLAGS_enable_mesh_network,
                   [&](bool on) { mesh->set_enabled(on); });
  ApplyBooleanFlag(FLAGS_mesh_network_root_node,
                   [&](bool on) { mesh->set_root_node(on); });
  if (!FLAGS_mesh_network_ssid.empty()) mesh->set_ssid(FLAGS_mesh_network_ssid);
  if (!FLAGS_mesh_network_psk.empty()) mesh->set_psk(FLAGS_mesh_network_psk);
  if (FLAGS_gustmark_interval_seconds == 0) {
    configuration->mutable_gustmark()->set_enabled(false);
  } else if (FLAGS_gustmark_interval_seconds > 0) {
    configuration->mutable_gustmark()->set_enabled(true);
    configuration->mutable_gustmark()->set_interval_seconds(
        FLAGS_gustmark_interval_seconds);
  }
  ApplyBooleanFlag(FLAGS_mcs_metrics,
                   [&](bool on) { configuration->set_enable_mcs_metrics(on); });
  ApplyBooleanFlag(FLAGS_mesh_stats,
                   [&](bool on) { configuration->set_enable_mesh_stats(on); });
  ApplyBooleanFlag(FLAGS_experimental_dns, [&](bool on) {
    configuration->set_enable_experimental_dns(on);
  });
  if (FLAGS_experimental_dns_over_https == 1) {
    if (!configuration->enable_experimental_dns()) {
      Fail("Experimental DNS needs to be turned on before setting this flag");
    }
    wan->set_dns_type(Wan::DNS_TYPE_HTTPS);
  } else if (FLAGS_experimental_dns_over_https == 0) {
    wan->set_dns_type(Wan::DNS_TYPE_AUTO);
  }
  DeviceConfiguration::MeasuredSpeed* speed =
      configuration->mutable_measured_wan_speed();
  if (FLAGS_measured_wan_speed_upstream_bytes_per_second != -1) {
    speed->set_upstream_bytes_per_second(
        CheckedSpeed(FLAGS_measured_wan_speed_upstream_bytes_per_second,
                     "measured_wan_speed_upstream_bytes_per_second"));
  }
  if (FLAGS_measured_wan_speed_downstream_bytes_per_second != -1) {
    speed->set_downstream_bytes_per_second(
        CheckedSpeed(FLAGS_measured_wan_speed_downstream_bytes_per_second,
                     "measured_wan_speed_downstream_bytes_per_second"));
  }
  if (FLAGS_blocked_stations != kDefaultString) {
    ApplyBlockedStations(FLAGS_blocked_stations, configuration);
  }

  DeviceConfiguration::GroupSetupNetwork* group_setup =
      configuration->mutable_group_setup_network();
  if (FLAGS_group_setup_expiration_time != -1) {
    group_setup->set_expiration_time(FLAGS_group_setup_expiration_time);
  }
  if (FLAGS_group_setup_network_ssid != kDefaultString) {
    group_setup->set_ssid(FLAGS_group_setup_network_ssid);
  }
  if (FLAGS_group_setup_network_psk != kDefaultString) {
    group_setup->set_psk(FLAGS_group_setup_network_psk);
  }
  if (FLAGS_group_id != kDefaultString) {
    configuration->mutable_group()->set_id(FLAGS_group_id);
  }
  if (FLAGS_group_children != kDefaultString) {
    DeviceConfiguration::Group* group = configuration->mutable_group();
    group->clear_child();
    for (const std::string& item : SplitList(FLAGS_group_children)) {
      group->add_child()->set_mac_address(NormalizeMacAddress(item));
    }
  }
  if (FLAGS_future_blocked_stations != kDefaultString) {
    ApplyFutureBlockedStations(FLAGS_future_blocked_stations, configuration);
  }
  // setup_expiration_time is accepted for older callers and changes nothing.
}

constexpr char kController[] = "org.salvetto.ap.Controller";

// Stops the tool when the configuration cannot be had.
void GetDeviceConfiguration(dbus::Bus* bus,
                            DeviceConfiguration* configuration) {
  const std::string failed = "Failed to retrieve device configuration";
  if (!bus->IsConnected()) Fail(failed + ": no system bus");
  org::salvetto::ap::Controller::ConfigurationProxy proxy(bus);
  std::vector<uint8_t> serialized;
  stavro::ErrorPtr error;
  if (!proxy.Get(&serialized, &error)) {
    Fail(failed + ": " + DescribeCallFailure(kController, "Get", error.get()));
  }
  if (!configuration->ParseFromArray(serialized.data(),
                                     static_cast<int>(serialized.size()))) {
    Fail(failed + ": the reply does not parse");
  }
}

void SendConfiguration(dbus::Bus* bus,
                       const DeviceConfiguration& configuration) {
  stavro::ErrorPtr error;
  if (!bus->IsConnected() ||
      !SetDeviceConfiguration(bus, configuration, &error)) {
    // One line with why the configuration was refused; the whole chain
    // (the controller's error and what lies beneath it) goes to the log.
    const std::string failed = "Failed to set device configuration";
    if (!error) Fail(failed);
    const std::string described =
        DescribeCallFailure(kController, "Set", error.get());
    if (described != error->ToString()) Fail(failed + ": " + described);
    ToolRefuse(failed + ": " + RefusalReason(error.get()), described);
  }
}

void Display(dbus::Bus* bus) {
  DeviceConfiguration configuration;
  GetDeviceConfiguration(bus, &configuration);
  std::string text;
  TextFormat::PrintToString(configuration, &text);
  std::cout << text << std::endl;
}

void ReadFromStandardInput(dbus::Bus* bus) {
  std::string text{std::istreambuf_iterator<char>(std::cin),
                   std::istreambuf_iterator<char>()};
  DeviceConfiguration configuration;
  if (!TextFormat::ParseFromString(text, &configuration)) {
    Fail("Failed to parse configuration");
  }
  SendConfiguration(bus, configuration);
}

void Edit(dbus::Bus* bus) {
  DeviceConfiguration configuration;
  if (FLAGS_use_defaults) {
    Configuration defaults;
    defaults.LoadDefaults();
    configuration.CopyFrom(defaults.device_configuration());
  } else {
    GetDeviceConfiguration(bus, &configuration);
  }
  ApplyEditingFlags(&configuration);
  SendConfiguration(bus, configuration);
}

// Deletes |path| and all it holds, except the regular file |kept| in it,
// which stays as it is. A link in the place of |path| is removed itself,
// never followed. True when nothing else is left (or |path| is missing).
bool DeleteAllBut(const base::FilePath& path, const std::string& kept) {
  base::ScopedFD directory(HANDLE_EINTR(
      open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!directory.is_valid()) {
    if (errno == ENOENT) return true;
    return base::DeletePathRecursively(path);
  }
  // The listing owns a descriptor of its own, which closedir closes.
  const int listed = dup(directory.get());
  DIR* listing = listed < 0 ? nullptr : fdopendir(listed);
  if (!listing) {
    if (listed >= 0) close(listed);
    return false;
  }
  std::vector<std::string> names;
  bool keeps = false;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (name == kept &&
        fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      keeps = true;
      continue;
    }
    names.push_back(name);
  }
  closedir(listing);
  bool ok = true;
  for (const std::string& name : names) {
    if (!base::DeletePathRecursivelyAt(directory.get(), name)) ok = false;
  }
  if (!keeps) return base::DeletePathRecursively(path) && ok;
  return ok;
}

// False when a step failed; each failed step is named on standard error.
bool FactoryReset() {
  const std::vector<std::string> environment = {"FACTORY_RESET=true"};
  bool succeeded = true;
  auto check = [&succeeded](bool step_succeeded, const std::string& step) {
    if (!step_succeeded) {
      LOG(ERROR) << "Factory reset: failed to " << step;
      succeeded = false;
    }
    return step_succeeded;
  };
  UpstartClient upstart;
  // The services keep running on their state until they are stopped:
  // deleting it under them would leave them on a half-removed state, and
  // with no init system to ask, no state here belongs to a running device.
  if (!check(upstart.EmitEvent("stop-ap-services", environment, true),
             "stop the access-point services (event stop-ap-services); "
             "nothing was deleted")) {
    return false;
  }
  check(upstart.StopJob("tessaly", true), "stop the job tessaly");
  // Written without a trailing slash: a symbolic link in one of these
  // places is removed itself, never followed.
  // The set-up network's file is the platform's, per device, and not a
  // setting: the daemons started below cannot run without it, so it stays
  // in place, whole, while the rest of its directory goes.
  // Under /tmp anyone may have made /tmp/ap first and filled it: it is
  // moved out of the way and removed as far as the daemons remove such a
  // tree, never walked whole.
  const base::FilePath setup_network = base::RootedPath(kSetupNetworkPath);
  const base::FilePath shared = base::RootedPath("/tmp/ap");
  for (const char* path : {"/tmp/ap", "/var/cache/ap", "/var/lib/ap",
                           "/var/run/ap", "/var/lib/tessaly/device_reg_info"}) {
    const base::FilePath rooted = base::RootedPath(path);
    check(rooted == setup_network.parent_path()
              ? DeleteAllBut(rooted, setup_network.filename().string())
          : rooted == shared ? RemoveFromSharedDirectory(rooted)
                             : base::DeletePathRecursively(rooted),
          "delete " + rooted.string());
  }
  const std::string job = CloudRegistrationJob();
  check(upstart.StartJob(job, true), "start the job " + job);
  check(upstart.EmitEvent("start-ap-services", environment, true),
        "start the access-point services (event start-ap-services)");
  return succeeded;
}

int Main(int argc, char** argv) {
  VerifyProtobufRuntime();
  ParseToolFlags(argc, argv, kHelp);
  if (!FLAGS_factory_reset && !FLAGS_display && !FLAGS_stdin) {
    CheckOnOffFlags();
  }

  // The D-Bus binding runs on a message loop; this tool never runs it, every
  // call blocks.
  base::MessageLoop loop;
  auto bus = std::make_shared<dbus::Bus>();
  bus->Connect();

  int status = EXIT_SUCCESS;
  if (FLAGS_factory_reset) {
    if (!FactoryReset()) status = EXIT_FAILURE;
  } else if (FLAGS_display) {
    Display(bus.get());
  } else if (FLAGS_stdin) {
    ReadFromStandardInput(bus.get());
  } else {
    Edit(bus.get());
  }
  bus->ShutdownAndBlock();
  return status;
}

}  // namespace
}  // namespace ap
}  // namespace quorvane

int main(int argc, char** argv) { return quorvane::ap::Main(argc, argv); }
