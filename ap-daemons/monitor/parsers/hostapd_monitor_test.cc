// The hostapd control-socket client against the fake hostapd sockets in
// this process, under a temporary filesystem root, on virtual time; and
// the event-line parser on its own.

#include "ap-daemons/monitor/parsers/hostapd_monitor.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/test_message_loop.h"
#include "platform/kestro/io_handler.h"
#include "testing/fakes/fake.h"
#include "testing/fakes/fake_control_sockets.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

constexpr char kInterface[] = "wlan-2400mhz";
constexpr char kMac[] = "02:00:00:00:00:17";

// One delivered event as text: "TYPE station [arguments...]".
std::string Describe(HostapdEventType type, const std::string& station,
                     const std::vector<std::string>& arguments) {
  std::string text = std::to_string(static_cast<int>(type)) + " " + station;
  for (const std::string& argument : arguments) text += " [" + argument + "]";
  return text;
}

std::vector<std::string> Parse(
    const std::string& message,
    HostapdEventSet events_set = HostapdEventSet::kStation) {
  std::vector<std::string> events;
  ParseHostapdEvent(
      message,
      [&](HostapdEventType type, const std::string& station,
          const std::vector<std::string>& arguments) {
        events.push_back(Describe(type, station, arguments));
      },
      events_set);
  return events;
}

TEST(ParseHostapdEventTest, GivesKindStationAndArgumentsOfKnownEvents) {
  const std::string sig = "wifi4|probe:0,1,50,45,htcap:186e|assoc:0,1,50";
  const struct {
    std::string message;
    std::vector<std::string> events;
  } kCases[] = {
      {"<3>AP-STA-CONNECTED 02:00:00:00:00:17", {"1 02:00:00:00:00:17"}},
      {"<3>AP-STA-DISCONNECTED 02:00:00:00:00:17\n", {"2 02:00:00:00:00:17"}},
      {"<3>AP-STA-STEERING 02:00:00:00:00:17", {"3 02:00:00:00:00:17"}},
      {"<3>AP-STA-NO-STEERING 02:00:00:00:00:17 weak-signal",
       {"4 02:00:00:00:00:17 [weak-signal]"}},
      {"<3>AP-STA-TAXONOMY 02:00:00:00:00:17 " + sig,
       {"5 02:00:00:00:00:17 [" + sig + "]"}},
      // No station at all, and an empty station word before the address.
      {"<3>AP-STA-CONNECTED", {"1 "}},
      {"<3>AP-STA-CONNECTED  02:00:00:00:00:17", {"1  [02:00:00:00:00:17]"}},
      // Other events of hostapd, and what is no event line.
      {"<3>CTRL-EVENT-EAP-STARTED 02:00:00:00:00:17", {}},
      {"<3>AP-STA-CONNECTEDX 02:00:00:00:00:17", {}},
      {"AP-STA-CONNECTED 02:00:00:00:00:17", {}},
      {"<33>AP-STA-CONNECTED 02:00:00:00:00:17", {}},
      {"< >AP-STA-CONNECTED 02:00:00:00:00:17", {}},
      {"<3", {}},
      {"<", {}},
      {"", {}},
      {"FAIL\n", {}},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.message);
    EXPECT_EQ(Parse(test.message), test.events);
  }
}

