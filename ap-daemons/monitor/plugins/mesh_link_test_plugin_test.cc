// Mesh link tests: the peers the fake kernel's dumps of the mesh interface
// show, its station events, and the DirectSend calls that reach the probe
// fake, on virtual time.

#include "ap-daemons/monitor/plugins/mesh_link_test_plugin.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/plugins/wireless_plugin_test.h"
#include "platform/base/logging.h"
#include "testing/run_loop.h"

namespace quorvane {
namespace ap {
namespace {

const char kMesh[] = "mesh-5000mhz";
const char kPeerA[] = "0a0000000001";
const char kPeerB[] = "0a0000000002";
const char kPeerC[] = "0a0000000003";

std::string DirectSend(const std::string& colon_mac) {
  return "DirectSend mesh-5000mhz " + colon_mac + " 10000 100 100";
}
const std::string kSendA = DirectSend("0a:00:00:00:00:01");
const std::string kSendB = DirectSend("0a:00:00:00:00:02");
const std::string kSendC = DirectSend("0a:00:00:00:00:03");

class MeshLinkTestPluginTest : public WirelessPluginTest {
 protected:
  void SetUp() override {
    WirelessPluginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartProbe());
    logging::SetVerbosity(1);
  }
  void TearDown() override {
    logging::SetVerbosity(0);
    if (plugin_) plugin_->Stop();
    plugin_.reset();
    WirelessPluginTest::TearDown();
  }

  void StartPlugin() {
    plugin_ = std::make_unique<MeshLinkTestPlugin>(kMesh);
    plugin_->Initialize(&monitor_);
    plugin_->Start();
  }
  void Peer(const std::string& mac, uint8_t signal_average,
            bool authorized = true) {
    StationInfo info;
    info.signal_avg_dbm = static_cast<int8_t>(signal_average);
    info.authorized = authorized;
    Associate(kMesh, mac, info);
  }
  int Dumps() const {
    int dumps = 0;
    for (const auto& request : kernel_.requests()) {
      if (request.command() == NL80211_CMD_GET_STATION && request.is_dump()) {
        ++dumps;
      }
    }
    return dumps;
  }
  // Moves virtual time by |delta| and returns the probe calls that the
  // cycles falling due in it made.
  std::vector<std::string> Advance(base::TimeDelta delta) {
    const size_t before = ProbeCalls().size();
    loop_.FastForwardBy(delta);
    // The calls leave on the same connection as the control call below,
    // so the fake has them all by the time it answers.
    std::vector<std::string> calls = ProbeCalls();
    return std::vector<std::string>(calls.begin() + before, calls.end());
  }

