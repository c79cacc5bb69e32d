#include "ap-daemons/monitor/plugins/mesh_link_test_plugin.h"

#include <linux/nl80211.h>

#include <cstdlib>
#include <utility>

#include "ap-daemons/common/nl80211_manager.h"
#include "ap-daemons/common/nl80211_station.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/throughput_probe_client.h"
#include "ap/common/network_interfaces.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/kestro/nl80211_message.h"

namespace quorvane {
namespace ap {

MeshLinkTestPlugin::MeshLinkTestPlugin(const std::string& interface_name)
    : MeshLinkTestPlugin(interface_name,
                         std::make_unique<NetworkInterfaces>()) {}

MeshLinkTestPlugin::MeshLinkTestPlugin(
    const std::string& interface_name,
    std::unique_ptr<NetworkInterfaces> network_interfaces)
    : interface_name_(interface_name),
      nl80211_manager_(std::make_unique<Nl80211Manager>()),
      network_interfaces_(std::move(network_interfaces)) {}

MeshLinkTestPlugin::~MeshLinkTestPlugin() = default;

void MeshLinkTestPlugin::OnNl80211PluginStarted() {
  base::WeakPtr<MeshLinkTestPlugin> weak = weak_factory_.GetWeakPtr();
  timer_.Start(kCyclePeriod, [weak] {
    if (weak) weak->StartTest();
  });
}

void MeshLinkTestPlugin::StartTest() {
  base::WeakPtr<MeshLinkTestPlugin> weak = weak_factory_.GetWeakPtr();
  // Cycles repeat whatever the outcome of this one.
  timer_.Start(kCyclePeriod, [weak] {
    if (weak) weak->StartTest();
  });
  if (!nl80211_manager_->GetStations(
          interface_name_, monitor()->netlink_manager(),
          [weak](const Nl80211Station& station) {
            if (weak && station.IsAuthorized()) weak->CheckPeer(station);
          },
          [weak](const Nl80211Error* error) {
            if (weak) weak->OnDumpDone(error);
          })) {
    LOG(WARNING) << "Unable to get stations on interface: " << interface_name_;
  }
}

void MeshLinkTestPlugin::CheckPeer(const Nl80211Station& station) {
  const MacAddress mac = station.GetMacAddress();
  const uint8_t signal = station.GetSignalAverage();
  const base::Time now = base::MessageLoop::current()->clock()->Now();
  auto it = peers_.find(mac);
  if (it == peers_.end()) {
    peers_[mac] = {signal, now};
    test_queue_.push_back(mac);
    VLOG(1) << "New Mesh Station " << mac.ToString();
    return;
  }
  PeerRecord& record = it->second;
  const bool expired = now - record.queued > kRetestAge;
  const bool changed =
      std::abs(static_cast<int>(signal) -
               static_cast<int>(record.signal_average)) > kSignalChange;
  if (!expired && !changed) return;
  if (expired) {
    VLOG(1) << "Mesh Station" << mac.ToString()
            << " Test Interval timer expired";
  }
  if (changed) {
    LOG(INFO) << "Mesh Station signal strength changed old="
              << static_cast<unsigned>(record.signal_average)
              << " current=" << static_cast<unsigned>(signal);
  }
  test_queue_.push_back(mac);
  record = {signal, now};
}

void MeshLinkTestPlugin::OnDumpDone(const Nl80211Error* error) {
  Nl80211Manager::LogError(error);
  if (peers_.size() < kFewestPeers) {
    VLOG(1) << "One or no Stations, skip test";
  } else {
    for (const MacAddress& mac : test_queue_) TestPeer(mac);
  }
  test_queue_.clear();
}

void MeshLinkTestPlugin::TestPeer(const MacAddress& mac) {
  const std::string address = mac.ToString();
  LOG(INFO) << "Starting Mesh Link test to " << address;
  // The probe runs the tests one at a time; nothing here waits for them.
  throughput_probe::DirectSend(
      monitor()->bus().get(), interface_name_, address, kDurationMs,
      kPacketCount, kPacketSize,
      [address] { VLOG(1) << "Finished testing station " << address; },
      [] { VLOG(1) << "Gustmark Failed to run the test"; });
}

bool MeshLinkTestPlugin::IsMeshStationEvent(
    const kestro::Nl80211Message& message, MacAddress* mac) const {
  kestro::ByteString address;
  // An event without a usable address names no station to forget.
  if (!message.const_attributes()->GetRawAttributeValue(NL80211_ATTR_MAC,
                                                        &address) ||
      !MacAddress::ParseFromByteString(address, mac)) {
    LOG(WARNING) << "Message contains no mac address";
    return false;
  }
  uint32_t index = 0;
  if (!GetInterfaceIndex(message, &index)) return false;
  std::string name;
  return network_interfaces_->GetInterfaceName(static_cast<int>(index),
                                               &name) &&
         name == interface_name_;
}

void MeshLinkTestPlugin::OnBroadcastMessage(
    const kestro::Nl80211Message& message) {
  const uint8_t command = message.command();
  if (command != NL80211_CMD_NEW_STATION &&
      command != NL80211_CMD_DEL_STATION) {
    return;
  }
  MacAddress mac;
  if (!IsMeshStationEvent(message, &mac)) return;
  // Either way the peer counts as new when the next dump finds it.
  peers_.erase(mac);
  if (command == NL80211_CMD_DEL_STATION) return;
  base::WeakPtr<MeshLinkTestPlugin> weak = weak_factory_.GetWeakPtr();
  timer_.Start(kNewStationDelay, [weak] {
    if (weak) weak->StartTest();
  });
  VLOG(1) << "New Mesh Station " << mac.ToString();
}

}  // namespace ap
}  // namespace quorvane