TEST(ParseHostapdEventTest, TheFullSetAddsTheConnectionAndProbeEvents) {
  const struct {
    std::string message;
    std::string event;  // Empty: none with the monitor's own set.
  } kCases[] = {
      {"<3>AP-STA-AUTH", "6 "},
      {"<3>AP-STA-AUTH-RESP 02:00:00:00:00:17", "7 02:00:00:00:00:17"},
      {"<3>AP-STA-ASSOC 02:00:00:00:00:17", "8 02:00:00:00:00:17"},
      {"<3>AP-STA-ASSOC-RESP 02:00:00:00:00:17", "9 02:00:00:00:00:17"},
      {"<3>AP-STA-CONNECT 02:00:00:00:00:17", "10 02:00:00:00:00:17"},
      {"<3>AP-STA-DISCONNECT 02:00:00:00:00:17 event_reason:inactivity "
       "success:1",
       "11 02:00:00:00:00:17 [event_reason:inactivity] [success:1]"},
      {"<3>VIGILARD-STA-INFO 02:00:00:00:00:17 frame_rssi:-60",
       "12 02:00:00:00:00:17 [frame_rssi:-60]"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.message);
    EXPECT_EQ(Parse(test.message, HostapdEventSet::kAll),
              std::vector<std::string>{test.event});
    EXPECT_TRUE(Parse(test.message).empty());
  }
  // The monitor's own events are in the full set too.
  EXPECT_EQ(
      Parse("<3>AP-STA-CONNECTED 02:00:00:00:00:17", HostapdEventSet::kAll),
      std::vector<std::string>{"1 02:00:00:00:00:17"});
}

// Forwards to the normal factory and keeps each input handler's error
// callback, so that a test can report a failed read.
class ErrorKeepingFactory : public kestro::IOHandlerFactory {
 public:
  std::unique_ptr<kestro::IOHandler> CreateIOInputHandler(
      int fd, const kestro::IOHandler::InputCallback& input_callback,
      const kestro::IOHandler::ErrorCallback& error_callback) override {
    last_error_callback = error_callback;
    return kestro::IOHandlerFactory::CreateIOInputHandler(fd, input_callback,
                                                          error_callback);
  }
  kestro::IOHandler::ErrorCallback last_error_callback;
};

// The number of open descriptors of this process.
int OpenDescriptors() {
  int count = 0;
  DIR* directory = opendir("/proc/self/fd");
  while (readdir(directory)) ++count;
  closedir(directory);
  return count;
}

class HostapdMonitorTest : public ::testing::Test {
 protected:
  HostapdMonitorTest()
      : host_(nullptr),
        fake_(&host_, aptest::FakeControlSockets::kHostapdName,
              aptest::FakeControlSockets::kHostapdDirectory, {kInterface}) {
    EXPECT_TRUE(root_.CreateDirectory("/var/run/hostapd"));
    EXPECT_TRUE(root_.CreateDirectory(HostapdMonitorImpl::kLocalDirectory));
  }
  ~HostapdMonitorTest() override {
    monitor_.reset();
    if (factory_) {
      kestro::IOHandlerFactoryContainer::GetInstance()->SetIOHandlerFactory(
          std::make_unique<kestro::IOHandlerFactory>());
    }
  }

  void CreateMonitor(const std::string& group = "hostapd") {
    monitor_ = std::make_unique<HostapdMonitorImpl>(
        [this](HostapdEventType type, const std::string& station,
               const std::vector<std::string>& arguments) {
          events_.push_back(Describe(type, station, arguments));
        },
        "/var/run/hostapd/", kInterface, group);
    monitor_->Initialize();
    loop_.RunUntilIdle();
  }
  void StartHostapd() {
    ASSERT_TRUE(fake_.Start(nullptr));
    loop_.RunUntilIdle();
  }
  // The commands hostapd got, without the interface name.
  std::vector<std::string> Commands() {
    std::vector<std::string> commands;
    for (const std::string& line : host_.GetRecord("hostapd")) {
      commands.push_back(line.substr(line.find(' ') + 1));
    }
    return commands;
  }
  int Attaches() {
    int count = 0;
    for (const std::string& event : events_) count += event == "0 ";
    return count;
  }

  base::TestMessageLoop loop_;
  aptest::TempFilesystemRoot root_;
  aptest::FakeHost host_;
  aptest::FakeControlSockets fake_;
  ErrorKeepingFactory* factory_ = nullptr;
  std::vector<std::string> events_;
  std::unique_ptr<HostapdMonitorImpl> monitor_;
};

