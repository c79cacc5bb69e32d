// Off-channel dwells on the fake kernel, on virtual time: the order and
// timing of the remain-on-channel requests, the end notifications that move
// the sequence on, refusals and the kernel's failures.

#include "ap-daemons/monitor/parsers/dwell_sequence.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <vector>

#include "ap-daemons/monitor/parsers/fake_radios.h"
#include "platform/base/logging.h"
#include "testing/fake_nl80211_test.h"

namespace quorvane {
namespace ap {
namespace {

using base::TimeDelta;

class DwellSequenceTest : public aptest::FakeNl80211Test {
 protected:
  void SetUp() override {
    aptest::FakeNl80211Test::SetUp();
    ASSERT_TRUE(netlink_manager_.SubscribeToEvents(
        kestro::Nl80211Message::kMessageTypeString,
        kestro::NetlinkManager::kEventTypeMlme));
  }
  void TearDown() override {
    sequence_.reset();
    aptest::FakeNl80211Test::TearDown();
  }

  void Make(const std::vector<uint32_t>& frequencies, int dwell_ms,
            int rest_ms) {
    sequence_ = std::make_unique<DwellSequence>(
        kInterface, frequencies, TimeDelta::Milliseconds(dwell_ms),
        TimeDelta::Milliseconds(rest_ms));
    sequence_->SetNetlinkManager(&netlink_manager_);
  }
  DwellSequence::CompletionCallback Recorder(std::vector<int>* statuses) {
    return [statuses](int status) { statuses->push_back(status); };
  }

