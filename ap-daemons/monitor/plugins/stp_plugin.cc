#include "ap-daemons/monitor/plugins/stp_plugin.h"

#include <linux/if_link.h>
#include <linux/nl80211.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "ap-daemons/common/nl80211_manager.h"
#include "ap-daemons/common/nl80211_station.h"
#include "ap-daemons/monitor/metrics_provider.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/parsers/mesh_stats_parser.h"
#include "ap/common/interface_names.h"
#include "ap/common/network_interfaces.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/kestro/arp_client.h"
#include "platform/kestro/arp_packet.h"
#include "platform/kestro/ip_address.h"
#include "platform/kestro/nl80211_message.h"
#include "platform/kestro/rtnl_handler.h"
#include "platform/kestro/rtnl_listener.h"
#include "platform/kestro/rtnl_message.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kSysClassNet[] = "/sys/class/net";
constexpr char kZeroMacAddress[] = "00:00:00:00:00:00";
// The kernel's bridge port states that matter here.
constexpr int kPortDisabled = 0;
constexpr int kPortForwarding = 3;
// IFLA_PROTINFO as the netlink library keys it: the nested flag included.
constexpr uint16_t kProtinfoKey = NLA_F_NESTED | IFLA_PROTINFO;
constexpr size_t kAttributeHeaderLength = 4;

std::string NetPath(const std::string& relative) {
  return base::RootedPath(std::string(kSysClassNet) + "/" + relative).string();
}

// Like the kernel writes them: leading blanks, digits, a line end. Anything
// that does not start with a number counts as unreadable.
bool ReadDecimal(const std::string& path, int* value) {
  std::string contents;
  if (!base::ReadFileToString(base::FilePath(path), &contents)) return false;
  std::string_view text =
      base::TrimWhitespaceASCII(contents, base::TRIM_LEADING);
  size_t digits = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) digits = 1;
  while (digits < text.size() && base::IsAsciiDigit(text[digits])) ++digits;
  return base::StringToInt(text.substr(0, digits), value);
}

bool WriteWhole(const std::string& path, const std::string& text) {
  return base::WriteFile(base::FilePath(path), text);
}

}  // namespace

StpPlugin::StpPlugin(const std::string& bridge,
                     const std::vector<std::string>& mesh_interfaces,
                     const std::vector<std::string>& lan_ports, bool root)
    : StpPlugin(bridge, mesh_interfaces, lan_ports, root,
                std::make_shared<NetworkInterfaces>(),
                std::make_unique<Nl80211Manager>(), nullptr, [](int index) {
                  return std::make_unique<kestro::ArpClient>(index);
                }) {}

StpPlugin::StpPlugin(const std::string& bridge,
                     const std::vector<std::string>& mesh_interfaces,
                     const std::vector<std::string>& lan_ports, bool root,
                     std::shared_ptr<NetworkInterfaces> network_interfaces,
                     std::unique_ptr<Nl80211Manager> nl80211_manager,
                     kestro::RTNLHandler* rtnl_handler,
                     ArpClientFactory arp_client_factory)
    : bridge_(bridge),
      mesh_interfaces_(mesh_interfaces),
      lan_ports_(lan_ports),
      network_interfaces_(std::move(network_interfaces)),
      root_(root),
      nl80211_manager_(std::move(nl80211_manager)),
      rtnl_handler_(rtnl_handler),
      arp_client_factory_(std::move(arp_client_factory)),
      root_mac_(kZeroMacAddress) {
  CHECK(std::find(mesh_interfaces_.begin(), mesh_interfaces_.end(),
                  interface_names::kMesh2400Mhz) == mesh_interfaces_.end())
      << "The spanning tree is not run on " << interface_names::kMesh2400Mhz;
}

StpPlugin::~StpPlugin() { StopArp(); }