TEST_F(HostapdMonitorTest, AttachesOnceTheSocketAppearsAndDeliversEvents) {
  // The monitor's socket goes to a group other than the daemon's own,
  // where the test may hand files to other groups.
  const group* other =
      aptest::CanChangeOwners() ? getgrnam("daemon") : nullptr;
  ASSERT_NO_FATAL_FAILURE(CreateMonitor(other ? "daemon" : "hostapd"));
  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(events_.empty());

  ASSERT_NO_FATAL_FAILURE(StartHostapd());
  EXPECT_EQ(Commands(), std::vector<std::string>{"ATTACH"});
  EXPECT_EQ(events_, std::vector<std::string>{"0 "});
  EXPECT_EQ(fake_.AttachedCount(kInterface), 1u);

  struct stat st;
  ASSERT_EQ(
      stat(root_.Resolve("/var/run/ap/monitor/hostapd/wlan-2400mhz").c_str(),
           &st),
      0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  if (other) {
    EXPECT_EQ(st.st_gid, other->gr_gid);
  }

  events_.clear();
  const std::string connected = std::string("<3>AP-STA-CONNECTED ") + kMac;
  const std::string taxonomy =
      std::string("<3>AP-STA-TAXONOMY ") + kMac + " wifi4|probe:0,1|assoc:0";
  for (const std::string& line : {connected, std::string("<3>AP-STA-POLL-OK x"),
                                  std::string("junk"), taxonomy}) {
    ASSERT_TRUE(fake_.SendToAttached(kInterface, line));
  }
  loop_.RunUntilIdle();
  EXPECT_EQ(events_,
            (std::vector<std::string>{
                std::string("1 ") + kMac,
                std::string("5 ") + kMac + " [wifi4|probe:0,1|assoc:0]"}));

  // Acknowledged: the one-second reply window passes without a retry.
  loop_.FastForwardBy(base::TimeDelta::Seconds(5));
  EXPECT_EQ(Commands(), std::vector<std::string>{"ATTACH"});

  // Gone, then an attached monitor says goodbye.
  monitor_.reset();
  loop_.RunUntilIdle();
  EXPECT_EQ(Commands(), (std::vector<std::string>{"ATTACH", "DETACH"}));
}

TEST_F(HostapdMonitorTest, RetriesEveryHalfSecondWithoutAReplyWithinOneSecond) {
  ASSERT_NO_FATAL_FAILURE(StartHostapd());
  host_.SetScript("hostapd", "ATTACH", "noreply");
  ASSERT_NO_FATAL_FAILURE(CreateMonitor());
  EXPECT_EQ(Commands().size(), 1u);
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(1499));
  EXPECT_EQ(Commands().size(), 1u);
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(1));
  EXPECT_EQ(Commands().size(), 2u);
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(1500));
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"ATTACH", "ATTACH", "ATTACH"}));
  EXPECT_EQ(Attaches(), 3);

  // A reply after the window finds the socket closed: the next attempt
  // still follows 500 ms after the timeout, and that one is answered.
  host_.SetScript("hostapd", "ATTACH", "once:delay:1200");
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(1500));
  EXPECT_EQ(Commands().size(), 4u);
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(1500));
  EXPECT_EQ(Commands().size(), 5u);
  host_.SetScript("hostapd", "ATTACH", "");
  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  EXPECT_EQ(Commands().size(), 5u);
  EXPECT_EQ(fake_.AttachedCount(kInterface), 1u);
}

TEST_F(HostapdMonitorTest, FollowsTheSocketFileAwayAndBack) {
  ASSERT_NO_FATAL_FAILURE(StartHostapd());
  ASSERT_NO_FATAL_FAILURE(CreateMonitor());
  ASSERT_EQ(Commands(), std::vector<std::string>{"ATTACH"});

  // hostapd stops: the monitor lets go and tries nothing until it is back.
  ASSERT_TRUE(fake_.Vanish(kInterface));
  loop_.RunUntilIdle();
  const int descriptors = OpenDescriptors();
  loop_.FastForwardBy(base::TimeDelta::Seconds(30));
  EXPECT_EQ(Commands(), std::vector<std::string>{"ATTACH"});
  EXPECT_EQ(OpenDescriptors(), descriptors);

  ASSERT_TRUE(fake_.Appear(kInterface));
  loop_.RunUntilIdle();
  EXPECT_EQ(Commands(), (std::vector<std::string>{"ATTACH", "ATTACH"}));
  EXPECT_EQ(Attaches(), 2);
  ASSERT_TRUE(fake_.SendToAttached(kInterface,
                                   std::string("<3>AP-STA-STEERING ") + kMac));
  loop_.RunUntilIdle();
  EXPECT_EQ(events_.back(), std::string("3 ") + kMac);
}

