// The regulatory domain as the controller keeps it: the country, the DFS
// region and one band permission per rule, as the cloud state publishes
// them, and whether 5 GHz channel 149 may be the default channel.

#ifndef AP_DAEMONS_CONTROLLER_REGULATORY_DOMAIN_H_
#define AP_DAEMONS_CONTROLLER_REGULATORY_DOMAIN_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace ap {

class Nl80211RegRules;

struct RegulatoryDomain {
  std::string country;
  std::string dfs_region;
  // _lowerFreqMhz, _upperFreqMhz, _bandwidthMhz, _maxEirpMbm,
  // _regRuleFlags.
  std::vector<stavro::VariantDictionary> band_permissions;
  // The lower and upper edge (MHz) of each rule, in the rules' order.
  std::vector<std::pair<uint32_t, uint32_t>> ranges_mhz;
  // A rule covers 5745 MHz, the centre of channel 149.
  bool channel_149_allowed = false;
};

// The controller's names of the adapter's DFS regions and rule flags
// (Nl80211RegRules::DfsRegion and RuleFlag); "unknown" for other values.
const char* DfsRegionName(int dfs_region);
const char* RuleFlagName(int rule_flag);

// Takes the country and DFS region of |reg_rules| and appends one band
// permission and one range per rule to |domain|, logging each; sets
// channel_149_allowed
// when a rule covers 5745 MHz and never clears it.
void ReadRegulatoryDomain(const Nl80211RegRules& reg_rules,
                          RegulatoryDomain* domain);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_REGULATORY_DOMAIN_H_