int StpPlugin::BridgePriority(size_t peers, bool root) {
  // 63 peers give 512 (256 on the root); more would reach 0 or below,
  // which is no valid priority to ask of the kernel.
  constexpr size_t kMaxCountedPeers =
      kDefaultPriority / kPriorityStepPerPeer - 1;
  const int counted = static_cast<int>(std::min(peers, kMaxCountedPeers));
  return kDefaultPriority - kPriorityStepPerPeer * counted -
         (root ? kRootPriorityStep : 0);
}

std::string StpPlugin::BridgeFile(const std::string& relative) const {
  return NetPath(bridge_ + "/" + relative);
}

std::string StpPlugin::PortNumberFile(const std::string& port) const {
  return NetPath(port + "/brport/port_no");
}

bool StpPlugin::IsWatchedPort(const std::string& name) const {
  return std::find(lan_ports_.begin(), lan_ports_.end(), name) !=
             lan_ports_.end() ||
         std::find(mesh_interfaces_.begin(), mesh_interfaces_.end(), name) !=
             mesh_interfaces_.end();
}

void StpPlugin::OnNl80211PluginStarted() {
  if (!ReadPortStates()) LOG(WARNING) << "Cannot read bridge port states";
  UpdateStpState();
  UpdateBackhaul();

  base::WeakPtr<StpPlugin> weak = weak_factory_.GetWeakPtr();
  link_listener_.reset();
  link_listener_ = std::make_unique<kestro::RTNLListener>(
      kestro::RTNLHandler::kRequestLink,
      [weak](const kestro::RTNLMessage& message) {
        if (weak && message.family() == AF_BRIDGE) {
          weak->OnBridgeLinkMessage(message);
        }
      },
      rtnl_handler_);

  for (const std::string& name : mesh_interfaces_) {
    if (!nl80211_manager_->GetStations(
            name, monitor()->netlink_manager(),
            [weak](const Nl80211Station& station) {
              if (weak) weak->OnMeshStation(station);
            },
            [weak](const Nl80211Error* error) {
              if (weak) weak->OnMeshStationsDone(error);
            })) {
      LOG(WARNING) << "Unable to get stations on interface: " << name;
    }
  }

  if (root_) return;

  StopArp();
  const int bridge_index = network_interfaces_->GetInterfaceIndex(bridge_);
  arp_client_ = arp_client_factory_(bridge_index);
  // Index 0 would listen on every interface; without the bridge the
  // requests fail anyway.
  if (bridge_index > 0) arp_client_->StartReplyListener();
  if (arp_client_->socket() >= 0) {
    arp_watch_ = base::MessageLoop::current()->WatchFileDescriptor(
        arp_client_->socket(), true, base::MessageLoop::kRead, [weak]() {
          if (weak) weak->OnArpSocketReadable();
        });
  }
  arp_timer_.Start(kArpInterval, [weak]() {
    if (weak) weak->SendArpToGateway();
  });
}

bool StpPlugin::ReadPortStates() {
  std::vector<std::string> ports = lan_ports_;
  ports.insert(ports.end(), mesh_interfaces_.begin(), mesh_interfaces_.end());
  for (const std::string& name : ports) {
    int state = 0;
    if (!ReadDecimal(BridgeFile("lower_" + name + "/brport/state"), &state)) {
      LOG(WARNING) << "Unable to read bridge port state for " << name;
      continue;
    }
    port_states_[name] = state;
  }
  int stp_state = 0;
  if (!ReadDecimal(BridgeFile("bridge/stp_state"), &stp_state)) {
    LOG(WARNING) << "Unable to read bridge stp state";
    return false;
  }
  stp_on_ = stp_state != 0;
  return true;
}

bool StpPlugin::IsAnyLanPortActive() {
  for (const std::string& name : lan_ports_) {
    if (port_states_[name] != kPortDisabled) return true;
  }
  return false;
}

void StpPlugin::UpdateStpState() {
  const bool wanted = IsAnyLanPortActive();
  if (stp_on_ != wanted) SetStpState(wanted);
}

