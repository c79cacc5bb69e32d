#include "ap-daemons/controller/controller_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap-daemons/common/vix_metrics.h"

namespace quorvane {
namespace ap {
namespace {

using metrics::MetricSample;
using Type = MetricSample::Type;

// Keeps every sample, in the order sent, as the event file would.
class RecordingMetricsLibrary : public metrics::MetricsLibraryInterface {
 public:
  void Init() override {}
  bool AreMetricsEnabled() override { return true; }
  bool SendToVIX(const std::string& name, int sample, int min, int max,
                 int nbuckets) override {
    samples.push_back({Type::kHistogram, name, sample, min, max, nbuckets});
    return true;
  }
  bool SendEnumToVIX(const std::string& name, int sample, int max) override {
    samples.push_back({Type::kEnum, name, sample, 0, max, 0});
    return true;
  }
  bool SendSparseToVIX(const std::string& name, int sample) override {
    samples.push_back({Type::kSparse, name, sample, 0, 0, 0});
    return true;
  }
  bool SendBoolToVIX(const std::string& name, bool sample) override {
    samples.push_back({Type::kBoolean, name, sample ? 1 : 0, 0, 0, 0});
    return true;
  }

  // "name=sample" (enumerations "name=sample/max") in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const MetricSample& s : samples) {
      std::string line = s.name.substr(std::string("AccessPoint.").size()) +
                         "=" + std::to_string(s.sample);
      if (s.type == Type::kEnum) line += "/" + std::to_string(s.max);
      lines.push_back(line);
    }
    return lines;
  }

  std::vector<MetricSample> samples;
};

TEST(ControllerMetricsTest, EmptyConfigurationSendsDefaultsInOrder) {
  RecordingMetricsLibrary library;
  SendConfigurationMetrics(&library, DeviceConfiguration(), RuntimeState());
  EXPECT_EQ(std::vector<std::string>({
                "Configuration.WanConnectionType=0/2",
                "Configuration.WanDnsType=0/3",
                "Configuration.BridgeMode=0",
                "Configuration.Upnp=0",
                "Configuration.DhcpReservationCount=0",
                "Configuration.HasPrioritizedDevice=0",
                "Configuration.BackgroundDataCollection=0",
                "Configuration.PortForwardingCount=0",
                "Configuration.TrafficAcceleration=0",
                "Configuration.LightIntensity=30",
                "Configuration.AutomaticIntensity=0",
                "Configuration.FqCodel=0",
                "Configuration.Ipv6=0",
                "Configuration.MeshMode=0/3",
                "Configuration.GuestNetworkEnabled=0",
            }),
            library.Lines());
  EXPECT_EQ(Type::kBoolean, library.samples[2].type);
  EXPECT_EQ(Type::kSparse, library.samples[4].type);
}

TEST(ControllerMetricsTest, FullConfigurationSendsEveryValue) {
  DeviceConfiguration configuration;
  configuration.mutable_wan()->set_connection_type(Wan::CONNECTION_TYPE_PPPOE);
  configuration.mutable_wan()->set_dns_type(Wan::DNS_TYPE_HTTPS);
  configuration.set_enable_bridge_mode(true);
  configuration.set_enable_upnp(true);
  configuration.add_dhcp_reservation();
  configuration.add_dhcp_reservation();
  configuration.set_enable_background_data_collection(true);
  configuration.add_port_forwarding();
  configuration.set_enable_traffic_acceleration(true);
  configuration.set_light_intensity(75);
  configuration.set_enable_automatic_intensity(true);
  configuration.set_enable_fq_codel(true);
  configuration.set_enable_ipv6(true);
  configuration.mutable_mesh_network()->set_enabled(true);
  GuestNetwork* guest = configuration.mutable_guest_network();
  guest->set_enabled(true);
  guest->mutable_welcome_mat()->set_enabled(true);
  guest->add_shared_station();
  guest->add_shared_station();
  guest->add_shared_station();
  WirelessNetwork* wireless = configuration.mutable_wireless_network();
  for (int number : {149, 36, 44}) {
    wireless->add_channel_5000mhz()->set_number(number);
  }
  RuntimeState runtime_state;
  runtime_state.set_enable_prioritized_device(true);

  RecordingMetricsLibrary library;
  SendConfigurationMetrics(&library, configuration, runtime_state);
  EXPECT_EQ(std::vector<std::string>({
                "Configuration.WanConnectionType=2/2",
                "Configuration.WanDnsType=3/3",
                "Configuration.BridgeMode=1",
                "Configuration.Upnp=1",
                "Configuration.DhcpReservationCount=2",
                "Configuration.HasPrioritizedDevice=1",
                "Configuration.BackgroundDataCollection=1",
                "Configuration.PortForwardingCount=1",
                "Configuration.TrafficAcceleration=1",
                "Configuration.LightIntensity=75",
                "Configuration.AutomaticIntensity=1",
                "Configuration.FqCodel=1",
                "Configuration.Ipv6=1",
                "Configuration.MeshMode=2/3",
                "Configuration.GuestNetworkEnabled=1",
                "Configuration.WelcomeMatEnabled=1",
                "Configuration.SharedStationCount=3",
                "Configuration.Channel.5000MHz=149",
                "Configuration.Channel.5000MHz=36",
                "Configuration.Channel.5000MHz=44",
                "Configuration.Channel.5000MHz.Priority0=149",
            }),
            library.Lines());
}

TEST(ControllerMetricsTest, MeshModeAndChannelsPerBand) {
  struct Case {
    bool enabled, root;
    int expected;
  } cases[] = {{false, true, 0}, {true, true, 1}, {true, false, 2}};
  for (const Case& c : cases) {
    DeviceConfiguration configuration;
    configuration.mutable_mesh_network()->set_enabled(c.enabled);
    configuration.mutable_mesh_network()->set_root_node(c.root);
    configuration.mutable_wireless_network()->add_channel_2400mhz()->set_number(
        6);
    RecordingMetricsLibrary library;
    SendConfigurationMetrics(&library, configuration, RuntimeState());
    std::vector<std::string> lines = library.Lines();
    EXPECT_EQ("Configuration.MeshMode=" + std::to_string(c.expected) + "/3",
              lines[13]);
    ASSERT_EQ(17u, lines.size());
    EXPECT_EQ("Configuration.Channel.2400MHz=6", lines[15]);
    EXPECT_EQ("Configuration.Channel.2400MHz.Priority0=6", lines[16]);
  }
}

TEST(ControllerMetricsTest, EventsCarryTheirMaxima) {
  RecordingMetricsLibrary library;
  SendControllerEvent(&library, kControllerEventStarted);
  SendControllerEvent(&library, kControllerEventRestartFailed);
  SendPrioritizeEvent(&library, kPrioritizeEventGestureFailed);
  EXPECT_EQ(std::vector<std::string>({"Controller.ControllerEvent=0/4",
                                      "Controller.ControllerEvent=3/4",
                                      "PrioritizeEvent=2/3"}),
            library.Lines());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
