// The plugin bases on virtual time: the periodic schedule and its end, the
// nl80211 broadcast filter, and the socket plugin's watch and retries.

#include <fcntl.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap-daemons/monitor/nl80211_plugin.h"
#include "ap-daemons/monitor/periodic_plugin.h"
#include "ap-daemons/monitor/socket_plugin.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/nl80211_message.h"
#include "platform/kestro/sockets.h"

namespace quorvane {
namespace ap {
namespace {

using base::TimeDelta;

class CountingPlugin : public PeriodicPlugin {
 public:
  CountingPlugin() : PeriodicPlugin(TimeDelta::Seconds(15)) {}

  void Run() override { runs.push_back(base::MessageLoop::current()->NowTicks()); }
  void OnPeriodicStart() override { ++starts; }

  std::vector<base::TimeTicks> runs;
  int starts = 0;
};

class PeriodicPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_.Initialize(&monitor_);
    start_ = loop_.NowTicks();
  }
  // Seconds since the test began of every run so far.
  std::vector<int64_t> RunSeconds() const {
    std::vector<int64_t> seconds;
    for (base::TimeTicks run : plugin_.runs) {
      seconds.push_back((run - start_).InSeconds());
    }
    return seconds;
  }

  base::TestMessageLoop loop_;
  TestMonitor monitor_;
  CountingPlugin plugin_;
  base::TimeTicks start_;
};

TEST_F(PeriodicPluginTest, RunsAtStartThenEveryIntervalAndNeverAfterStop) {
  plugin_.Start();
  EXPECT_EQ(plugin_.starts, 1);
  EXPECT_EQ(RunSeconds(), (std::vector<int64_t>{0}));

  loop_.FastForwardBy(TimeDelta::Seconds(31));
  EXPECT_EQ(RunSeconds(), (std::vector<int64_t>{0, 15, 30}));

  // The pass due at 45 s is already queued; it must find nothing to run.
  plugin_.Stop();
  EXPECT_GT(loop_.PendingTaskCount(), 0u);
  loop_.FastForwardBy(TimeDelta::Minutes(5));
  EXPECT_EQ(RunSeconds(), (std::vector<int64_t>{0, 15, 30}));
}

TEST_F(PeriodicPluginTest, RestartBeginsAFreshScheduleWithAnImmediateRun) {
  plugin_.Start();
  loop_.FastForwardBy(TimeDelta::Seconds(20));
  plugin_.Stop();
  loop_.FastForwardBy(TimeDelta::Seconds(2));
  plugin_.Start();
  EXPECT_EQ(plugin_.starts, 2);
  loop_.FastForwardBy(TimeDelta::Seconds(16));
  // 0 and 15 from the first schedule, 22 and 37 from the second; the old
  // pass due at 30 s does not run.
  EXPECT_EQ(RunSeconds(), (std::vector<int64_t>{0, 15, 22, 37}));
}

TEST_F(PeriodicPluginTest, SecondStartWithoutStopKeepsOnlyTheNewestChain) {
  plugin_.Start();
  loop_.FastForwardBy(TimeDelta::Seconds(5));
  plugin_.Start();
  loop_.FastForwardBy(TimeDelta::Seconds(35));
  EXPECT_EQ(RunSeconds(), (std::vector<int64_t>{0, 5, 20, 35}));
  plugin_.Stop();
}

// A plugin that reaches for the monitor when started.
class MonitorUsingPlugin : public Plugin {
 public:
  void Start() override { monitor()->UpdateZeqState({}); }
  void Stop() override {}
};

TEST(PluginDeathTest, MonitorIsHandedOverExactlyOnce) {
  TestMonitor monitor;
  EXPECT_DEATH(
      {
        CountingPlugin plugin;
        plugin.Initialize(&monitor);
        plugin.Initialize(&monitor);
      },
      "Initialize called twice");
  EXPECT_DEATH(
      {
        MonitorUsingPlugin plugin;
        plugin.Start();
      },
      "Initialize not called");
}

class RecordingNl80211Plugin : public Nl80211Plugin {
 public:
  void OnNl80211PluginStarted() override { ++started; }
  void OnBroadcastMessage(const kestro::Nl80211Message& message) override {
    uint32_t index = 0;
    if (!GetInterfaceIndex(message, &index)) {
      received.push_back("no index");
      return;
    }
    received.push_back(std::string(message.command_string()) + " " +
                       std::to_string(index));
  }