  std::unique_ptr<MeshLinkTestPlugin> plugin_;
};

TEST_F(MeshLinkTestPluginTest, ALonePeerWaitsForASecondOne) {
  Peer(kPeerA, 60);
  logging::ScopedLogCapture log;
  StartPlugin();
  EXPECT_TRUE(Advance(base::TimeDelta::Seconds(29)).empty());
  EXPECT_EQ(Dumps(), 0);
  EXPECT_TRUE(Advance(base::TimeDelta::Seconds(1)).empty());
  EXPECT_EQ(Dumps(), 1);
  EXPECT_TRUE(log.Contains("New Mesh Station 0a:00:00:00:00:01"));
  EXPECT_TRUE(log.Contains("One or no Stations, skip test"));
  // Recorded, so not new at the next cycle either.
  EXPECT_TRUE(Advance(MeshLinkTestPlugin::kCyclePeriod).empty());

  // The second peer is tested at once, the first only by its own rules.
  Peer(kPeerB, 50);
  EXPECT_EQ(Advance(MeshLinkTestPlugin::kCyclePeriod),
            std::vector<std::string>{kSendB});
  EXPECT_TRUE(log.Contains(logging::LOGGING_INFO,
                           "Starting Mesh Link test to 0a:00:00:00:00:02"));
  EXPECT_TRUE(Advance(MeshLinkTestPlugin::kCyclePeriod).empty());
  EXPECT_EQ(Dumps(), 4);
}

TEST_F(MeshLinkTestPluginTest, ASignalChangeOfMoreThanFifteenRetests) {
  Peer(kPeerA, 60);
  Peer(kPeerB, 60);
  StartPlugin();
  EXPECT_EQ(Advance(MeshLinkTestPlugin::kCyclePeriod),
            (std::vector<std::string>{kSendA, kSendB}));
  const struct {
    uint8_t signal;
    bool retested;
  } kSteps[] = {
      {75, false},  // 15 from 60
      {45, false},  // 15 the other way
      {76, true},   // 16: queued, and 76 is the new reference
      {61, false},  // 15 from 76
      {60, true},   // 16 from 76
  };
  logging::ScopedLogCapture log;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(static_cast<int>(step.signal));
    Peer(kPeerA, step.signal);
    EXPECT_EQ(Advance(MeshLinkTestPlugin::kCyclePeriod),
              step.retested ? std::vector<std::string>{kSendA}
                            : std::vector<std::string>{});
  }
  EXPECT_TRUE(log.Contains(logging::LOGGING_INFO,
                           "Mesh Station signal strength changed old=60 "
                           "current=76"));
}

TEST_F(MeshLinkTestPluginTest, APeerIsRetestedAtTheFirstCycleAfterFiveMinutes) {
  Peer(kPeerA, 60);
  Peer(kPeerB, 60);
  logging::ScopedLogCapture log;
  StartPlugin();
  // Queued at 30 s; the cycles at 60 .. 330 s are within 300 s of it.
  EXPECT_EQ(Advance(base::TimeDelta::Seconds(30)).size(), 2u);
  EXPECT_TRUE(Advance(base::TimeDelta::Seconds(300)).empty());
  EXPECT_EQ(Advance(base::TimeDelta::Seconds(30)),
            (std::vector<std::string>{kSendA, kSendB}));
  EXPECT_TRUE(
      log.Contains("Mesh Station0a:00:00:00:00:01 Test Interval "
                   "timer expired"));
}

TEST_F(MeshLinkTestPluginTest,
       UnauthorizedStationsAreNeitherRecordedNorTested) {
  Peer(kPeerA, 60);
  Peer(kPeerB, 60, /*authorized=*/false);
  StartPlugin();
  EXPECT_TRUE(Advance(MeshLinkTestPlugin::kCyclePeriod).empty());
  // Authorized later, it is new then, and makes two.
  Peer(kPeerB, 60);
  EXPECT_EQ(Advance(MeshLinkTestPlugin::kCyclePeriod),
            std::vector<std::string>{kSendB});
}

TEST_F(MeshLinkTestPluginTest, StationEventsOnTheMeshInterface) {
  Peer(kPeerA, 60);
  Peer(kPeerB, 60);
  logging::ScopedLogCapture log;
  StartPlugin();
  EXPECT_EQ(Advance(MeshLinkTestPlugin::kCyclePeriod).size(), 2u);

  // A known peer joins again: new, and the cycle comes 5 s later instead of
  // at the 30 s mark.
  log.Clear();
  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  SendStationEvent(NL80211_CMD_NEW_STATION, kMesh, kPeerA);
  EXPECT_TRUE(Advance(base::TimeDelta::Seconds(4)).empty());
  EXPECT_EQ(Advance(base::TimeDelta::Seconds(1)),
            std::vector<std::string>{kSendA});
  int news = 0;
  for (const auto& record : log.records()) {
    if (record.message == "New Mesh Station 0a:00:00:00:00:01") ++news;
  }
  EXPECT_EQ(news, 2);
  // The cycle runs every 30 s from there.
  EXPECT_TRUE(Advance(base::TimeDelta::Seconds(29)).empty());
  const int dumps = Dumps();
  Advance(base::TimeDelta::Seconds(1));
  EXPECT_EQ(Dumps(), dumps + 1);

  // Events elsewhere, or without an address, change nothing.
  Peer(kPeerC, 60);
  EXPECT_EQ(Advance(MeshLinkTestPlugin::kCyclePeriod),
            std::vector<std::string>{kSendC});
  SendStationEvent(NL80211_CMD_NEW_STATION, "wlan-5000mhz", kPeerA);
  SendStationEvent(NL80211_CMD_DEL_STATION, "wlan-5000mhz", kPeerB);
  SendStationEvent(NL80211_CMD_NEW_STATION, kMesh, "");
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Message contains no mac address"));
  EXPECT_TRUE(Advance(MeshLinkTestPlugin::kCyclePeriod).empty());

  // A peer that left is forgotten: new again when it returns.
  Disassociate(kMesh, kPeerC);
  SendStationEvent(NL80211_CMD_DEL_STATION, kMesh, kPeerC);
  EXPECT_TRUE(Advance(MeshLinkTestPlugin::kCyclePeriod).empty());
  Peer(kPeerC, 60);
  EXPECT_EQ(Advance(MeshLinkTestPlugin::kCyclePeriod),
            std::vector<std::string>{kSendC});
}

TEST_F(MeshLinkTestPluginTest, FailuresEndNeitherTheCycleNorTheDaemon) {
  Peer(kPeerA, 60);
  Peer(kPeerB, 60);
  ASSERT_TRUE(fakes_client_->Script("gustmark", "DirectSend",
                                    "error:org.salvetto.Error:busy"));
  logging::ScopedLogCapture log;
  StartPlugin();
  EXPECT_EQ(Advance(MeshLinkTestPlugin::kCyclePeriod).size(), 2u);
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return log.Contains("Gustmark Failed to run the test"); }));

  // A kernel error ends the dump; the cycle goes on with what came.
  FailRequests(kMesh, EBUSY);
  Advance(MeshLinkTestPlugin::kCyclePeriod);
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, "Netlink error -16: "));
  FailRequests(kMesh, 0);

  // Without the interface there is no dump, and the cycles go on.
  ASSERT_TRUE(namespace_->Ip({"link", "del", kMesh}));
  const int dumps = Dumps();
  Advance(MeshLinkTestPlugin::kCyclePeriod);
  EXPECT_EQ(Dumps(), dumps);
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Unable to get stations on interface: "
                           "mesh-5000mhz"));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