void StpPlugin::SetStpState(bool on) {
  stp_on_ = on;
  const std::string text = on ? "1" : "0";
  LOG(INFO) << "STP new state: " << text;
  if (!WriteWhole(BridgeFile("bridge/stp_state"), text)) {
    LOG(WARNING) << "Unable to write '" << text << "'";
  }
}

void StpPlugin::SetBridgePriority() {
  const DeviceConfiguration* configuration = monitor()->configuration();
  const bool root = configuration && configuration->mesh_network().root_node();
  const std::string text =
      base::StringPrintf("%d", BridgePriority(mesh_peers_.size(), root));
  if (!WriteWhole(BridgeFile("bridge/priority"), text)) {
    LOG(WARNING) << "Unable to write '" << text << "' to bridge priority";
  }
  LOG(INFO) << "STP new bridge priority " << text;
}

void StpPlugin::OnMeshStation(const Nl80211Station& station) {
  mesh_peers_.insert(station.GetMacAddress());
}

void StpPlugin::OnMeshStationsDone(const Nl80211Error* error) {
  Nl80211Manager::LogError(error);
  SetBridgePriority();
}

void StpPlugin::OnBroadcastMessage(const kestro::Nl80211Message& message) {
  uint32_t index = 0;
  if (!GetInterfaceIndex(message, &index)) return;
  std::string name;
  if (!network_interfaces_->GetInterfaceName(static_cast<int>(index), &name) ||
      std::find(mesh_interfaces_.begin(), mesh_interfaces_.end(), name) ==
          mesh_interfaces_.end()) {
    return;
  }
  const uint8_t command = message.command();
  if (command != NL80211_CMD_NEW_STATION &&
      command != NL80211_CMD_DEL_STATION) {
    return;
  }
  kestro::ByteString mac;
  MacAddress peer;
  if (!message.const_attributes()->GetRawAttributeValue(NL80211_ATTR_MAC,
                                                        &mac) ||
      !MacAddress::ParseFromByteString(mac, &peer)) {
    return;
  }
  if (command == NL80211_CMD_NEW_STATION) {
    mesh_peers_.insert(peer);
  } else {
    mesh_peers_.erase(peer);
  }
  SetBridgePriority();
}

void StpPlugin::OnBridgeLinkMessage(const kestro::RTNLMessage& message) {
  if (message.mode() != kestro::RTNLMessage::kModeAdd) return;
  std::string name;
  if (!network_interfaces_->GetInterfaceName(message.interface_index(),
                                             &name) ||
      !IsWatchedPort(name)) {
    return;
  }
  const kestro::ByteString protinfo = message.GetAttribute(kProtinfoKey);
  const unsigned char* data = protinfo.GetConstData();
  size_t remaining = protinfo.GetLength();
  std::map<uint16_t, kestro::ByteString> attributes;
  bool overrun = false;
  while (remaining >= kAttributeHeaderLength) {
    uint16_t length = 0;
    uint16_t type = 0;
    memcpy(&length, data, sizeof(length));
    memcpy(&type, data + sizeof(length), sizeof(type));
    if (length < kAttributeHeaderLength || length > remaining) break;
    attributes[type] = kestro::ByteString(data + kAttributeHeaderLength,
                                          length - kAttributeHeaderLength);
    const size_t aligned = (length + 3u) & ~size_t{3};
    if (aligned > remaining) {
      overrun = true;
      break;
    }
    data += aligned;
    remaining -= aligned;
  }
  if (overrun || remaining != 0) {
    LOG_LIMITED(WARNING) << "attr_length is not zero after decode";
  }
  auto state = attributes.find(IFLA_BRPORT_STATE);
  if (state == attributes.end() || state->second.GetLength() < 1) return;
  port_states_[name] = state->second.GetConstData()[0];
  UpdateStpState();
  UpdateBackhaul();
}

