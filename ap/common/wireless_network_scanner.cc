#include "ap/common/wireless_network_scanner.h"

#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include "platform/base/callback.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

using kestro::NetlinkManager;
using kestro::Nl80211Message;

// Information element 114 (Mesh ID) of length 0: any mesh may answer.
constexpr unsigned char kWildcardMeshId[] = {114, 0};

}  // namespace

WirelessNetworkScanner::WirelessNetworkScanner(
    const std::string& interface_name, uint32_t scan_frequency_mhz,
    bool add_mesh_id, const ResultsCallback& results_callback,
    const DoneCallback& done_callback, kestro::NetlinkManager* netlink_manager)
    : interface_name_(interface_name),
      scan_frequency_mhz_(scan_frequency_mhz),
      add_mesh_id_(add_mesh_id),
      results_callback_(results_callback),
      done_callback_(done_callback),
      netlink_manager_(netlink_manager) {
  netlink_manager_->SubscribeToEvents(Nl80211Message::kMessageTypeString,
                                      NetlinkManager::kEventTypeScan);
  broadcast_handler_ = kestro::NetlinkMessageHandler(base::BindWeak(
      weak_factory_.GetWeakPtr(), &WirelessNetworkScanner::OnBroadcast));
  netlink_manager_->AddBroadcastHandler(broadcast_handler_);
}

WirelessNetworkScanner::~WirelessNetworkScanner() {
  // The group stays joined: other users of the manager may listen to it.
  netlink_manager_->RemoveBroadcastHandler(broadcast_handler_);
}

void WirelessNetworkScanner::Scan() {
  uint32_t interface = if_nametoindex(interface_name_.c_str());
  if (interface == 0) {
    LOG(WARNING) << "Unable to resolve interface name: " << interface_name_;
    return;
  }
  Nl80211Message trigger(NL80211_CMD_TRIGGER_SCAN);
  kestro::AttributeListRefPtr attributes = trigger.attributes();
  CHECK(attributes->SetU32AttributeValue(NL80211_ATTR_IFINDEX, interface))
      << "Unable to set TriggerScanMessage interface index";

  if (scan_frequency_mhz_ != 0) {
    CHECK(
        attributes->CreateNestedAttribute(NL80211_ATTR_SCAN_FREQUENCIES,
                                          "NL80211_ATTR_SCAN_FREQUENCIES") &&
        attributes->SetNestedAttributeHasAValue(NL80211_ATTR_SCAN_FREQUENCIES))
        << "Unable to enable TriggerScanMessage scan frequencies attribute.";
    kestro::AttributeListRefPtr frequencies;
    if (!attributes->GetNestedAttributeList(NL80211_ATTR_SCAN_FREQUENCIES,
                                            &frequencies)) {
      LOG(WARNING) << "Couldn't get NL80211_ATTR_SCAN_FREQUENCIES.";
      return;
    }
    CHECK(frequencies->CreateU32Attribute(0, "NL80211_ATTR_SCAN_FREQUENCIES-0"))
        << "Unable to create TriggerScanMessage frequency attribute.";
    CHECK(frequencies->SetU32AttributeValue(0, scan_frequency_mhz_))
        << "Unable to set TriggerScanMessage frequency.";
  }

  // One empty SSID: a wildcard probe that every network answers.
  CHECK(attributes->CreateNestedAttribute(NL80211_ATTR_SCAN_SSIDS,
                                          "NL80211_ATTR_SCAN_SSIDS") &&
        attributes->SetNestedAttributeHasAValue(NL80211_ATTR_SCAN_SSIDS))
      << "Couldn't enable TriggerScanMessage SCAN_SSIDS";
  kestro::AttributeListRefPtr ssids;
  if (!attributes->GetNestedAttributeList(NL80211_ATTR_SCAN_SSIDS, &ssids)) {
    LOG(WARNING) << "No SCAN_SSIDS attribute on trigger scan message.";
    return;
  }
  CHECK(ssids->CreateRawAttribute(0, "NL80211_ATTR_SCAN_SSIDS_0"))
      << "Couldn't create TriggerScanMessage SCAN_SSIDS attribute";
  CHECK(ssids->SetRawAttributeValue(0, kestro::ByteString()))
      << "Couldn't set TriggerScanMessage SCAN_SSIDS attribute";

  // Our interfaces are access points; the kernel refuses to scan on them
  // unless asked to allow it.
  CHECK(attributes->SetU32AttributeValue(NL80211_ATTR_SCAN_FLAGS,
                                         NL80211_SCAN_FLAG_AP));

  if (add_mesh_id_) {
    CHECK(attributes->CreateRawAttribute(NL80211_ATTR_IE, "test"))
        << "Couldn't create IE attribute";
    CHECK(attributes->SetRawAttributeValue(
        NL80211_ATTR_IE,
        kestro::ByteString(kWildcardMeshId, sizeof(kWildcardMeshId))))
        << "Couldn't set IE attribute value";
  }

  netlink_manager_->SendNl80211Message(
      &trigger, [](const Nl80211Message&) {}, &NetlinkManager::OnAckDoNothing,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &WirelessNetworkScanner::OnTriggerError));
}

