#include "ap-daemons/controller/regulatory_domain.h"

#include <cstdint>

#include "ap-daemons/common/nl80211_reg_rules.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

// The centre of 5 GHz channel 149.
constexpr uint32_t kChannel149Mhz = 5745;

}  // namespace

const char* DfsRegionName(int dfs_region) {
  switch (dfs_region) {
    case Nl80211RegRules::kDfsUnspecified:
      return "dfs_region_unspecified";
    case Nl80211RegRules::kDfsEtsi:
      return "dfs_etsi";
    case Nl80211RegRules::kDfsFcc:
      return "dfs_fcc";
    case Nl80211RegRules::kDfsJp:
      return "dfs_jp";
  }
  return "unknown";
}

const char* RuleFlagName(int rule_flag) {
  static const char* const kNames[] = {
      "unspecified", "no_ofdm",   "no_cck", "no_indoor", "no_outdoor", "dfs",
      "ptp_only",    "ptmp_only", "no_ir",  "no_ht40",   "auto_bw"};
  if (rule_flag < 0 ||
      rule_flag >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
    return "unknown";
  }
  return kNames[rule_flag];
}

void ReadRegulatoryDomain(const Nl80211RegRules& reg_rules,
                          RegulatoryDomain* domain) {
  domain->country = reg_rules.GetCountryCode();
  domain->dfs_region = DfsRegionName(reg_rules.GetDfsRegion());
  LOG(INFO) << "Regulatory Country code: " << domain->country;
  LOG(INFO) << "DFS Region: " << domain->dfs_region;

  kestro::AttributeListConstRefPtr rules;
  reg_rules.GetRules(&rules);
  for (kestro::AttributeIdIterator iter(*rules); !iter.AtEnd();
       iter.Advance()) {
    kestro::AttributeListConstRefPtr rule;
    // The adapter accepts only replies whose every rule is a nested list.
    CHECK(rules->ConstGetNestedAttributeList(iter.GetId(), &rule))
        << "reg_rules->ConstGetNestedAttributeList(iter.GetId(), &reg_rule)";
    const uint32_t lower_mhz = Nl80211RegRules::GetStartFrequency(*rule) / 1000;
    const uint32_t upper_mhz = Nl80211RegRules::GetEndFrequency(*rule) / 1000;
    const uint32_t bandwidth_mhz =
        Nl80211RegRules::GetMaxBandwidth(*rule) / 1000;
    const uint32_t max_eirp_mbm = Nl80211RegRules::GetMaxEirp(*rule);
    std::vector<std::string> flags;
    for (Nl80211RegRules::RuleFlag flag : Nl80211RegRules::GetFlags(*rule)) {
      flags.push_back(RuleFlagName(flag));
    }

    LOG(INFO) << "Reg rule " << iter.GetId();
    LOG(INFO) << "Lower frequency (MHz): " << lower_mhz;
    LOG(INFO) << "Upper frequency (MHz): " << upper_mhz;
    LOG(INFO) << "Max Allowed BW (MHz): " << bandwidth_mhz;
    LOG(INFO) << "Max EIRP (mBm): " << max_eirp_mbm;
    for (const std::string& flag : flags) {
      LOG(INFO) << "Flag associated with reg rule: " << flag;
    }

    domain->band_permissions.push_back(stavro::VariantDictionary{
        {"_lowerFreqMhz", static_cast<int32_t>(lower_mhz)},
        {"_upperFreqMhz", static_cast<int32_t>(upper_mhz)},
        {"_bandwidthMhz", static_cast<int32_t>(bandwidth_mhz)},
        {"_maxEirpMbm", static_cast<int32_t>(max_eirp_mbm)},
        {"_regRuleFlags", flags}});
    domain->ranges_mhz.emplace_back(lower_mhz, upper_mhz);
    if (lower_mhz <= kChannel149Mhz && upper_mhz >= kChannel149Mhz) {
      domain->channel_149_allowed = true;
    }
  }
}

}  // namespace ap
}  // namespace quorvane
