// Client steering on virtual time, with scripted station dumps and a
// recording hostapd.

#include "ap-daemons/steerling/client_steer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/common/nl80211_manager.h"
#include "ap-daemons/common/nl80211_station.h"
#include "ap-daemons/steerling/hostapd_interface.h"
#include "platform/base/message_loop.h"
#include "platform/base/test_message_loop.h"
#include "platform/kestro/fake_netlink_kernel.h"

namespace quorvane {
namespace ap {
namespace {

using base::TimeDelta;

constexpr char k24[] = "wlan-2400mhz";
constexpr char k5[] = "wlan-5000mhz";
constexpr char kPhone[] = "0A:1B:2C:3D:4E:5F";
constexpr char kTablet[] = "0a:1b:2c:3d:4e:61";

struct Dumps {
  // Interface -> (MAC text, average signal) of each station listed.
  std::map<std::string, std::vector<std::pair<std::string, int8_t>>> stations;
  std::set<std::string> missing;
  std::vector<std::string> polled;
};

// Answers each dump on the next turn of the loop from |dumps|.
class ScriptedNl80211 : public Nl80211Manager {
 public:
  explicit ScriptedNl80211(Dumps* dumps) : dumps_(dumps) {}
  bool GetStations(const std::string& interface_name,
                   kestro::NetlinkManager* /*netlink_manager*/,
                   const StationCallback& station_callback,
                   const DoneCallback& done_callback) override {
    if (dumps_->missing.count(interface_name)) return false;
    dumps_->polled.push_back(interface_name);
    auto stations = dumps_->stations[interface_name];
    base::MessageLoop::current()->PostTask(
        [stations, station_callback, done_callback]() {
          for (const auto& [mac, signal] : stations) {
            kestro::FakeNetlinkKernel::StationInfo info;
            info.signal_avg_dbm = signal;
            const kestro::Nl80211Message message =
                kestro::FakeNetlinkKernel::MakeStation(
                    7, MacAddress(mac).address(), info);
            station_callback(Nl80211Station(&message));
          }
          done_callback(nullptr);
        });
    return true;
  }

 private:
  Dumps* dumps_;
};

class RecordingHostapd : public HostapdInterface {
 public:
  void SendCommand(const std::string& interface_name,
                   const std::string& command) override {
    commands.push_back(interface_name + " " + command);
  }
  std::vector<std::string> commands;
};

TEST(LinkQualityTest, SignalAndBounds) {
  const struct {
    int8_t signal;
    uint8_t lqm;
  } kSignals[] = {{-128, 0}, {-101, 0}, {-100, 0}, {-84, 16},
                  {-70, 30}, {-1, 99},  {0, 100},  {5, 100}};
  for (const auto& test : kSignals) {
    EXPECT_EQ(LinkQualityMetric(test.signal), test.lqm) << int{test.signal};
  }
  const struct {
    int64_t value;
    uint8_t clamped;
  } kBounds[] = {{-5, 0}, {0, 0}, {44, 44}, {100, 100}, {101, 100}, {300, 100}};
  for (const auto& test : kBounds) {
    EXPECT_EQ(ClampLinkQuality(test.value, "floor"), test.clamped)
        << test.value;
  }
  EXPECT_EQ(ClampPollInterval(TimeDelta()), TimeDelta::Seconds(1));
  EXPECT_EQ(ClampPollInterval(TimeDelta::Seconds(-3)), TimeDelta::Seconds(1));
  EXPECT_EQ(ClampPollInterval(TimeDelta::Seconds(60)), TimeDelta::Seconds(60));
}

class ClientSteerTest : public ::testing::Test {
 protected:
  void Create(bool is_root = true) {
    steer_ = std::make_unique<ClientSteer>(
        nullptr, std::vector<std::string>{k24, k5}, &hostapd_,
        TimeDelta::Seconds(600), TimeDelta::Seconds(60), 15, is_root, 30, 40,
        std::make_unique<ScriptedNl80211>(&dumps_));
  }
  // Fast-forwards to |seconds| after the start.
  void At(int seconds) {
    loop_.FastForwardBy(start_ + TimeDelta::Seconds(seconds) -
                        loop_.NowTicks());
  }

