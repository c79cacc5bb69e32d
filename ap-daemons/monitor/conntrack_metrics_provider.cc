#include "ap-daemons/monitor/conntrack_metrics_provider.h"

#include <unordered_map>
#include <utility>

#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/common/network_interfaces.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/clock.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/metrics/metrics_library.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kMetricsFilePrefix[] = "conntrack_metrics";
constexpr char kBridgeNetfilterPath[] =
    "/proc/sys/net/bridge/bridge-nf-call-iptables";

struct Subnet {
  std::string interface_name;
  kestro::IPAddress address;  // with its prefix length
};

// The first subnet that holds |address|, or null.
const Subnet* FindSubnet(const std::vector<Subnet>& subnets,
                         const kestro::IPAddress& address) {
  for (const Subnet& subnet : subnets) {
    if (subnet.address.CanReachAddress(address)) return &subnet;
  }
  return nullptr;
}

}  // namespace

ConntrackMetricsProvider::ConntrackMetricsProvider(
    const std::vector<std::string>& interface_names, Monitor* monitor)
    : ConntrackMetricsProvider(base::RootedPath(kDirectory).string(),
                               std::make_unique<ConntrackParser>(),
                               std::make_shared<NetworkInterfaces>(),
                               interface_names, monitor) {}

ConntrackMetricsProvider::ConntrackMetricsProvider(
    const std::string& directory, std::unique_ptr<ConntrackParser> parser,
    std::shared_ptr<NetworkInterfaces> interfaces,
    const std::vector<std::string>& interface_names, Monitor* monitor,
    base::Clock* clock)
    : parser_(std::move(parser)),
      network_interfaces_(std::move(interfaces)),
      monitor_(monitor),
      clock_(clock ? clock : base::DefaultClock()),
      interface_names_(interface_names),
      sent_metrics_(directory + "/" + kMetricsFilePrefix + "-sent"),
      received_metrics_(directory + "/" + kMetricsFilePrefix + "-received") {}

ConntrackMetricsProvider::~ConntrackMetricsProvider() = default;

void ConntrackMetricsProvider::Start() {
  if (started_) return;
  sent_metrics_.Load();
  received_metrics_.Load();
  // What the flows of this moment carried before it is never counted.
  parser_->Parse(&flows_);
  ResetRefreshTimer();
  started_ = true;
  total_bytes_ = 0;
}

void ConntrackMetricsProvider::Stop() {
  if (!started_) return;
  sent_metrics_.metrics().clear();
  received_metrics_.metrics().clear();
  sent_metrics_.Save();
  received_metrics_.Save();
  refresh_timer_.Stop();
  flows_.clear();
  started_ = false;
  total_bytes_ = 0;
}

void ConntrackMetricsProvider::GetStationBytes(
    const StationBytesCallback& callback) {
  RefreshMetrics();
  StationBytesMap station_bytes;
  monitor_->station_map()->ForEachStation([&](const Station& station) {
    MacAddress mac_address;
    if (!MacAddress::ParseFromString(station.mac_address(), &mac_address)) {
      LOG_LIMITED(WARNING) << "Skipping station with invalid MAC address: "
                           << station.mac_address();
      return;
    }
    auto& bytes = station_bytes[mac_address];
    auto received = received_metrics_.metrics().find(mac_address);
    if (received != received_metrics_.metrics().end()) {
      bytes.first = received->second.second;
    }
    auto sent = sent_metrics_.metrics().find(mac_address);
    if (sent != sent_metrics_.metrics().end()) {
      bytes.second = sent->second.second;
    }
  });
  callback(station_bytes);
}

bool ConntrackMetricsProvider::IsSupported() {
  const DeviceConfiguration* configuration = monitor_->configuration();
  if (!configuration) return false;
  if (!configuration->enable_bridge_mode()) return true;
  // A bridge passes its traffic through netfilter only when asked to.
  return base::PathExists(base::RootedPath(kBridgeNetfilterPath));
}

bool ConntrackMetricsProvider::GetBackhaulState(std::string* state) {
  *state = backhaul_state_;
  return true;
}

bool ConntrackMetricsProvider::SetBackhaulState(const std::string& state) {
  if (state == backhaul_state_) return true;
  backhaul_state_ = state;
  ++backhaul_change_count_;
  return true;
}

void ConntrackMetricsProvider::ResetRefreshTimer() {
  refresh_timer_.Start(kRefreshInterval, [this]() { RefreshMetrics(); });
}

void ConntrackMetricsProvider::RefreshMetrics() {
  ResetRefreshTimer();

  std::vector<Subnet> subnets;
  for (const std::string& name : interface_names_) {
    kestro::IPAddress address(kestro::IPAddress::kFamilyIPv4);
    if (network_interfaces_->GetAddress(name, &address)) {
      subnets.push_back({name, address});
    }
  }

  const base::TimeTicks start = clock_->NowTicks();
  ConntrackFlowTable flows;
  parser_->Parse(&flows);
  const base::Time now = clock_->Now();
  if (last_report_time_.is_null() ||
      now - last_report_time_ >= kReportInterval) {
    last_report_time_ = now;
    metrics::MetricsLibraryInterface* library = monitor_->metrics_library();
    if (library) {
      library->SendSparseToVIX(
          "AccessPoint.ConntrackElapsedTimeMs",
          static_cast<int>((clock_->NowTicks() - start).InMilliseconds()));
      library->SendSparseToVIX("AccessPoint.ConntrackEntries",
                               static_cast<int>(flows.size()));
    }
  }

  std::unordered_map<const kestro::IPAddress*, std::pair<bool, MacAddress>>
      neighbors;
  for (const auto& [flow, bytes] : flows) {
    const Subnet* subnet = nullptr;
    const kestro::IPAddress* station = nullptr;
    bool outbound = false;
    if ((subnet = FindSubnet(subnets, *flow.original.source)) &&
        !FindSubnet(subnets, *flow.original.destination)) {
      station = flow.original.source.get();
      outbound = true;
    } else if ((subnet = FindSubnet(subnets, *flow.reply.source)) &&
               !FindSubnet(subnets, *flow.reply.destination)) {
      station = flow.reply.source.get();
    } else {
      // Between two local addresses, or the access point's own traffic.
      continue;
    }
    // One ARP lookup per station address and refresh, not per flow: the
    // parser hands every flow of one address the same address object.
    auto [neighbor, inserted] = neighbors.try_emplace(station);
    if (inserted) {
      neighbor->second.first = network_interfaces_->GetNeighborMacAddress(
          subnet->interface_name, *station, &neighbor->second.second);
    }
    if (!neighbor->second.first) continue;
    const MacAddress& mac_address = neighbor->second.second;

    uint64_t original_delta = bytes.original_bytes;
    uint64_t reply_delta = bytes.reply_bytes;
    auto previous = flows_.find(flow);
    if (previous != flows_.end() &&
        bytes.original_bytes >= previous->second.original_bytes &&
        bytes.reply_bytes >= previous->second.reply_bytes) {
      original_delta -= previous->second.original_bytes;
      reply_delta -= previous->second.reply_bytes;
    }
    if (outbound) {
      sent_metrics_.AddToTotal(mac_address, original_delta);
      received_metrics_.AddToTotal(mac_address, reply_delta);
    } else {
      sent_metrics_.AddToTotal(mac_address, reply_delta);
      received_metrics_.AddToTotal(mac_address, original_delta);
    }
    total_bytes_ += original_delta + reply_delta;
  }

  flows_ = std::move(flows);
  sent_metrics_.Save();
  received_metrics_.Save();
}

}  // namespace ap
}  // namespace quorvane
