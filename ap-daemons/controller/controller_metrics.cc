#include "ap-daemons/controller/controller_metrics.h"

namespace quorvane {
namespace ap {

namespace {

// The maxima below are the ones the metrics were registered with; a PPPoE
// WAN (2) and DNS over HTTPS (3) land on or beyond them.
constexpr int kWanConnectionTypeMax = 2;
constexpr int kWanDnsTypeMax = 3;
constexpr int kMeshModeMax = 3;

enum MeshMode { kMeshOff = 0, kMeshRoot = 1, kMeshChild = 2 };

int GetMeshMode(const DeviceConfiguration& configuration) {
  const MeshNetwork& mesh = configuration.mesh_network();
  if (!mesh.enabled()) return kMeshOff;
  return mesh.root_node() ? kMeshRoot : kMeshChild;
}

template <typename Channels>
void SendChannels(metrics::MetricsLibraryInterface* library,
                  const std::string& name, const Channels& channels) {
  for (const auto& channel : channels) {
    library->SendSparseToVIX(name, channel.number());
  }
  if (!channels.empty()) {
    library->SendSparseToVIX(name + ".Priority0", channels.Get(0).number());
  }
}

}  // namespace

void SendConfigurationMetrics(metrics::MetricsLibraryInterface* library,
                              const DeviceConfiguration& configuration,
                              const RuntimeState& runtime_state) {
  library->SendEnumToVIX("AccessPoint.Configuration.WanConnectionType",
                         configuration.wan().connection_type(),
                         kWanConnectionTypeMax);
  library->SendEnumToVIX("AccessPoint.Configuration.WanDnsType",
                         configuration.wan().dns_type(), kWanDnsTypeMax);
  library->SendBoolToVIX("AccessPoint.Configuration.BridgeMode",
                         configuration.enable_bridge_mode());
  library->SendBoolToVIX("AccessPoint.Configuration.Upnp",
                         configuration.enable_upnp());
  library->SendSparseToVIX("AccessPoint.Configuration.DhcpReservationCount",
                           configuration.dhcp_reservation_size());
  library->SendBoolToVIX("AccessPoint.Configuration.HasPrioritizedDevice",
                         runtime_state.enable_prioritized_device());
  library->SendBoolToVIX("AccessPoint.Configuration.BackgroundDataCollection",
                         configuration.enable_background_data_collection());
  library->SendSparseToVIX("AccessPoint.Configuration.PortForwardingCount",
                           configuration.port_forwarding_size());
  library->SendBoolToVIX("AccessPoint.Configuration.TrafficAcceleration",
                         configuration.enable_traffic_acceleration());
  library->SendSparseToVIX("AccessPoint.Configuration.LightIntensity",
                           configuration.light_intensity());
  library->SendBoolToVIX("AccessPoint.Configuration.AutomaticIntensity",
                         configuration.enable_automatic_intensity());
  library->SendBoolToVIX("AccessPoint.Configuration.FqCodel",
                         configuration.enable_fq_codel());
  library->SendBoolToVIX("AccessPoint.Configuration.Ipv6",
                         configuration.enable_ipv6());
  library->SendEnumToVIX("AccessPoint.Configuration.MeshMode",
                         GetMeshMode(configuration), kMeshModeMax);

  const GuestNetwork& guest = configuration.guest_network();
  library->SendBoolToVIX("AccessPoint.Configuration.GuestNetworkEnabled",
                         guest.enabled());
  if (guest.enabled()) {
    library->SendBoolToVIX("AccessPoint.Configuration.WelcomeMatEnabled",
                           guest.welcome_mat().enabled());
    library->SendSparseToVIX("AccessPoint.Configuration.SharedStationCount",
                             guest.shared_station_size());
  }

  const WirelessNetwork& wireless = configuration.wireless_network();
  SendChannels(library, "AccessPoint.Configuration.Channel.2400MHz",
               wireless.channel_2400mhz());
  SendChannels(library, "AccessPoint.Configuration.Channel.5000MHz",
               wireless.channel_5000mhz());
}

void SendControllerEvent(metrics::MetricsLibraryInterface* library,
                         ControllerEvent event) {
  library->SendEnumToVIX(kControllerEventMetric, event, kControllerEventMax);
}

}  // namespace ap
}  // namespace quorvane
