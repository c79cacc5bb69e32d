#ifndef AP_COMMON_WIRELESS_NETWORK_SCANNER_H_
#define AP_COMMON_WIRELESS_NETWORK_SCANNER_H_

#include <stdint.h>

#include <functional>
#include <string>

#include "platform/base/weak_ptr.h"
#include "platform/kestro/netlink_attribute.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/nl80211_message.h"

namespace quorvane {
namespace ap {

// Scans the radio neighbourhood from one of our own interfaces over nl80211
// and hands each result (one message per BSS) to its owner. Results are
// fetched whenever the kernel announces new scan results on the interface,
// whoever triggered the scan.
class WirelessNetworkScanner {
 public:
  using ResultsCallback = std::function<void(const kestro::Nl80211Message&)>;
  // The end of a result dump: the netlink library's reason (always done)
  // and its message.
  using DoneCallback =
      std::function<void(kestro::NetlinkManager::AuxiliaryMessageType,
                         const kestro::NetlinkMessage*)>;

  // |scan_frequency_mhz| 0 scans every channel the radio supports.
  // |add_mesh_id| adds a wildcard Mesh ID element to the probe requests.
  // |netlink_manager| must outlive the scanner and have nl80211 resolved.
  WirelessNetworkScanner(const std::string& interface_name,
                         uint32_t scan_frequency_mhz, bool add_mesh_id,
                         const ResultsCallback& results_callback,
                         const DoneCallback& done_callback,
                         kestro::NetlinkManager* netlink_manager);
  WirelessNetworkScanner(const WirelessNetworkScanner&) = delete;
  WirelessNetworkScanner& operator=(const WirelessNetworkScanner&) = delete;
  virtual ~WirelessNetworkScanner();

  // Asks the kernel to scan. A failed trigger is only logged.
  void Scan();

  // The signal of one BSS (the nested NL80211_ATTR_BSS list of a result) in
  // dBm; 0 when the kernel did not report it.
  static double GetSignalStrength(const kestro::AttributeList& bss);

 private:
  void OnBroadcast(const kestro::NetlinkMessage& message);
  void OnTriggerError(kestro::NetlinkManager::AuxiliaryMessageType type,
                      const kestro::NetlinkMessage* raw_message);
  void OnScanResult(const kestro::Nl80211Message& message);
  void OnGetScanError(kestro::NetlinkManager::AuxiliaryMessageType type,
                      const kestro::NetlinkMessage* raw_message);

  const std::string interface_name_;
  const uint32_t scan_frequency_mhz_;
  const bool add_mesh_id_;
  ResultsCallback results_callback_;
  DoneCallback done_callback_;
  kestro::NetlinkManager* netlink_manager_;
  kestro::NetlinkMessageHandler broadcast_handler_;

  base::WeakPtrFactory<WirelessNetworkScanner> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_WIRELESS_NETWORK_SCANNER_H_