void StpPlugin::UpdateBackhaul() {
  if (root_) return;
  int forwarding = 0;
  std::string last;
  std::vector<std::string> ports = lan_ports_;
  ports.insert(ports.end(), mesh_interfaces_.begin(), mesh_interfaces_.end());
  for (const std::string& name : ports) {
    if (port_states_[name] != kPortForwarding) continue;
    ++forwarding;
    last = name;
  }
  std::string backhaul;
  if (forwarding == 1) {
    backhaul = last;
  } else if (forwarding > 1) {
    backhaul = ParseBackhaulInterface();
  }
  if (!backhaul.empty())
    monitor()->metrics_provider()->SetBackhaulState(backhaul);
}

std::string StpPlugin::ParseBackhaulInterface() {
  if (root_mac_ == MacAddress(kZeroMacAddress)) return "";
  const std::string table_path = BridgeFile("brforward");
  std::vector<BridgeForwardingEntry> entries;
  if (!ParseBridgeForwardingTable(table_path, &entries)) {
    LOG(WARNING) << "Error in parsing bridge fdb in file: " << table_path;
    return "";
  }
  auto entry = std::find_if(entries.begin(), entries.end(),
                            [this](const BridgeForwardingEntry& e) {
                              return e.mac_address == root_mac_;
                            });
  if (entry == entries.end()) {
    base::WeakPtr<StpPlugin> weak = weak_factory_.GetWeakPtr();
    backhaul_retry_timer_.Start(kBackhaulRetryDelay, [weak]() {
      if (weak) weak->UpdateBackhaul();
    });
    LOG(INFO) << "Can't find root's MAC in bridge table";
    return "";
  }
  std::vector<std::string> ports = lan_ports_;
  ports.insert(ports.end(), mesh_interfaces_.begin(), mesh_interfaces_.end());
  for (const std::string& name : ports) {
    const std::string path = PortNumberFile(name);
    uint32_t number = 0;
    if (!ReadHexUintFromFile(path, &number)) {
      LOG(WARNING) << "Error in parsing bridge port id in file: " << path;
      return "";
    }
    if (number == entry->port_number) return name;
  }
  return "";
}

void StpPlugin::SendArpToGateway() {
  kestro::IPAddress gateway(kestro::IPAddress::kFamilyIPv4);
  const RuntimeState* runtime_state = monitor()->runtime_state();
  if (!runtime_state ||
      !gateway.SetAddressFromString(runtime_state->wan_ipv4_gateway())) {
    LOG(WARNING) << "Failed to get a valid gateway IP.";
    return;
  }
  if (!SendArpRequest(bridge_, arp_client_.get(), gateway,
                      MacAddress(kZeroMacAddress))) {
    LOG(WARNING) << "Failed to send ARP request.";
    return;
  }
  arp_pending_ = true;
}

void StpPlugin::OnArpSocketReadable() {
  kestro::ArpPacket packet;
  kestro::ByteString sender;
  if (!arp_client_->ReceivePacket(&packet, &sender)) {
    LOG_LIMITED(ERROR) << "Could not receive packet from ARP client.";
    return;
  }
  if (!arp_pending_) return;
  kestro::IPAddress gateway(kestro::IPAddress::kFamilyIPv4);
  const RuntimeState* runtime_state = monitor()->runtime_state();
  if (!runtime_state ||
      !gateway.SetAddressFromString(runtime_state->wan_ipv4_gateway()) ||
      !packet.sender_ip_address().HasSameAddressAs(gateway)) {
    return;
  }
  MacAddress root;
  if (!MacAddress::ParseFromByteString(packet.sender_mac_address(), &root)) {
    return;
  }
  arp_pending_ = false;
  root_mac_ = root;
  LOG(INFO) << "Found Root Bridge Mac " << root_mac_.ToString();
  StopArp();
  UpdateBackhaul();
}

void StpPlugin::StopArp() {
  arp_timer_.Stop();
  if (arp_watch_ != base::MessageLoop::kNullWatchId) {
    base::MessageLoop::current()->CancelWatch(arp_watch_);
    arp_watch_ = base::MessageLoop::kNullWatchId;
  }
  if (arp_client_) arp_client_->Stop();
}

}  // namespace ap
}  // namespace quorvane