void WirelessNetworkScanner::OnTriggerError(
    NetlinkManager::AuxiliaryMessageType type,
    const kestro::NetlinkMessage* raw_message) {
  if (type != NetlinkManager::kErrorFromKernel || !raw_message) return;
  LOG(WARNING) << "Netlink error on " << interface_name_ << ": "
               << raw_message->ToString();
}

void WirelessNetworkScanner::OnBroadcast(
    const kestro::NetlinkMessage& message) {
  if (message.message_type() != Nl80211Message::GetMessageType()) return;
  const auto* nl80211 = dynamic_cast<const Nl80211Message*>(&message);
  if (!nl80211 || nl80211->command() != NL80211_CMD_NEW_SCAN_RESULTS) return;

  uint32_t interface = if_nametoindex(interface_name_.c_str());
  if (interface == 0) {
    LOG(WARNING) << "Unable to resolve interface name: " << interface_name_;
    return;
  }
  uint32_t message_interface = 0;
  if (!nl80211->const_attributes()->GetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                         &message_interface) ||
      message_interface != interface) {
    return;
  }

  Nl80211Message get_scan(NL80211_CMD_GET_SCAN);
  get_scan.AddFlag(NLM_F_DUMP);
  CHECK(get_scan.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                    interface))
      << "Failed to set GetScanMessage interface index.";
  netlink_manager_->SendNl80211Message(
      &get_scan,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &WirelessNetworkScanner::OnScanResult),
      &NetlinkManager::OnAckDoNothing,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &WirelessNetworkScanner::OnGetScanError));
}

void WirelessNetworkScanner::OnScanResult(const Nl80211Message& message) {
  if (results_callback_) results_callback_(message);
}

void WirelessNetworkScanner::OnGetScanError(
    NetlinkManager::AuxiliaryMessageType type,
    const kestro::NetlinkMessage* raw_message) {
  switch (type) {
    case NetlinkManager::kDone:
      if (done_callback_) done_callback_(type, raw_message);
      break;
    case NetlinkManager::kErrorFromKernel:
      LOG(WARNING) << "Netlink error on " << interface_name_ << ": "
                   << (raw_message ? raw_message->ToString() : "");
      break;
    case NetlinkManager::kTimeoutWaitingForResponse:
      LOG(ERROR) << "Timeout waiting for netlink response";
      break;
    case NetlinkManager::kUnexpectedResponseType:
      LOG(ERROR) << "Unexpected response type";
      break;
  }
}

// static
double WirelessNetworkScanner::GetSignalStrength(
    const kestro::AttributeList& bss) {
  uint32_t signal_mbm = 0;
  if (!bss.GetU32AttributeValue(NL80211_BSS_SIGNAL_MBM, &signal_mbm)) {
    return 0.0;
  }
  return static_cast<int32_t>(signal_mbm) / 100.0;
}

}  // namespace ap
}  // namespace quorvane