TEST_F(HostapdMonitorTest, ReplacedSocketFileWhileAttachedDetachesAndRetries) {
  ASSERT_NO_FATAL_FAILURE(StartHostapd());
  ASSERT_NO_FATAL_FAILURE(CreateMonitor());
  // Gone and back before the monitor looks: it sees a changed file while
  // attached, lets go of the old connection (its DETACH has nobody to
  // reach) and attaches to the new hostapd 500 ms later.
  ASSERT_TRUE(fake_.Vanish(kInterface));
  ASSERT_TRUE(fake_.Appear(kInterface));
  loop_.RunUntilIdle();
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(499));
  EXPECT_EQ(Commands(), std::vector<std::string>{"ATTACH"});
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(1));
  EXPECT_EQ(Commands(), (std::vector<std::string>{"ATTACH", "ATTACH"}));
  EXPECT_EQ(Attaches(), 2);
  EXPECT_EQ(fake_.AttachedCount(kInterface), 1u);
}

TEST_F(HostapdMonitorTest, ReplacedSocketFileBeforeTheReplyLeaksNoSocket) {
  ASSERT_NO_FATAL_FAILURE(StartHostapd());
  host_.SetScript("hostapd", "ATTACH", "once:noreply");
  ASSERT_NO_FATAL_FAILURE(CreateMonitor());
  const int descriptors = OpenDescriptors();
  ASSERT_TRUE(fake_.Vanish(kInterface));
  ASSERT_TRUE(fake_.Appear(kInterface));
  loop_.RunUntilIdle();
  // The unanswered socket was closed before the new one was opened.
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"ATTACH", "ATTACH"}));
  loop_.FastForwardBy(base::TimeDelta::Seconds(5));
  EXPECT_EQ(Commands().size(), 2u);
  EXPECT_EQ(fake_.AttachedCount(kInterface), 1u);
}

TEST_F(HostapdMonitorTest, ReadErrorReattachesInsteadOfStopping) {
  auto factory = std::make_unique<ErrorKeepingFactory>();
  factory_ = factory.get();
  kestro::IOHandlerFactoryContainer::GetInstance()->SetIOHandlerFactory(
      std::move(factory));
  ASSERT_NO_FATAL_FAILURE(StartHostapd());
  ASSERT_NO_FATAL_FAILURE(CreateMonitor());
  ASSERT_TRUE(factory_->last_error_callback);

  factory_->last_error_callback("Connection refused");
  loop_.RunUntilIdle();
  EXPECT_EQ(Commands(), (std::vector<std::string>{"ATTACH", "DETACH"}));
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(500));
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"ATTACH", "DETACH", "ATTACH"}));
  ASSERT_TRUE(fake_.SendToAttached(
      kInterface, std::string("<3>AP-STA-DISCONNECTED ") + kMac));
  loop_.RunUntilIdle();
  EXPECT_EQ(events_.back(), std::string("2 ") + kMac);
}

TEST_F(HostapdMonitorTest, SocketFileWithoutAServerIsRetried) {
  // What a crashed hostapd leaves behind: the file, nobody reading it.
  const std::string path = root_.Resolve("/var/run/hostapd/wlan-2400mhz");
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
            0);
  close(fd);

  ASSERT_NO_FATAL_FAILURE(CreateMonitor());
  loop_.FastForwardBy(base::TimeDelta::Seconds(3));
  EXPECT_EQ(Attaches(), 0);
  // hostapd starts again over the stale file and is attached at once.
  ASSERT_NO_FATAL_FAILURE(StartHostapd());
  EXPECT_EQ(Commands(), std::vector<std::string>{"ATTACH"});
  EXPECT_EQ(Attaches(), 1);
}

