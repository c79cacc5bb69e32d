// The keys the controller publishes as the device's cloud state: the mirror
// of the configuration the owner's phone application reads (trait
// _apConfiguration) and a few facts of the node (trait _apState). Secrets
// (the PPPoE password, the guest and mesh passphrases) are never published.

#ifndef AP_DAEMONS_CONTROLLER_CONTROLLER_CLOUD_STATE_H_
#define AP_DAEMONS_CONTROLLER_CONTROLLER_CLOUD_STATE_H_

#include <string>
#include <vector>

#include "ap-daemons/controller/settings_converter.h"
#include "ap/common/cloud_state.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace ap {

class MacAddress;
class StationMap;

extern const char kBlockedStationsStateKey[];
extern const char kDnsStateKey[];

// What the full push reads besides the configuration.
struct ControllerStateSources {
  // Turns addresses into station identifiers; may be null (no
  // identifiers).
  StationMap* station_map = nullptr;
  const SettingsConverter::InterfaceAddressMap* interface_addresses = nullptr;
  std::string setup_network_digest;
  // The name servers last published as _apState._dns.
  std::vector<std::string> published_name_servers;
  // The node is a mesh child that lost its root.
  bool lost = false;
  // The regulatory domain; empty until the kernel has told it.
  std::string regulatory_country;
  std::string dfs_region;
  std::vector<stavro::VariantDictionary> band_permissions;
};

// Station identifiers for one push. The salt is looked up once, so a node
// without one does not try the file again for every entry; without it every
// identifier is the empty text.
class StationIds {
 public:
  explicit StationIds(StationMap* station_map);
  StationIds(const StationIds&) = delete;
  StationIds& operator=(const StationIds&) = delete;
  // Logs how many addresses did not parse.
  ~StationIds();

  std::string ForAddress(const MacAddress& address);
  // The empty text for an address that does not parse.
  std::string ForText(const std::string& text);
  // The identifier of |interface|'s own address; empty when unknown.
  std::string ForInterface(
      const SettingsConverter::InterfaceAddressMap* addresses,
      const std::string& interface);

 private:
  StationMap* station_map_ = nullptr;
  int unparsable_ = 0;
};

// Adds every key of the configuration mirror and the node's facts, in their
// fixed order; a key already in |state| takes the new value in its place.
void AddConfigurationState(const DeviceConfiguration& configuration,
                           const ControllerStateSources& sources,
                           CloudState* state);

// Adds _apState._blockedStations: the stations |runtime_state| blocks.
void AddBlockedStationsState(const RuntimeState& runtime_state,
                             StationMap* station_map, CloudState* state);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_CONTROLLER_CLOUD_STATE_H_
