#include "ap-daemons/monitor/plugins/wan_plugins.h"

#include <cstdint>

#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap/common/interface_names.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/process.h"
#include "platform/base/string_util.h"
#include "platform/metrics/metrics_library.h"

namespace quorvane {
namespace ap {

WanMonitorPlugin::WanMonitorPlugin() = default;
WanMonitorPlugin::~WanMonitorPlugin() = default;

void WanMonitorPlugin::Start() {
  monitor()->kestro_client()->RegisterWanIpConfigurationCallback(
      [weak = weak_factory_.GetWeakPtr()](
          const WanIpConfiguration& configuration) {
        if (weak) weak->OnWanIpConfigurationChanged(configuration);
      });
}

void WanMonitorPlugin::Stop() { weak_factory_.InvalidateWeakPtrs(); }

void WanMonitorPlugin::ReportDailyMetrics() {
  if (wan_ip_address_.empty()) return;
  monitor()->metrics_library()->SendBoolToVIX(
      "AccessPoint.PrivateWanIpAddress",
      IsPrivateIPv4Address(wan_ip_address_));
}

void WanMonitorPlugin::OnWanIpConfigurationChanged(
    const WanIpConfiguration& configuration) {
  wan_ip_address_ = configuration.address;
  wan_gateway_ = configuration.gateway;
  UpdateWanState();
}

void WanMonitorPlugin::UpdateWanState() {
  int speed = 0;
  std::string operstate;
  if (!base::ReadFileToString(
          InterfaceFilePath(interface_names::kWan0, "operstate"),
          &operstate)) {
    LOG(WARNING) << "Unable to read WAN operation state";
  } else if (base::TrimWhitespaceASCII(operstate) == "up") {
    std::string text;
    if (!base::ReadFileToString(
            InterfaceFilePath(interface_names::kWan0, "speed"), &text)) {
      LOG(WARNING) << "Unable to read WAN link speed";
    } else {
      const std::string trimmed = base::TrimWhitespace(text);
      int parsed = 0;
      if (base::StringToInt(trimmed, &parsed)) {
        speed = parsed;
      } else {
        LOG(WARNING) << "Unable to parse WAN link speed: " << trimmed;
      }
    }
  }
  stavro::VariantDictionary wan;
  wan["_ipAddress"] = wan_ip_address_;
  wan["_gatewayAddress"] = wan_gateway_;
  wan["_linkSpeedMbps"] = static_cast<int32_t>(speed);
  monitor()->UpdateZeqState({{kWanStateKey, wan}});
}

WanUsagePlugin::WanUsagePlugin()
    : PeriodicPlugin(kInterval), wan_metrics_(interface_names::kWan0) {}

WanUsagePlugin::~WanUsagePlugin() = default;

void WanUsagePlugin::Run() {
  uint64_t sent = 0, received = 0;
  if (!wan_metrics_.GetTxBytes(&sent) || !wan_metrics_.GetRxBytes(&received)) {
    LOG(WARNING) << "Failed to read interface metrics";
    return;
  }
  VLOG(1) << "WAN Usage (Sent/Received): " << sent << "/" << received;
  monitor()->RecordMetric("ap/network/wan_received_bytes_count", {},
                          received);
  monitor()->RecordMetric("ap/network/wan_sent_bytes_count", {}, sent);
}

TrafficControlMetricsPlugin::TrafficControlMetricsPlugin()
    : PeriodicPlugin(kInterval) {}

TrafficControlMetricsPlugin::~TrafficControlMetricsPlugin() = default;

void TrafficControlMetricsPlugin::Run() {
  std::string output;
  if (!base::GetAppOutput({"tc", "-s", "qdisc", "show", "dev",
                           interface_names::kWan0},
                          &output)) {
    VLOG(1) << "Failed to read output of tc";
    return;
  }
  VLOG(1) << base::JoinString(ParseTcOutput(output), " ");
}

std::vector<std::string> ParseTcOutput(const std::string& output) {
  std::vector<std::string> items;
  for (std::string_view line :
       base::SplitStringPiece(output, "\n", base::TRIM_WHITESPACE,
                              base::SPLIT_WANT_NONEMPTY)) {
    std::vector<std::string_view> pieces = base::SplitStringPiece(
        line, " ", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
    if (pieces.size() < 5) continue;
    if (pieces[0] == "qdisc") {
      items.push_back("Qdisc: " + std::string(pieces[1]));
    } else if (pieces[0] == "Sent") {
      items.push_back("(Bytes/Pkts): " + std::string(pieces[1]) + "/" +
                      std::string(pieces[3]));
    }
  }
  return items;
}

}  // namespace ap
}  // namespace quorvane