TEST_F(HostapdMonitorTest, MissingLocalDirectoryIsRetriedNotFatal) {
  const std::string local = root_.Resolve(HostapdMonitorImpl::kLocalDirectory);
  ASSERT_EQ(rmdir(local.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(StartHostapd());
  ASSERT_NO_FATAL_FAILURE(CreateMonitor());
  loop_.FastForwardBy(base::TimeDelta::Seconds(2));
  EXPECT_TRUE(Commands().empty());
  ASSERT_TRUE(root_.CreateDirectory(HostapdMonitorImpl::kLocalDirectory));
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(500));
  EXPECT_EQ(Commands(), std::vector<std::string>{"ATTACH"});
}

}  // namespace
}  // namespace ap
}  // namespace quorvane

namespace quorvane {
namespace ap {
namespace {

// Monitors that bind abstract names, one per interface of one process, as
// the wireless optimizer runs them.
TEST(AbstractHostapdMonitorTest, TwoInterfacesAttachAndTakeCommands) {
  base::TestMessageLoop loop;
  aptest::TempFilesystemRoot root;
  ASSERT_TRUE(root.CreateDirectory("/var/run/hostapd"));
  aptest::FakeHost host(nullptr);
  aptest::FakeControlSockets fake(&host,
                                  aptest::FakeControlSockets::kHostapdName,
                                  aptest::FakeControlSockets::kHostapdDirectory,
                                  {"wlan-2400mhz", "wlan-5000mhz"});
  ASSERT_TRUE(fake.Start(nullptr));
  std::vector<std::string> events;
  std::vector<std::unique_ptr<HostapdMonitorImpl>> monitors;
  for (const char* name : {"wlan-2400mhz", "wlan-5000mhz"}) {
    monitors.push_back(std::make_unique<HostapdMonitorImpl>(
        [&events, name](HostapdEventType type, const std::string& station,
                        const std::vector<std::string>& arguments) {
          events.push_back(name + (" " + Describe(type, station, arguments)));
        },
        "wireless_optimizer", "/var/run/hostapd", name, HostapdEventSet::kAll));
    monitors.back()->Initialize();
  }
  loop.RunUntilIdle();
  EXPECT_EQ(monitors[1]->local_path(),
            std::to_string(getpid()) + "-wireless_optimizer-wlan-5000mhz");
  EXPECT_EQ(fake.AttachedCount("wlan-2400mhz"), 1u);
  EXPECT_EQ(fake.AttachedCount("wlan-5000mhz"), 1u);
  ASSERT_TRUE(fake.SendToAttached("wlan-5000mhz",
                                  "<3>AP-STA-ASSOC-RESP 02:00:00:00:00:17"));
  loop.RunUntilIdle();
  EXPECT_EQ(events,
            (std::vector<std::string>{"wlan-2400mhz 0 ", "wlan-5000mhz 0 ",
                                      "wlan-5000mhz 9 02:00:00:00:00:17"}));

  EXPECT_TRUE(
      monitors[1]->SendCommand("DISASSOCIATE 02:00:00:00:00:17 reason=5"));
  loop.RunUntilIdle();
  EXPECT_EQ(host.GetRecord("hostapd"),
            (std::vector<std::string>{
                "wlan-2400mhz ATTACH", "wlan-5000mhz ATTACH",
                "wlan-5000mhz DISASSOCIATE 02:00:00:00:00:17 reason=5"}));
  // Attached and past the reply window: no retry, and no file of its own.
  loop.FastForwardBy(base::TimeDelta::Seconds(5));
  EXPECT_EQ(host.GetRecord("hostapd").size(), 3u);
  EXPECT_FALSE(base::PathExists(base::FilePath(
      root.Resolve("/var/run/ap/monitor/hostapd/wlan-5000mhz"))));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
