#ifndef TESTING_FAKE_NL80211_TEST_H_
#define TESTING_FAKE_NL80211_TEST_H_

#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdint>

#include "platform/base/test_message_loop.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/nl80211_message.h"

namespace aptest {

// Fixture: a NetlinkManager whose nl80211 family is served by the fake
// kernel, on a virtual-time loop. Wireless requests name the interface "lo"
// (interface_index_), which every machine has.
class FakeNl80211Test : public ::testing::Test {
 protected:
  static constexpr char kInterface[] = "lo";

  void SetUp() override {
    interface_index_ = if_nametoindex(kInterface);
    ASSERT_NE(0u, interface_index_);
    ASSERT_TRUE(netlink_manager_.Init(kernel_.CreateSocket()));
    netlink_manager_.Start();
    uint16_t family = netlink_manager_.GetFamily(
        kestro::Nl80211Message::kMessageTypeString,
        &kestro::Nl80211Message::CreateMessage);
    ASSERT_EQ(kestro::FakeNetlinkKernel::kNl80211FamilyId, family);
    kestro::Nl80211Message::SetMessageType(family);
  }
  // The message type is process-wide: leave it unset for the next test.
  void TearDown() override {
    kestro::Nl80211Message::SetMessageType(
        kestro::NetlinkMessage::kIllegalMessageType);
  }

  base::TestMessageLoop loop_;
  kestro::FakeNetlinkKernel kernel_;
  kestro::NetlinkManager netlink_manager_;
  uint32_t interface_index_ = 0;
};

}  // namespace aptest

#endif  // TESTING_FAKE_NL80211_TEST_H_
