#ifndef AP_DAEMONS_COMMON_NL80211_REG_RULES_H_
#define AP_DAEMONS_COMMON_NL80211_REG_RULES_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/kestro/netlink_attribute.h"
#include "platform/kestro/nl80211_message.h"

namespace quorvane {
namespace ap {

// Read-only view of the kernel's answer to NL80211_CMD_GET_REG: the
// regulatory country, its DFS region and one nested list per rule.
class Nl80211RegRules {
 public:
  // Our own numbering of the DFS regions (not nl80211's).
  enum DfsRegion {
    kDfsUnspecified = 0,
    kDfsEtsi = 1,
    kDfsFcc = 2,
    kDfsJp = 3,
  };
  // Values of a rule's flags, in the order GetFlags produces them.
  enum RuleFlag {
    kRuleFlagUnspecified = 0,
    kRuleFlagNoOfdm = 1,
    kRuleFlagNoCck = 2,
    kRuleFlagNoIndoor = 3,
    kRuleFlagNoOutdoor = 4,
    kRuleFlagDfs = 5,
    kRuleFlagPtpOnly = 6,
    kRuleFlagPtmpOnly = 7,
    kRuleFlagNoIr = 8,
    kRuleFlagNoHt40 = 9,  // never produced
    kRuleFlagAutoBw = 10,
  };

  // Keeps its own reference to |message|, which must satisfy IsUsable.
  explicit Nl80211RegRules(const kestro::Nl80211Message& message);

  // Whether |message| holds the country code and a rule list whose every
  // entry is a nested list; |missing| (optional) names what is not.
  static bool IsUsable(const kestro::Nl80211Message& message,
                       std::string* missing);

  std::string GetCountryCode() const;
  DfsRegion GetDfsRegion() const;
  // The rule list: one nested attribute list per rule.
  void GetRules(kestro::AttributeListConstRefPtr* reg_rules) const;

  // Of one rule's nested list; 0 when absent. Frequencies and bandwidth
  // in kHz, EIRP in mBm.
  static uint32_t GetStartFrequency(const kestro::AttributeList& reg_rule);
  static uint32_t GetEndFrequency(const kestro::AttributeList& reg_rule);
  static uint32_t GetMaxBandwidth(const kestro::AttributeList& reg_rule);
  static uint32_t GetMaxEirp(const kestro::AttributeList& reg_rule);
  // Never empty: kRuleFlagUnspecified alone when no known bit is set.
  static std::vector<RuleFlag> GetFlags(const kestro::AttributeList& reg_rule);

 private:
  std::shared_ptr<const kestro::Nl80211Message> message_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_NL80211_REG_RULES_H_
