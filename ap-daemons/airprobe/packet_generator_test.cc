// The packet generator on virtual time, with its control and debug files in
// a temp filesystem root, the fake kernel answering the station queries
// for "lo", and a real child process writing the start command.

#include "ap-daemons/airprobe/packet_generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "testing/fake_nl80211_test.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using kestro::FakeNetlinkKernel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kStation[] = "aa:bb:cc:dd:ee:ff";
constexpr char kStationDir[] =
    "/sys/kernel/debug/ieee80211/phy0/netdev:lo/stations/aa:bb:cc:dd:ee:ff";
constexpr char kSwitch[] =
    "/sys/kernel/debug/ieee80211/phy0/ath10k/ps_state_enable";
constexpr char kPgctrl[] = "/proc/net/pktgen/pgctrl";
constexpr char kThread[] = "/proc/net/pktgen/kpktgend_1";
constexpr char kDevice[] = "/proc/net/pktgen/lo";

struct Result {
  std::vector<int32_t> throughputs;
  std::vector<int32_t> states;
};

class PacketGeneratorTest : public aptest::FakeNl80211Test {
 protected:
  void SetUp() override {
    aptest::FakeNl80211Test::SetUp();
    PrepareFiles();
  }
  // The generator's files as the kernel shows them before a test.
  void PrepareFiles() {
    ASSERT_TRUE(root_.WriteFile(kPgctrl, ""));
    ASSERT_TRUE(root_.WriteFile(kThread, ""));
    ASSERT_TRUE(root_.WriteFile(kDevice, ""));
    ASSERT_TRUE(root_.WriteFile("/sys/class/net/lo/phy80211/index", "0\n"));
    ASSERT_TRUE(root_.WriteFile(kSwitch, ""));
    SetCounter(0, 0);
    SetStationInactiveMs(0);
  }
  void TearDown() override {
    generator_.reset();
    aptest::FakeNl80211Test::TearDown();
  }

