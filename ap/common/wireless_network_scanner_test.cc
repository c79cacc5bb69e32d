#include "ap/common/wireless_network_scanner.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/test_message_loop.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "testing/fake_nl80211_test.h"

namespace quorvane {
namespace ap {
namespace {

using kestro::AttributeListConstRefPtr;
using kestro::ByteString;
using kestro::FakeNetlinkKernel;
using kestro::NetlinkManager;
using kestro::Nl80211Message;

class WirelessNetworkScannerTest : public aptest::FakeNl80211Test {
 protected:
  void TearDown() override {
    scanner_.reset();
    aptest::FakeNl80211Test::TearDown();
  }

  void MakeScanner(const std::string& interface, uint32_t frequency = 0,
                   bool mesh_id = false) {
    scanner_ = std::make_unique<WirelessNetworkScanner>(
        interface, frequency, mesh_id,
        [this](const Nl80211Message& result) {
          AttributeListConstRefPtr bss;
          ASSERT_TRUE(result.const_attributes()->ConstGetNestedAttributeList(
              NL80211_ATTR_BSS, &bss));
          ByteString bssid;
          ASSERT_TRUE(bss->GetRawAttributeValue(NL80211_BSS_BSSID, &bssid));
          bssids_.push_back(bssid.HexEncode());
          signals_.push_back(WirelessNetworkScanner::GetSignalStrength(*bss));
        },
        [this](NetlinkManager::AuxiliaryMessageType reason,
               const kestro::NetlinkMessage* message) {
          done_reasons_.push_back(reason);
          EXPECT_NE(nullptr, message);
        },
        &netlink_manager_);
  }

  static Nl80211Message ScanResult(uint32_t interface, int last,
                                   int32_t signal_mbm) {
    FakeNetlinkKernel::ScanResult result;
    result.bssid = ByteString::CreateFromHexString("0a0b0c0d0e00");
    result.bssid.GetData()[5] = static_cast<unsigned char>(last);
    result.frequency_mhz = 2412;
    result.signal_mbm = signal_mbm;
    return FakeNetlinkKernel::MakeScanResult(interface, result);
  }

  void AnnounceResults(uint32_t interface) {
    Nl80211Message event(NL80211_CMD_NEW_SCAN_RESULTS);
    event.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX, interface);
    kernel_.SendBroadcast(NetlinkManager::kEventTypeScan, event);
  }

  int CountRequests(uint8_t command) const {
    int count = 0;
    for (const auto& request : kernel_.requests()) {
      if (request.command() == command) ++count;
    }
    return count;
  }