  FakeRadios radios_{&kernel_, &loop_};
  std::unique_ptr<DwellSequence> sequence_;
};

TEST_F(DwellSequenceTest, DwellsInTurnSkippingTheOperatingFrequency) {
  Make({2412, 2437, 2462}, 30, 100);
  const base::Time start = loop_.Now();
  std::vector<int> statuses;
  sequence_->Start(Recorder(&statuses), 2437);
  loop_.FastForwardBy(TimeDelta::Seconds(1));

  EXPECT_EQ(std::vector<int>{0}, statuses);
  ASSERT_EQ(2u, radios_.dwells().size());
  EXPECT_EQ(interface_index_, radios_.dwells()[0].interface_index);
  EXPECT_EQ(2412u, radios_.dwells()[0].frequency_mhz);
  EXPECT_EQ(30u, radios_.dwells()[0].duration_ms);
  EXPECT_EQ(start, radios_.dwells()[0].time);
  // The second dwell rests 100 ms after the end of the first.
  EXPECT_EQ(2462u, radios_.dwells()[1].frequency_mhz);
  EXPECT_EQ(start + TimeDelta::Milliseconds(130), radios_.dwells()[1].time);
  EXPECT_EQ(0u, sequence_->dwell_frequency());
}

TEST_F(DwellSequenceTest, NothingToDwellOnCompletesAtOnce) {
  struct Case {
    std::vector<uint32_t> frequencies;
    uint32_t skip;
  } cases[] = {{{2412}, 2412}, {{2412, 2412}, 2412}, {{}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequencies.size());
    Make(c.frequencies, 30, 100);
    std::vector<int> statuses;
    sequence_->Start(Recorder(&statuses), c.skip);
    EXPECT_EQ(std::vector<int>{0}, statuses);
    loop_.FastForwardBy(TimeDelta::Seconds(1));
    EXPECT_TRUE(radios_.dwells().empty());
  }
}

TEST_F(DwellSequenceTest, WithoutManagerNothingStarts) {
  sequence_ =
      std::make_unique<DwellSequence>(kInterface, std::vector<uint32_t>{2412},
                                      TimeDelta::Milliseconds(30), TimeDelta());
  std::vector<int> statuses;
  sequence_->Start(Recorder(&statuses), 0);
  EXPECT_EQ(std::vector<int>{2}, statuses);
  EXPECT_TRUE(radios_.dwells().empty());
}

TEST_F(DwellSequenceTest, SecondStartRefusedWhileADwellIsYoung) {
  radios_.set_end_dwells(false);
  Make({2412, 2437}, 30, 0);
  std::vector<int> first, second;
  sequence_->Start(Recorder(&first), 0);
  loop_.FastForwardBy(TimeDelta::Milliseconds(100));
  sequence_->Start(Recorder(&second), 0);
  EXPECT_EQ(std::vector<int>{2}, second);

  // The running sequence goes on undisturbed.
  radios_.EndDwell(interface_index_, radios_.last_cookie());
  loop_.FastForwardBy(TimeDelta());
  radios_.EndDwell(interface_index_, radios_.last_cookie());
  loop_.FastForwardBy(TimeDelta());
  EXPECT_EQ(std::vector<int>{0}, first);
  EXPECT_EQ((std::vector<uint32_t>{2412, 2437}),
            radios_.DwellFrequencies(interface_index_));
}

TEST_F(DwellSequenceTest, StalledDwellIsReplacedAfterFiveDwellTimes) {
  radios_.set_end_dwells(false);
  Make({2412, 2437}, 30, 0);
  std::vector<int> stalled, refused, fresh;
  sequence_->Start(Recorder(&stalled), 0);
  loop_.FastForwardBy(TimeDelta::Milliseconds(149));
  sequence_->Start(Recorder(&refused), 0);
  EXPECT_EQ(std::vector<int>{2}, refused);

  loop_.FastForwardBy(TimeDelta::Milliseconds(1));
  radios_.set_end_dwells(true);
  sequence_->Start(Recorder(&fresh), 0);
  loop_.FastForwardBy(TimeDelta::Seconds(1));
  EXPECT_EQ(std::vector<int>{0}, fresh);
  EXPECT_TRUE(stalled.empty());
  EXPECT_EQ((std::vector<uint32_t>{2412, 2412, 2437}),
            radios_.DwellFrequencies(interface_index_));
}

TEST_F(DwellSequenceTest, EndNotificationsOfOtherDwellsAreIgnored) {
  radios_.set_end_dwells(false);
  Make({2412, 2437}, 30, 0);
  std::vector<int> statuses;
  sequence_->Start(Recorder(&statuses), 0);
  loop_.FastForwardBy(TimeDelta());
  radios_.EndDwell(interface_index_, radios_.last_cookie() + 7);
  loop_.FastForwardBy(TimeDelta::Seconds(1));
  EXPECT_EQ(1u, radios_.dwells().size());
  EXPECT_TRUE(statuses.empty());
}

TEST_F(DwellSequenceTest, SameManagerTwiceRegistersOnce) {
  radios_.set_end_dwells(false);
  Make({2412, 2437, 2462}, 30, 0);
  sequence_->SetNetlinkManager(&netlink_manager_);
  std::vector<int> statuses;
  sequence_->Start(Recorder(&statuses), 0);
  loop_.FastForwardBy(TimeDelta());
  radios_.EndDwell(interface_index_, radios_.last_cookie());
  loop_.FastForwardBy(TimeDelta());
  // A handler registered twice would take the one notification for two
  // ends and skip 2437.
  EXPECT_EQ((std::vector<uint32_t>{2412, 2437}),
            radios_.DwellFrequencies(interface_index_));
}

TEST_F(DwellSequenceTest, KernelFailuresMoveOnWithoutRetry) {
  Make({2412, 2437, 2462, 2472}, 30, 100);
  radios_.FailDwell(2412, EINVAL);
  radios_.FailDwell(2437, EBUSY);
  radios_.SilenceDwell(2462);
  logging::ScopedLogCapture log;
  const base::Time start = loop_.Now();
  std::vector<int> statuses;
  sequence_->Start(Recorder(&statuses), 0);
  loop_.FastForwardBy(TimeDelta::Seconds(30));

  EXPECT_EQ(std::vector<int>{0}, statuses);
  ASSERT_EQ((std::vector<uint32_t>{2412, 2437, 2462, 2472}),
            radios_.DwellFrequencies(interface_index_));
  // An error moves on at once (then rests before the next dwell); a request
  // without any answer times out and rests before moving on.
  const auto& dwells = radios_.dwells();
  EXPECT_EQ(start + TimeDelta::Milliseconds(100), dwells[1].time);
  EXPECT_EQ(start + TimeDelta::Milliseconds(200), dwells[2].time);
  EXPECT_EQ(dwells[2].time + kestro::NetlinkManager::kDefaultResponseTimeout +
                TimeDelta::Milliseconds(200),
            dwells[3].time);
  EXPECT_FALSE(log.Contains("Invalid argument"));
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, "Netlink dwell error on"));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
