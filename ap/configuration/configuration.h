// The controller's device configuration and runtime state for the threaded
// daemons, as one value delivered again whenever either changes.
//
//   auto [updates, err] = configuration::Watch();
//   if (err) SLOG_FATAL() << "Failed to watch configuration: " << err;
//   while (std::optional<configuration::Data> data = updates.Receive()) ...

#ifndef AP_CONFIGURATION_CONFIGURATION_H_
#define AP_CONFIGURATION_CONFIGURATION_H_

#include <memory>
#include <utility>

#include "ap/dbus/value.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "ap/vix/error.h"
#include "ap/vix/queue.h"

namespace quorvane {
namespace ap {
namespace bus {
class Connection;
}
namespace configuration {

constexpr char kControllerService[] = "org.salvetto.ap.Controller";
constexpr char kControllerPath[] = "/org/salvetto/ap/Controller/Configuration";
constexpr char kConfigurationProperty[] =
    "org.salvetto.ap.Controller.Configuration.DeviceConfiguration";
constexpr char kRuntimeStateProperty[] =
    "org.salvetto.ap.Controller.Configuration.RuntimeState";

// The device configuration and the runtime state, read as one: each field
// getter of either message is a getter of Data (schema defaults when unset).
// The blocked-station lists exist in both; ask the message itself.
class Data {
 public:
  DeviceConfiguration configuration;
  RuntimeState runtime_state;

#define AP_CONFIGURATION_FIELD(message, field) \
  decltype(auto) field() const { return message.field(); }
#define AP_C(field) AP_CONFIGURATION_FIELD(configuration, field)
#define AP_R(field) AP_CONFIGURATION_FIELD(runtime_state, field)
  AP_C(access_point_scan_interval_seconds)
  AP_C(api_environment)
  AP_C(default_prioritized_device)
  AP_C(dhcp)
  AP_C(dhcp_reservation)
  AP_C(enable_anonymous_metrics_collection)
  AP_C(enable_automatic_intensity)
  AP_C(enable_background_data_collection)
  AP_C(enable_bridge_mode)
  AP_C(enable_experimental_dns)
  AP_C(enable_fq_codel)
  AP_C(enable_group_guest)
  AP_C(enable_ipv6)
  AP_C(enable_mcs_metrics)
  AP_C(enable_mesh_stats)
  AP_C(enable_station_mode_recovery)
  AP_C(enable_traffic_acceleration)
  AP_C(enable_upnp)
  AP_C(future_blocked_station)
  AP_C(group)
  AP_C(group_setup_network)
  AP_C(guest_network)
  AP_C(light_intensity)
  AP_C(local_network)
  AP_C(measured_wan_speed)
  AP_C(mesh_network)
  AP_C(port_forwarding)
  AP_C(prioritized_device)
  AP_C(version)
  AP_C(wan)
  AP_C(gustmark)
  AP_C(wireless_network)
  AP_R(dhcp_lease)
  AP_R(disable_lan)
  AP_R(disable_wireless_lan)
  AP_R(enable_group_setup_network)
  AP_R(enable_prioritized_device)
  AP_R(enable_station_mode)
  AP_R(hostapd_force_restart)
  AP_R(is_channel_149_allowed)
  AP_R(override_auto)
  AP_R(upstream_name_server)
  AP_R(wan_interface)
  AP_R(wan_ipv4_address)
  AP_R(wan_ipv4_gateway)
#undef AP_R
#undef AP_C
#undef AP_CONFIGURATION_FIELD
};

// Follows the controller's two properties on the shared system bus. The
// queue has no buffer: each delivery waits for the receiver. Nothing comes
// before both properties were decoded once; after that every decoded change
// of either gives one delivery with the latest of both.
std::pair<vix::Queue<Data>, vix::Error> Watch();
std::pair<vix::Queue<Data>, vix::Error> Watch(
    const std::shared_ptr<bus::Connection>& connection);

// Decodes a property value (a byte array) into |message|, replacing its
// content: "invalid data type %T" for any other type.
vix::Error Unmarshal(const bus::Value& value,
                     google::protobuf::MessageLite* message);

// The task behind Watch: turns the two property queues into deliveries on
// |out|. Undecodable values are logged and skipped. Ends (closing |out|)
// when both property queues have ended or the receiver closed |out|.
void SendUpdates(vix::Queue<bus::Value> configurations,
                 vix::Queue<bus::Value> states, vix::Queue<Data> out);

}  // namespace configuration
}  // namespace ap
}  // namespace quorvane

#endif  // AP_CONFIGURATION_CONFIGURATION_H_