  std::unique_ptr<WirelessNetworkScanner> scanner_;
  std::vector<std::string> bssids_;
  std::vector<double> signals_;
  std::vector<NetlinkManager::AuxiliaryMessageType> done_reasons_;
};

TEST_F(WirelessNetworkScannerTest, TriggerAsksForAWildcardScan) {
  struct Case {
    uint32_t frequency;
    bool mesh_id;
  } cases[] = {{0, false}, {5180, false}, {2437, true}};
  kernel_.SetResponse(NL80211_CMD_TRIGGER_SCAN,
                      FakeNetlinkKernel::Response::Replies({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    MakeScanner(kInterface, c.frequency, c.mesh_id);
    size_t before = kernel_.requests().size();
    scanner_->Scan();
    loop_.FastForwardBy(base::TimeDelta::Seconds(30));
    ASSERT_EQ(before + 1, kernel_.requests().size());
    const Nl80211Message& trigger = kernel_.requests().back();
    EXPECT_EQ(NL80211_CMD_TRIGGER_SCAN, trigger.command());
    EXPECT_FALSE(trigger.is_dump());
    const auto& attributes = trigger.const_attributes();

    uint32_t index = 0, flags = 0;
    EXPECT_TRUE(attributes->GetU32AttributeValue(NL80211_ATTR_IFINDEX, &index));
    EXPECT_EQ(interface_index_, index);
    EXPECT_TRUE(
        attributes->GetU32AttributeValue(NL80211_ATTR_SCAN_FLAGS, &flags));
    EXPECT_EQ(4u, flags);

    AttributeListConstRefPtr ssids;
    ASSERT_TRUE(attributes->ConstGetNestedAttributeList(NL80211_ATTR_SCAN_SSIDS,
                                                        &ssids));
    ByteString ssid = ByteString::CreateFromHexString("ff");
    EXPECT_TRUE(ssids->GetRawAttributeValue(0, &ssid));
    EXPECT_TRUE(ssid.IsEmpty());

    AttributeListConstRefPtr frequencies;
    if (c.frequency == 0) {
      EXPECT_FALSE(attributes->HasAttribute(NL80211_ATTR_SCAN_FREQUENCIES));
    } else {
      ASSERT_TRUE(attributes->ConstGetNestedAttributeList(
          NL80211_ATTR_SCAN_FREQUENCIES, &frequencies));
      uint32_t frequency = 0;
      EXPECT_TRUE(frequencies->GetU32AttributeValue(0, &frequency));
      EXPECT_EQ(c.frequency, frequency);
    }

    ByteString ie;
    if (c.mesh_id) {
      EXPECT_TRUE(attributes->GetRawAttributeValue(NL80211_ATTR_IE, &ie));
      EXPECT_EQ(ByteString::CreateFromHexString("7200"), ie);
    } else {
      EXPECT_FALSE(attributes->HasAttribute(NL80211_ATTR_IE));
    }
  }
  // A trigger alone hands nothing to the owner.
  EXPECT_TRUE(bssids_.empty());
  EXPECT_TRUE(done_reasons_.empty());
  EXPECT_EQ(0u, netlink_manager_.pending_request_count());
}

TEST_F(WirelessNetworkScannerTest, NewResultsAreDumpedAndHandedOver) {
  kernel_.SetResponse(NL80211_CMD_TRIGGER_SCAN,
                      FakeNetlinkKernel::Response::Replies({}));
  kernel_.SetResponse(NL80211_CMD_GET_SCAN,
                      FakeNetlinkKernel::Response::Replies(
                          {ScanResult(interface_index_, 1, -6550),
                           ScanResult(interface_index_, 2, -4000),
                           ScanResult(interface_index_, 3, -9012)}));
  MakeScanner(kInterface, 2412);
  scanner_->Scan();
  loop_.RunUntilIdle();
  EXPECT_EQ(0, CountRequests(NL80211_CMD_GET_SCAN));

  AnnounceResults(interface_index_);
  loop_.RunUntilIdle();
  EXPECT_EQ((std::vector<std::string>{"0A0B0C0D0E01", "0A0B0C0D0E02",
                                      "0A0B0C0D0E03"}),
            bssids_);
  EXPECT_EQ((std::vector<double>{-65.5, -40.0, -90.12}), signals_);
  EXPECT_EQ(
      std::vector<NetlinkManager::AuxiliaryMessageType>{NetlinkManager::kDone},
      done_reasons_);

  ASSERT_EQ(1, CountRequests(NL80211_CMD_GET_SCAN));
  const Nl80211Message& dump = kernel_.requests().back();
  EXPECT_EQ(NL80211_CMD_GET_SCAN, dump.command());
  EXPECT_TRUE(dump.is_dump());
  uint32_t index = 0;
  EXPECT_TRUE(dump.const_attributes()->GetU32AttributeValue(
      NL80211_ATTR_IFINDEX, &index));
  EXPECT_EQ(interface_index_, index);

  // Results of a scan someone else started are fetched too, each
  // announcement with its own dump.
  AnnounceResults(interface_index_);
  AnnounceResults(interface_index_);
  loop_.RunUntilIdle();
  EXPECT_EQ(3, CountRequests(NL80211_CMD_GET_SCAN));
  EXPECT_EQ(9u, bssids_.size());
  EXPECT_EQ(3u, done_reasons_.size());
}

TEST_F(WirelessNetworkScannerTest, OtherBroadcastsStartNoDump) {
  kernel_.SetResponse(NL80211_CMD_GET_SCAN,
                      FakeNetlinkKernel::Response::Replies({}));
  MakeScanner(kInterface);
  ASSERT_TRUE(netlink_manager_.SubscribeToEvents("nl80211", "mlme"));

  AnnounceResults(interface_index_ + 1000);  // another interface
  Nl80211Message aborted(NL80211_CMD_SCAN_ABORTED);
  aborted.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                             interface_index_);
  kernel_.SendBroadcast(NetlinkManager::kEventTypeScan, aborted);
  // No interface, or an index of the wrong width.
  kernel_.SendBroadcast(NetlinkManager::kEventTypeScan,
                        Nl80211Message(NL80211_CMD_NEW_SCAN_RESULTS));
  Nl80211Message odd(NL80211_CMD_NEW_SCAN_RESULTS);
  odd.attributes()->SetU16AttributeValue(NL80211_ATTR_IFINDEX, 1);
  kernel_.SendBroadcast(NetlinkManager::kEventTypeScan, odd);
  kernel_.SendBroadcast(
      NetlinkManager::kEventTypeMlme,
      FakeNetlinkKernel::MakeStation(
          interface_index_, ByteString::CreateFromHexString("020000000001"),
          FakeNetlinkKernel::StationInfo()));
  loop_.RunUntilIdle();
  EXPECT_EQ(0, CountRequests(NL80211_CMD_GET_SCAN));
  EXPECT_TRUE(done_reasons_.empty());

  // A scanner on an interface that does not exist does nothing either.
  MakeScanner("no-such-radio0");
  scanner_->Scan();
  AnnounceResults(interface_index_);
  loop_.RunUntilIdle();
  EXPECT_TRUE(kernel_.requests().empty());
}

// A busy radio refuses the trigger; an aborted or failed result dump is
// only logged. None reaches the owner, and the next scan works.
TEST_F(WirelessNetworkScannerTest, FailuresAreLoggedAndScanningGoesOn) {
  MakeScanner(kInterface);
  kernel_.SetResponse(NL80211_CMD_TRIGGER_SCAN,
                      FakeNetlinkKernel::Response::Error(EBUSY));
  scanner_->Scan();
  loop_.RunUntilIdle();
  kernel_.SetResponse(NL80211_CMD_TRIGGER_SCAN,
                      FakeNetlinkKernel::Response::NoReply());
  scanner_->Scan();
  loop_.FastForwardBy(base::TimeDelta::Seconds(30));
  EXPECT_EQ(2, CountRequests(NL80211_CMD_TRIGGER_SCAN));

  const FakeNetlinkKernel::Response failures[] = {
      FakeNetlinkKernel::Response::Error(EAGAIN, "dump interrupted"),
      FakeNetlinkKernel::Response::NoReply(),
  };
  for (const auto& failure : failures) {
    kernel_.SetResponse(NL80211_CMD_GET_SCAN, failure);
    AnnounceResults(interface_index_);
    loop_.FastForwardBy(base::TimeDelta::Seconds(30));
  }
  EXPECT_EQ(2, CountRequests(NL80211_CMD_GET_SCAN));
  EXPECT_TRUE(bssids_.empty());
  EXPECT_TRUE(done_reasons_.empty());
  EXPECT_EQ(0u, netlink_manager_.pending_request_count());

  kernel_.SetResponse(NL80211_CMD_TRIGGER_SCAN,
                      FakeNetlinkKernel::Response::Replies({}));
  kernel_.SetResponse(NL80211_CMD_GET_SCAN,
                      FakeNetlinkKernel::Response::Replies(
                          {ScanResult(interface_index_, 7, -5000)}));
  scanner_->Scan();
  AnnounceResults(interface_index_);
  loop_.RunUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"0A0B0C0D0E07"}, bssids_);
  EXPECT_EQ(1u, done_reasons_.size());
}

TEST_F(WirelessNetworkScannerTest, NothingRunsAfterTheScannerIsGone) {
  kernel_.SetResponse(NL80211_CMD_GET_SCAN,
                      FakeNetlinkKernel::Response::Replies(
                          {ScanResult(interface_index_, 1, -6000),
                           ScanResult(interface_index_, 2, -6000)}));
  int results = 0, done = 0;
  scanner_ = std::make_unique<WirelessNetworkScanner>(
      kInterface, 0, false,
      [&](const Nl80211Message&) {
        ++results;
        scanner_.reset();  // the owner stops scanning on the first result
      },
      [&](NetlinkManager::AuxiliaryMessageType, const kestro::NetlinkMessage*) {
        ++done;
      },
      &netlink_manager_);
  AnnounceResults(interface_index_);
  loop_.RunUntilIdle();
  EXPECT_EQ(1, results);
  EXPECT_EQ(0, done);

  // Its broadcast handler went with it.
  AnnounceResults(interface_index_);
  loop_.RunUntilIdle();
  EXPECT_EQ(1, CountRequests(NL80211_CMD_GET_SCAN));

  // Replies to a request of a scanner destroyed while it waited are
  // dropped too.
  kernel_.SetResponse(NL80211_CMD_GET_SCAN,
                      FakeNetlinkKernel::Response::NoReply());
  MakeScanner(kInterface);
  AnnounceResults(interface_index_);
  loop_.RunUntilIdle();
  scanner_.reset();
  loop_.FastForwardBy(base::TimeDelta::Seconds(30));
  EXPECT_EQ(0u, netlink_manager_.pending_request_count());
  EXPECT_TRUE(done_reasons_.empty());
}

TEST(WirelessNetworkScannerSignalTest, SignalIsInDbm) {
  struct Case {
    bool present;
    uint32_t mbm;
    double dbm;
  } cases[] = {
      {true, static_cast<uint32_t>(-6550), -65.5},
      {true, static_cast<uint32_t>(-1), -0.01},
      {true, 1234, 12.34},
      {true, 0, 0.0},
      {false, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dbm);
    kestro::AttributeList bss;
    if (c.present) bss.SetU32AttributeValue(NL80211_BSS_SIGNAL_MBM, c.mbm);
    EXPECT_DOUBLE_EQ(c.dbm, WirelessNetworkScanner::GetSignalStrength(bss));
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
