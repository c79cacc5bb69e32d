#include "ap-daemons/common/nl80211_reg_rules.h"

#include <linux/nl80211.h>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

uint32_t GetRuleU32(const kestro::AttributeList& reg_rule, int id) {
  uint32_t value = 0;
  if (!reg_rule.GetU32AttributeValue(id, &value)) return 0;
  return value;
}

}  // namespace

Nl80211RegRules::Nl80211RegRules(const kestro::Nl80211Message& message)
    // A copy shares the received attributes, so this is a second handle on
    // the one reply rather than a deep copy.
    : message_(std::make_shared<const kestro::Nl80211Message>(message)) {}

// static
bool Nl80211RegRules::IsUsable(const kestro::Nl80211Message& message,
                               std::string* missing) {
  auto fail = [missing](const char* name) {
    if (missing) *missing = name;
    return false;
  };
  std::string country_code;
  if (!message.const_attributes()->GetStringAttributeValue(
          NL80211_ATTR_REG_ALPHA2, &country_code)) {
    return fail("NL80211_ATTR_REG_ALPHA2");
  }
  kestro::AttributeListConstRefPtr reg_rules;
  if (!message.const_attributes()->ConstGetNestedAttributeList(
          NL80211_ATTR_REG_RULES, &reg_rules)) {
    return fail("NL80211_ATTR_REG_RULES");
  }
  for (kestro::AttributeIdIterator iter(*reg_rules); !iter.AtEnd();
       iter.Advance()) {
    kestro::AttributeListConstRefPtr reg_rule;
    if (!reg_rules->ConstGetNestedAttributeList(iter.GetId(), &reg_rule)) {
      return fail("NL80211_ATTR_REG_RULES entry");
    }
  }
  return true;
}

std::string Nl80211RegRules::GetCountryCode() const {
  std::string country_code;
  CHECK(message_->const_attributes()->GetStringAttributeValue(
      NL80211_ATTR_REG_ALPHA2, &country_code));
  return country_code;
}

Nl80211RegRules::DfsRegion Nl80211RegRules::GetDfsRegion() const {
  uint8_t region = 0;
  if (!message_->const_attributes()->GetU8AttributeValue(
          NL80211_ATTR_DFS_REGION, &region)) {
    return kDfsUnspecified;
  }
  switch (region) {
    case NL80211_DFS_FCC:
      return kDfsFcc;
    case NL80211_DFS_ETSI:
      return kDfsEtsi;
    case NL80211_DFS_JP:
      return kDfsJp;
    default:
      return kDfsUnspecified;
  }
}

void Nl80211RegRules::GetRules(
    kestro::AttributeListConstRefPtr* reg_rules) const {
  CHECK(message_->const_attributes()->ConstGetNestedAttributeList(
      NL80211_ATTR_REG_RULES, reg_rules));
}

// static
uint32_t Nl80211RegRules::GetStartFrequency(
    const kestro::AttributeList& reg_rule) {
  return GetRuleU32(reg_rule, NL80211_ATTR_FREQ_RANGE_START);
}

// static
uint32_t Nl80211RegRules::GetEndFrequency(
    const kestro::AttributeList& reg_rule) {
  return GetRuleU32(reg_rule, NL80211_ATTR_FREQ_RANGE_END);
}

// static
uint32_t Nl80211RegRules::GetMaxBandwidth(
    const kestro::AttributeList& reg_rule) {
  return GetRuleU32(reg_rule, NL80211_ATTR_FREQ_RANGE_MAX_BW);
}

// static
uint32_t Nl80211RegRules::GetMaxEirp(const kestro::AttributeList& reg_rule) {
  return GetRuleU32(reg_rule, NL80211_ATTR_POWER_RULE_MAX_EIRP);
}

// static
std::vector<Nl80211RegRules::RuleFlag> Nl80211RegRules::GetFlags(
    const kestro::AttributeList& reg_rule) {
  static const struct {
    uint32_t bit;
    RuleFlag flag;
  } kFlags[] = {
      {NL80211_RRF_NO_OFDM, kRuleFlagNoOfdm},
      {NL80211_RRF_NO_CCK, kRuleFlagNoCck},
      {NL80211_RRF_NO_INDOOR, kRuleFlagNoIndoor},
      {NL80211_RRF_NO_OUTDOOR, kRuleFlagNoOutdoor},
      {NL80211_RRF_DFS, kRuleFlagDfs},
      {NL80211_RRF_PTP_ONLY, kRuleFlagPtpOnly},
      {NL80211_RRF_PTMP_ONLY, kRuleFlagPtmpOnly},
      {NL80211_RRF_NO_IR, kRuleFlagNoIr},
      {NL80211_RRF_AUTO_BW, kRuleFlagAutoBw},
  };
  uint32_t bits = GetRuleU32(reg_rule, NL80211_ATTR_REG_RULE_FLAGS);
  std::vector<RuleFlag> flags;
  for (const auto& entry : kFlags) {
    if (bits & entry.bit) flags.push_back(entry.flag);
  }
  if (flags.empty()) flags.push_back(kRuleFlagUnspecified);
  return flags;
}

}  // namespace ap
}  // namespace quorvane
