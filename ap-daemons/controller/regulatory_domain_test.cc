#include "ap-daemons/controller/regulatory_domain.h"

#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <string>
#include <vector>

#include "ap-daemons/common/nl80211_reg_rules.h"
#include "platform/kestro/fake_netlink_kernel.h"

namespace quorvane {
namespace ap {
namespace {

using kestro::FakeNetlinkKernel;

// The reply as it comes off the socket.
kestro::Nl80211Message Reply(
    uint8_t dfs_region,
    const std::vector<FakeNetlinkKernel::RegulatoryRule>& rules) {
  kestro::Nl80211Message built =
      FakeNetlinkKernel::MakeRegulatory("US", dfs_region, rules);
  kestro::Nl80211Message reply;
  EXPECT_TRUE(reply.InitFromPacket(built.Encode(1)));
  return reply;
}

RegulatoryDomain Read(
    uint8_t dfs_region,
    const std::vector<FakeNetlinkKernel::RegulatoryRule>& rules) {
  kestro::Nl80211Message reply = Reply(dfs_region, rules);
  EXPECT_TRUE(Nl80211RegRules::IsUsable(reply, nullptr));
  RegulatoryDomain domain;
  ReadRegulatoryDomain(Nl80211RegRules(reply), &domain);
  return domain;
}

TEST(RegulatoryDomainTest, PublishesEachRuleInWholeMhz) {
  RegulatoryDomain domain =
      Read(NL80211_DFS_FCC, {{2402000, 2472000, 40000, 3000, 0},
                             {5735000, 5835000, 80000, 2300, 0x90}});
  EXPECT_EQ("US", domain.country);
  EXPECT_EQ("dfs_fcc", domain.dfs_region);
  ASSERT_EQ(2u, domain.band_permissions.size());
  EXPECT_EQ((stavro::VariantDictionary{
                {"_lowerFreqMhz", int32_t{5735}},
                {"_upperFreqMhz", int32_t{5835}},
                {"_bandwidthMhz", int32_t{80}},
                {"_maxEirpMbm", int32_t{2300}},
                {"_regRuleFlags", std::vector<std::string>{"dfs", "no_ir"}}}),
            domain.band_permissions[1]);
  EXPECT_EQ(std::vector<std::string>{"unspecified"},
            domain.band_permissions[0]["_regRuleFlags"]
                .TryGet<std::vector<std::string>>());
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{2402, 2472},
                                                        {5735, 5835}}),
            domain.ranges_mhz);
  EXPECT_TRUE(domain.channel_149_allowed);
}

TEST(RegulatoryDomainTest, Channel149NeedsARuleCovering5745Mhz) {
  struct Case {
    uint32_t start_khz;
    uint32_t end_khz;
    bool allowed;
  } cases[] = {
      {5735000, 5835000, true},  // 10 MHz below, 90 MHz above
      {5745000, 5850000, true},  // starts at 5745 MHz
      {5650000, 5745000, true},  // ends at 5745 MHz
      {5745999, 5850000, true},  // 5745 MHz in whole MHz
      {5746000, 5850000, false},
      {5490000, 5744999, false},  // 5744 MHz in whole MHz
      {5170000, 5330000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start_khz) + "-" + std::to_string(c.end_khz));
    EXPECT_EQ(c.allowed, Read(0, {{c.start_khz, c.end_khz, 80000, 2300, 0}})
                             .channel_149_allowed);
  }
}

TEST(RegulatoryDomainTest, NamesFlagsAndDfsRegions) {
  struct FlagCase {
    uint32_t flags;
    std::vector<std::string> names;
  } flag_cases[] = {
      {0x90, {"dfs", "no_ir"}},
      {0, {"unspecified"}},
      {0x801, {"no_ofdm", "auto_bw"}},
      {0x7f,
       {"no_ofdm", "no_cck", "no_indoor", "no_outdoor", "dfs", "ptp_only",
        "ptmp_only"}},
      {0x200, {"unspecified"}},  // only bits the controller does not name
  };
  for (const FlagCase& c : flag_cases) {
    SCOPED_TRACE(c.flags);
    RegulatoryDomain domain =
        Read(0, {{5170000, 5250000, 80000, 2300, c.flags}});
    ASSERT_EQ(1u, domain.band_permissions.size());
    EXPECT_EQ(c.names, domain.band_permissions[0]["_regRuleFlags"]
                           .TryGet<std::vector<std::string>>());
  }

  const std::pair<uint8_t, const char*> regions[] = {
      {NL80211_DFS_FCC, "dfs_fcc"},
      {NL80211_DFS_ETSI, "dfs_etsi"},
      {NL80211_DFS_JP, "dfs_jp"},
      {0, "dfs_region_unspecified"},
      {4, "dfs_region_unspecified"}};
  for (const auto& [region, name] : regions) {
    EXPECT_EQ(name,
              Read(region, {{5170000, 5250000, 80000, 2300, 0}}).dfs_region)
        << int{region};
  }
  EXPECT_STREQ("no_ht40", RuleFlagName(Nl80211RegRules::kRuleFlagNoHt40));
  EXPECT_STREQ("unknown", RuleFlagName(11));
  EXPECT_STREQ("unknown", DfsRegionName(4));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