  base::TestMessageLoop loop_;
  const base::TimeTicks start_ = loop_.NowTicks();
  Dumps dumps_;
  RecordingHostapd hostapd_;
  std::unique_ptr<ClientSteer> steer_;
};

TEST_F(ClientSteerTest, SteersOnceAfterTheSteerIntervalThenNotAtTheSameLevel) {
  // lqm 20; a root's floor of 30 keeps -70 dBm (lqm 30) and a station
  // without an average signal (lqm 100) connected.
  dumps_.stations[k5] = {
      {kPhone, -80}, {kTablet, -70}, {"02:00:00:00:00:01", 0}};
  Create();
  steer_->Enable();
  At(59);
  EXPECT_TRUE(dumps_.polled.empty());
  At(60);  // Placed, not judged.
  EXPECT_EQ(dumps_.polled, (std::vector<std::string>{k24, k5}));
  At(660);  // Exactly one steer interval since placed.
  EXPECT_TRUE(hostapd_.commands.empty());
  At(720);
  EXPECT_EQ(hostapd_.commands,
            std::vector<std::string>{
                "wlan-5000mhz DISASSOCIATE 0a:1b:2c:3d:4e:5f reason=5"});
  At(3000);
  EXPECT_EQ(hostapd_.commands.size(), 1u);

  // A child's floor of 40 makes -70 dBm a candidate.
  hostapd_.commands.clear();
  dumps_.polled.clear();
  Create(/*is_root=*/false);
  steer_->Enable();
  At(3000 + 60 + 660);
  EXPECT_EQ(hostapd_.commands,
            (std::vector<std::string>{
                "wlan-5000mhz DISASSOCIATE 0a:1b:2c:3d:4e:5f reason=5",
                "wlan-5000mhz DISASSOCIATE 0a:1b:2c:3d:4e:61 reason=5"}));
}

TEST_F(ClientSteerTest, StationMovingBetweenBandsIsNeverJudged) {
  Create();
  steer_->Enable();
  for (int poll = 1; poll <= 40; ++poll) {
    dumps_.stations[k24].clear();
    dumps_.stations[k5].clear();
    dumps_.stations[poll % 2 ? k24 : k5] = {{kPhone, -80}};
    At(60 * poll);
  }
  EXPECT_TRUE(hostapd_.commands.empty());
}

TEST_F(ClientSteerTest, MissingInterfaceDoesNotStopTheCycle) {
  dumps_.missing = {k24};
  dumps_.stations[k5] = {{kPhone, -80}};
  Create();
  steer_->Enable();
  At(720);
  EXPECT_EQ(dumps_.polled.size(), 12u);
  EXPECT_EQ(dumps_.polled.back(), k5);
  EXPECT_EQ(hostapd_.commands.size(), 1u);
  // Both gone: the cycle still ends with pruning.
  dumps_.missing = {k24, k5};
  At(720 + 1300);
  EXPECT_TRUE(steer_->stations().empty());
}

TEST_F(ClientSteerTest, PrunesStationsUnseenForMoreThanTwiceTheInterval) {
  dumps_.stations[k24] = {{kPhone, -50}};
  Create();
  steer_->Enable();
  At(60);
  dumps_.stations[k24].clear();
  At(60 + 1200);  // Unseen for exactly twice the interval.
  EXPECT_EQ(steer_->stations().size(), 1u);
  At(60 + 1260);
  EXPECT_TRUE(steer_->stations().empty());
}

TEST_F(ClientSteerTest, StopEmptiesTheTableAndEndsPolling) {
  dumps_.stations[k24] = {{kPhone, -50}};
  Create();
  steer_->Enable();
  At(60);
  EXPECT_EQ(steer_->stations().size(), 1u);
  steer_->Disable();
  EXPECT_TRUE(steer_->stations().empty());
  const size_t polls = dumps_.polled.size();
  At(6000);
  EXPECT_EQ(dumps_.polled.size(), polls);
}

TEST_F(ClientSteerTest, RuntimeFlagsTuneTheServiceWithinBounds) {
  Create(/*is_root=*/false);
  steer_->OnFlagChanged("clientSteeringRootLqmFloor", "25");
  EXPECT_EQ(steer_->root_lqm_floor(), 25);
  EXPECT_EQ(steer_->lqm_floor(), 40);
  steer_->OnFlagChanged("clientSteeringChildLqmFloor", " 300");
  EXPECT_EQ(steer_->lqm_floor(), 100);
  steer_->OnFlagChanged("clientSteeringLqmHysteresis", "-4");
  EXPECT_EQ(steer_->lqm_hysteresis(), 0);
  steer_->OnFlagChanged("clientSteeringInterval", "120s");
  EXPECT_EQ(steer_->steer_interval(), TimeDelta::Seconds(120));
  steer_->OnFlagChanged("clientSteeringInterval", "soon");
  EXPECT_EQ(steer_->steer_interval(), TimeDelta::Seconds(120));

  // A poll interval of 0 would spin: cycles come a second apart.
  steer_->OnFlagChanged("clientSteeringPollInterval", "0");
  EXPECT_EQ(steer_->poll_interval(), TimeDelta::Seconds(1));
  steer_->Enable();
  At(60);
  dumps_.polled.clear();
  At(65);
  EXPECT_EQ(dumps_.polled.size(), 10u);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