  std::string Read(const std::string& path) const {
    std::string contents;
    base::ReadFileToString(base::FilePath(root_.Resolve(path)), &contents);
    return contents;
  }
  void SetCounter(uint64_t bytes, int state) {
    ASSERT_TRUE(root_.WriteFile(std::string(kStationDir) + "/tx_success_bytes",
                                std::to_string(bytes) + "\n"));
    ASSERT_TRUE(root_.WriteFile(std::string(kStationDir) + "/peer_ps_state",
                                std::to_string(state) + "\n"));
  }
  void SetStationInactiveMs(uint32_t ms) {
    FakeNetlinkKernel::StationInfo info;
    info.inactive_time_ms = ms;
    kernel_.SetResponse(
        NL80211_CMD_GET_STATION,
        FakeNetlinkKernel::Response::Replies({FakeNetlinkKernel::MakeStation(
            interface_index_, MacAddress(kStation).address(), info)}));
  }
  // The generator has started the transmission.
  void MarkStarted() {
    ASSERT_TRUE(base::AppendToFile(base::FilePath(root_.Resolve(kDevice)),
                                   "Result: Starting\n"));
  }
  // Waits (in real time) for the child's start command.
  bool WaitForStart() {
    for (int i = 0; i < 500; ++i) {
      if (Read(kPgctrl).find("start\n") != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }

  static ThroughputTest SpeedTest(int32_t samples) {
    ThroughputTest test;
    test.kind = ThroughputTest::kSpeedTest;
    test.interface_name = "lo";
    test.station = MacAddress(kStation);
    test.duration = base::TimeDelta::Milliseconds(1000);
    test.samples = samples;
    test.packet_size = 1420;
    return test;
  }

  bool Run(const ThroughputTest& test) {
    generator_ = std::make_unique<PacketGenerator>(&netlink_manager_, test);
    return generator_->Run([this](const std::vector<int32_t>& throughputs,
                                  const std::vector<int32_t>& states) {
      ASSERT_FALSE(result_) << "delivered twice";
      result_ = Result{throughputs, states};
    });
  }

  aptest::TempFilesystemRoot root_;
  std::unique_ptr<PacketGenerator> generator_;
  std::optional<Result> result_;
};

// Five samples over a second: the first 100 ms after the station shows
// activity, then one every 200 ms; four throughputs and the power-save
// state at the end of each interval.
TEST_F(PacketGeneratorTest, SpeedTestSetsUpTheGeneratorAndSamples) {
  MarkStarted();
  ASSERT_TRUE(Run(SpeedTest(5)));
  EXPECT_EQ("reset\n", Read(kPgctrl).substr(0, 6));
  EXPECT_EQ("add_device lo\n", Read(kThread));
  EXPECT_EQ(
      "Result: Starting\ncount 1500000\npkt_size 1420\n"
      "dst_mac aa:bb:cc:dd:ee:ff\n",
      Read(kDevice));
  EXPECT_TRUE(WaitForStart());

  loop_.RunUntilIdle();
  EXPECT_EQ("1", Read(kSwitch));
  const int states[] = {0, 1, 0, 1, 1};
  for (int i = 0; i < 5; ++i) {
    SetCounter(25000 * i, states[i]);
    loop_.FastForwardBy(base::TimeDelta::Milliseconds(i == 0 ? 100 : 200));
  }
  loop_.RunUntilIdle();
  ASSERT_TRUE(result_);
  EXPECT_THAT(result_->throughputs,
              ElementsAre(1000000, 1000000, 1000000, 1000000));
  EXPECT_THAT(result_->states, ElementsAre(1, 0, 1, 1));
  // Power-save reporting on while sampling, off after the test.
  EXPECT_EQ("111110", Read(kSwitch));

  // Stopping again delivers nothing more and switches off once more.
  generator_->Stop();
  loop_.RunUntilIdle();
  EXPECT_EQ("1111100", Read(kSwitch));
}

TEST_F(PacketGeneratorTest, DirectSendEndsAfterTheDuration) {
  ThroughputTest test;
  test.kind = ThroughputTest::kDirectSend;
  test.interface_name = "lo";
  test.station = MacAddress("0A-00-00-00-00-01");
  test.duration = base::TimeDelta::Milliseconds(10000);
  test.packet_count = 100;
  test.packet_size = 100;
  ASSERT_TRUE(Run(test));
  EXPECT_EQ(
      "count 100\npkt_size 100\ndst_mac 00:00:00:00:00:00\n"
      "delay 100000000\nsrc_mac 0a:00:00:00:00:01\n",
      Read(kDevice));
  EXPECT_TRUE(WaitForStart());

  loop_.FastForwardBy(base::TimeDelta::Milliseconds(9999));
  EXPECT_FALSE(result_);
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(1));
  ASSERT_TRUE(result_);
  EXPECT_THAT(result_->throughputs, ElementsAre(0));
  EXPECT_THAT(result_->states, ElementsAre(2));
  // No station was asked about.
  EXPECT_THAT(kernel_.requests(), IsEmpty());
}

// The child stays the generator's own after it exited, so that its id names
// no other process when Stop signals it, and Stop reaps it.
TEST_F(PacketGeneratorTest, TheChildStaysOursUntilStopReapsIt) {
  struct sigaction action = {};
  ThroughputTest test;
  test.kind = ThroughputTest::kDirectSend;
  test.interface_name = "lo";
  test.station = MacAddress(kStation);
  test.duration = base::TimeDelta::Seconds(10);
  test.packet_count = 100;
  test.packet_size = 100;
  ASSERT_TRUE(Run(test));
  ASSERT_EQ(0, sigaction(SIGCHLD, nullptr, &action));
  EXPECT_NE(SIG_IGN, action.sa_handler);
  const pid_t child = generator_->child_pid();
  ASSERT_GT(child, 0);
  // The generator sends its count, the child's start command returns and
  // it ends; it waits to be reaped.
  ASSERT_TRUE(WaitForStart());
  ASSERT_TRUE(base::AppendToFile(
      base::FilePath(root_.Resolve(kDevice)),
      "Result: Starting\n"
      "Result: OK: 9900000(c9900000+d0) usec, 100 (100byte,0frags)\n"));
  siginfo_t info = {};
  for (int i = 0; i < 500 && info.si_pid != child; ++i) {
    ASSERT_EQ(0, waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT))
        << strerror(errno);
    if (info.si_pid != child) usleep(10000);
  }
  ASSERT_EQ(child, info.si_pid);

  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  ASSERT_TRUE(result_);
  EXPECT_EQ(-1, generator_->child_pid());
  EXPECT_EQ(-1, waitid(P_PID, child, &info, WEXITED | WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

// A test that cannot be set up starts no child and keeps no callback.
TEST_F(PacketGeneratorTest, RefusesToStartWhatCannotBeSetUp) {
  struct Case {
    const char* name;
    const char* missing_file;
    int32_t packet_size;
    const char* log;
  } cases[] = {
      {"no generator", kPgctrl, 1420, "Unable to write 'reset' to '"},
      {"no thread", kThread, 1420, "Unable to write 'add_device lo' to '"},
      {"no device", kDevice, 1420, "Unable to write 'count 1500000' to '"},
      {"no size", nullptr, 0, "packet_size must be set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(PrepareFiles());
    if (c.missing_file) {
      ASSERT_TRUE(
          base::DeleteFile(base::FilePath(root_.Resolve(c.missing_file))));
    }
    ThroughputTest test = SpeedTest(5);
    test.packet_size = c.packet_size;
    logging::ScopedLogCapture log;
    EXPECT_FALSE(Run(test));
    EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR, c.log));
    loop_.FastForwardBy(base::TimeDelta::Seconds(3));
    EXPECT_FALSE(result_);
    EXPECT_EQ(std::string::npos, Read(kPgctrl).find("start"));
    generator_.reset();
  }
}

// Without the start or without station activity, the test ends 2 s after
// the fork with what it measured: nothing. The waits are spaced, not spun.
TEST_F(PacketGeneratorTest, EndsWhenTheStartOrTheStationNeverComes) {
  struct Case {
    const char* name;
    bool started;
    const char* log;
  } cases[] = {
      {"never started", false, "Timed out waiting for pktgen to start"},
      {"inactive station", true, "Timed out waiting for station to be active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(PrepareFiles());
    result_.reset();
    kernel_.ClearRequests();
    SetStationInactiveMs(500);
    if (c.started) MarkStarted();
    logging::ScopedLogCapture log;
    ASSERT_TRUE(Run(SpeedTest(5)));
    loop_.FastForwardBy(base::TimeDelta::Milliseconds(1990));
    EXPECT_FALSE(result_);
    loop_.FastForwardBy(base::TimeDelta::Milliseconds(30));
    ASSERT_TRUE(result_);
    EXPECT_THAT(result_->throughputs, IsEmpty());
    EXPECT_THAT(result_->states, IsEmpty());
    EXPECT_TRUE(log.Contains(c.log));
    if (c.started) {
      EXPECT_GT(kernel_.requests().size(), 100u);
      EXPECT_LT(kernel_.requests().size(), 200u);
    }
    EXPECT_EQ("0", Read(kSwitch));
    generator_.reset();
  }
}

// Failures while sampling end the test with the samples taken so far.
TEST_F(PacketGeneratorTest, FailuresWhileSamplingKeepTheSamplesTaken) {
  MarkStarted();
  ASSERT_TRUE(Run(SpeedTest(5)));
  loop_.RunUntilIdle();
  SetCounter(0, 0);
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(100));
  // An unreadable power-save state is the unknown state 2.
  SetCounter(50000, 0);
  ASSERT_TRUE(base::DeleteFile(base::FilePath(
      root_.Resolve(std::string(kStationDir) + "/peer_ps_state"))));
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(200));
  ASSERT_TRUE(root_.WriteFile(std::string(kStationDir) + "/tx_success_bytes",
                              "garbage\n"));
  logging::ScopedLogCapture log;
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(200));
  ASSERT_TRUE(result_);
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_ERROR, "Unable to read byte count"));
  EXPECT_THAT(result_->throughputs, ElementsAre(2000000));
  EXPECT_THAT(result_->states, ElementsAre(2));
}

TEST_F(PacketGeneratorTest, NetlinkErrorEndsTheTest) {
  MarkStarted();
  kernel_.SetResponse(NL80211_CMD_GET_STATION,
                      FakeNetlinkKernel::Response::Error(ENOENT, "no station"));
  logging::ScopedLogCapture log;
  ASSERT_TRUE(Run(SpeedTest(5)));
  loop_.RunUntilIdle();
  ASSERT_TRUE(result_);
  EXPECT_THAT(result_->throughputs, IsEmpty());
  EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR, "Pktgen netlink error"));
}

// A generator destroyed mid-test delivers nothing and stops its child.
TEST_F(PacketGeneratorTest, DestroyedGeneratorDeliversNothing) {
  MarkStarted();
  ASSERT_TRUE(Run(SpeedTest(5)));
  loop_.RunUntilIdle();
  generator_.reset();
  loop_.FastForwardBy(base::TimeDelta::Seconds(3));
  EXPECT_FALSE(result_);
  EXPECT_EQ("10", Read(kSwitch));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