  std::vector<std::string> received;
  int started = 0;
};

class Nl80211PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(netlink_manager_.Init(kernel_.CreateSocket()));
    uint16_t family = netlink_manager_.GetFamily(
        kestro::Nl80211Message::kMessageTypeString,
        &kestro::Nl80211Message::CreateMessage);
    ASSERT_EQ(family, kestro::FakeNetlinkKernel::kNl80211FamilyId);
    kestro::Nl80211Message::SetMessageType(family);
    ASSERT_TRUE(netlink_manager_.SubscribeToEvents(
        kestro::Nl80211Message::kMessageTypeString,
        kestro::NetlinkManager::kEventTypeMlme));
    netlink_manager_.Start();
    monitor_.set_netlink_manager(&netlink_manager_);
    plugin_.Initialize(&monitor_);
  }
  void TearDown() override {
    kestro::Nl80211Message::SetMessageType(
        kestro::NetlinkMessage::kIllegalMessageType);
  }

  void Broadcast(uint8_t command, int interface_index) {
    kestro::Nl80211Message message(command);
    if (interface_index >= 0) {
      message.attributes()->CreateU32Attribute(NL80211_ATTR_IFINDEX,
                                               "interface index");
      message.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                 interface_index);
    }
    kernel_.SendBroadcast(kestro::NetlinkManager::kEventTypeMlme, message);
    loop_.RunUntilIdle();
  }

  base::TestMessageLoop loop_;
  kestro::FakeNetlinkKernel kernel_;
  kestro::NetlinkManager netlink_manager_;
  TestMonitor monitor_;
  RecordingNl80211Plugin plugin_;
};

TEST_F(Nl80211PluginTest, ReceivesNl80211BroadcastsUntilStopped) {
  plugin_.Start();
  EXPECT_EQ(plugin_.started, 1);
  Broadcast(NL80211_CMD_NEW_STATION, 7);
  // Kernel input without an interface index is dropped, never fatal.
  Broadcast(NL80211_CMD_DEL_STATION, -1);
  EXPECT_EQ(plugin_.received,
            (std::vector<std::string>{"NL80211_CMD_NEW_STATION 7", "no index"}));

  plugin_.Stop();
  Broadcast(NL80211_CMD_NEW_STATION, 8);
  EXPECT_EQ(plugin_.received.size(), 2u);
}

TEST_F(Nl80211PluginTest, IgnoresOtherFamilies) {
  plugin_.Start();
  kestro::ControlNetlinkMessage control(CTRL_CMD_NEWFAMILY);
  plugin_.OnNl80211Message(control);
  kestro::UnknownMessage rtnetlink(RTM_NEWLINK);
  plugin_.OnNl80211Message(rtnetlink);
  EXPECT_TRUE(plugin_.received.empty());
  plugin_.Stop();
}

class PairSocketPlugin : public SocketPlugin {
 public:
  explicit PairSocketPlugin(const kestro::Sockets* sockets)
      : SocketPlugin(sockets) {}

  int CreateSocket() override {
    ++creations;
    if (fail_creation) return -1;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds) != 0) return -1;
    peer = fds[1];
    return fds[0];
  }
  void OnFileCanReadWithoutBlocking(int fd) override {
    char buffer[16];
    ssize_t length = read(fd, buffer, sizeof(buffer));
    if (length > 0) reads.push_back(std::string(buffer, length));
  }
  int fd() const { return socket(); }

  bool fail_creation = false;
  int creations = 0;
  int peer = -1;
  std::vector<std::string> reads;
};

class SocketPluginTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (plugin_ && plugin_->peer >= 0) close(plugin_->peer);
  }
  void Send(const std::string& text) {
    ASSERT_EQ(write(plugin_->peer, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    loop_.RunUntilIdle();
  }

  base::TestMessageLoop loop_;
  kestro::Sockets sockets_;
  TestMonitor monitor_;
  std::unique_ptr<PairSocketPlugin> plugin_ =
      std::make_unique<PairSocketPlugin>(&sockets_);
};

TEST_F(SocketPluginTest, FailedCreationIsRetriedOnTheNextStart) {
  plugin_->Initialize(&monitor_);
  plugin_->fail_creation = true;
  {
    logging::ScopedLogCapture log;
    plugin_->Start();
    EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR, "Failed to watch socket."));
  }
  plugin_->Stop();
  plugin_->fail_creation = false;
  plugin_->Start();
  EXPECT_EQ(plugin_->creations, 2);
  Send("a");
  EXPECT_EQ(plugin_->reads, (std::vector<std::string>{"a"}));
  plugin_->Stop();
}

TEST_F(SocketPluginTest, RestartKeepsTheSocketAndDestructionClosesIt) {
  plugin_->Initialize(&monitor_);
  plugin_->Start();
  Send("a");
  plugin_->Stop();
  Send("b");  // Nobody watches: stays queued.
  EXPECT_EQ(plugin_->reads, (std::vector<std::string>{"a"}));

  plugin_->Start();
  loop_.RunUntilIdle();
  EXPECT_EQ(plugin_->creations, 1);
  EXPECT_EQ(plugin_->reads, (std::vector<std::string>{"a", "b"}));
  plugin_->Stop();

  const int fd = plugin_->fd();
  const int peer = plugin_->peer;
  plugin_->peer = -1;
  plugin_.reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  close(peer);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
