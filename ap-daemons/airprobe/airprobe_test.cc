// The airprobe program on a private bus with the fakes program's packet
// generator, driver debug files and nl80211 kernel, in a network namespace
// of the test where the radio interface exists (station queries name it by
// index): what it writes to the generator, its replies, their order and
// the calls it refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/airprobe/gustmark_daemon.h"
#include "ap/common/mac_address.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/time.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/error.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_pktgen.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using kestro::FakeNetlinkKernel;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSubsetOf;
using ::testing::Not;
using ::testing::SizeIs;

constexpr char kInterface[] = "wlan-5000mhz";
constexpr char kPhone[] = "0A:1B:2C:3D:4E:5F";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

// One answer of the daemon.
struct Reply {
  bool done = false;
  std::string error_name;
  stavro::ErrorPtr error;
  std::vector<int32_t> throughputs;
  std::vector<int32_t> states;
  base::TimeTicks when;
};

class AirprobeTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "No network namespace: " << namespace_->error());
    }
    ASSERT_TRUE(namespace_->Ip({"link", "add", kInterface, "type", "veth",
                                "peer", "name", "guest-5000mhz"}));
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(),
                                   {"nl80211", aptest::FakePktgen::kName}));
    fakes_client_ = std::make_unique<aptest::FakesClient>(bus_.get());
    ScriptStation(/*inactive_ms=*/0);

    aptest::UseFakeNl80211(true);
    ASSERT_TRUE(airprobe_.Start({"/bin/sh", "-c",
                                 std::string("exec '") + AP_AIRPROBE_PATH +
                                     "' 2>>'" + LogPath() + "'"}));
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      return !bus_->GetServiceOwnerAndBlock(kGustmarkServiceName).empty() ||
             !airprobe_.IsRunning();
    }));
    ASSERT_TRUE(airprobe_.IsRunning()) << Log();
    proxy_ = bus_->GetObjectProxy(kGustmarkServiceName,
                                  dbus::ObjectPath(kGustmarkManagerPath));
  }

  void TearDown() override {
    aptest::UseFakeNl80211(false);
    airprobe_.Terminate();
    fakes_.Terminate();
    if (bus_) bus_->ShutdownAndBlock();
    root_.reset();
    namespace_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  std::string LogPath() const { return root_->Resolve("/airprobe.log"); }
  std::string Log() const {
    std::string log;
    base::ReadFileToString(base::FilePath(LogPath()), &log);
    return log;
  }

  void ScriptStation(uint32_t inactive_ms) {
    FakeNetlinkKernel::StationInfo info;
    info.inactive_time_ms = inactive_ms;
    const uint32_t index = if_nametoindex(kInterface);
    ASSERT_TRUE(fakes_client_->ScriptNl80211Replies(
        NL80211_CMD_GET_STATION,
        {FakeNetlinkKernel::MakeStation(index, MacAddress(kPhone).address(),
                                        info)},
        index));
  }

  // Sends a call; |reply| is filled in when the answer arrives.
  void Call(const std::string& method,
            const std::function<void(dbus::MessageWriter*)>& append,
            Reply* reply) {
    dbus::MethodCall call(*proxy_, kGustmarkManagerInterface, method);
    dbus::MessageWriter writer(&call);
    append(&writer);
    proxy_->CallMethodWithErrorCallback(
        &call, 30000,
        [reply](dbus::Response* response) {
          reply->done = true;
          reply->when = base::TimeTicks::Now();
          dbus::MessageReader reader(response);
          reader.PopArrayOfInt32s(&reply->throughputs);
          reader.PopArrayOfInt32s(&reply->states);
        },
        [reply](dbus::ErrorResponse* error) {
          reply->done = true;
          reply->when = base::TimeTicks::Now();
          if (!error) return;
          reply->error_name = error->GetErrorName();
          stavro::dbus_utils::AddDBusErrorFromResponse(&reply->error, error);
        });
  }
  void GetSpeeds(const std::string& interface_name, const std::string& mac,
                 int32_t duration_ms, int32_t samples, Reply* reply) {
    Call(
        "GetSpeeds",
        [&](dbus::MessageWriter* writer) {
          writer->AppendString(interface_name);
          writer->AppendString(mac);
          writer->AppendInt32(duration_ms);
          writer->AppendInt32(samples);
        },
        reply);
  }
  void DirectSend(const std::string& interface_name, const std::string& mac,
                  int32_t duration_ms, int32_t count, int32_t size,
                  Reply* reply) {
    Call(
        "DirectSend",
        [&](dbus::MessageWriter* writer) {
          writer->AppendString(interface_name);
          writer->AppendString(mac);
          writer->AppendInt32(duration_ms);
          writer->AppendInt32(count);
          writer->AppendInt32(size);
        },
        reply);
  }
  bool WaitFor(const Reply& reply) {
    return aptest::RunLoopUntil([&] { return reply.done; },
                                base::TimeDelta::Seconds(30));
  }
  static bool IsGetSpeedsFailed(const Reply& reply) {
    return reply.error && reply.error->GetDomain() == kGustmarkErrorDomain &&
           reply.error->GetCode() == kGustmarkErrorCode &&
           reply.error->GetMessage() == kGetSpeedsFailed;
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_;
  aptest::ChildProcess airprobe_;
  std::unique_ptr<aptest::FakesClient> fakes_client_;
  dbus::ObjectProxy* proxy_ = nullptr;
};

// A second of 1420-byte packets to the station, five samples: four
// throughputs and the power-save state at the end of each interval.
TEST_F(AirprobeTest, SpeedTestDrivesTheGeneratorAndMeasures) {
  ASSERT_TRUE(fakes_client_->SetValue("pktgen", "peer_ps_state", "1"));
  Reply reply;
  GetSpeeds(kInterface, kPhone, 1000, 5, &reply);
  ASSERT_TRUE(WaitFor(reply)) << Log();
  ASSERT_EQ("", reply.error_name) << Log();
  ASSERT_THAT(reply.throughputs, SizeIs(4));
  // How far the fake's counter moved in each interval depends on when its
  // timer ran in the other process, not on the probe: what the probe makes
  // of a counter is the generator's test, on a virtual clock. Here: four
  // intervals of the station's counter, and its power-save state at the end
  // of each.
  EXPECT_THAT(reply.throughputs, Each(::testing::Ge(0)));
  EXPECT_THAT(reply.states, ElementsAre(1, 1, 1, 1));

  const std::vector<std::string> record = fakes_client_->GetRecord("pktgen");
  EXPECT_THAT((std::vector<std::string>{
                  "pgctrl reset", "kpktgend_1 add_device wlan-5000mhz",
                  "wlan-5000mhz count 1500000", "wlan-5000mhz pkt_size 1420",
                  "wlan-5000mhz dst_mac 0a:1b:2c:3d:4e:5f", "pgctrl start",
                  "phy1 ps_state_enable 1", "phy1 ps_state_enable 0"}),
              IsSubsetOf(record));
  ASSERT_GE(record.size(), 5u);
  EXPECT_EQ("wlan-5000mhz dst_mac 0a:1b:2c:3d:4e:5f", record[4]);
  // The generator's count outlasts the test, which stopped it: its child's
  // start command had not returned.
  EXPECT_THAT(Log(), Not(HasSubstr("pktgen ran out of packets"))) << Log();
}

// Tests run one at a time in call order: a station that never shows
// activity fails its test after 2 s, and only then do the direct sends
// behind it answer, the one without a packet size at once, without starting
// the generator.
TEST_F(AirprobeTest, AnswersInCallOrder) {
  ScriptStation(/*inactive_ms=*/100);
  Reply speeds, empty_send, send;
  const base::TimeTicks start = base::TimeTicks::Now();
  GetSpeeds(kInterface, kPhone, 1000, 10, &speeds);
  DirectSend(kInterface, kPhone, 10000, 10, 0, &empty_send);
  DirectSend("mesh-5000mhz", kPhone, 300, 10, 100, &send);
  ASSERT_TRUE(WaitFor(send)) << Log();
  ASSERT_TRUE(speeds.done && empty_send.done);

  EXPECT_TRUE(IsGetSpeedsFailed(speeds)) << speeds.error_name;
  EXPECT_GE(speeds.when - start, base::TimeDelta::Milliseconds(1900));
  EXPECT_EQ("", empty_send.error_name);
  EXPECT_LE(speeds.when, empty_send.when);
  EXPECT_EQ("", send.error_name);
  // Measured from the calls, as a reply may reach this process late: the
  // failed test's 2 s, then the send's 300 ms.
  EXPECT_GE(send.when - start, base::TimeDelta::Milliseconds(2290));
  // The generator's commands, test by test: the empty send's stop before
  // its packet size, and it never starts.
  const std::vector<std::string> record = fakes_client_->GetRecord("pktgen");
  const auto count = std::find(record.begin(), record.end(),
                               "wlan-5000mhz count 10");
  const auto mesh = std::find(record.begin(), record.end(),
                              "kpktgend_1 add_device mesh-5000mhz");
  ASSERT_LT(count, mesh);
  EXPECT_EQ(std::find(count, mesh, "pgctrl start"), mesh);
  EXPECT_EQ(std::find(count, mesh, "wlan-5000mhz pkt_size 0"), mesh);
  EXPECT_THAT(record, Contains("mesh-5000mhz src_mac 0a:1b:2c:3d:4e:5f"));
  EXPECT_THAT(Log(), HasSubstr("packet_size must be set"));
}

// Calls that cannot start a test are refused without one; the daemon
// serves on. One sample measures nothing.
TEST_F(AirprobeTest, RefusesBadCallsAndServesOn) {
  // count and size are DirectSend's; GetSpeeds takes count as samples.
  struct Case {
    const char* name;
    bool speeds;
    const char* interface_name;
    const char* mac;
    int32_t duration_ms;
    int32_t count;
    int32_t size;
  } cases[] = {
      {"bad MAC", true, kInterface, "0a:1b:2c:3d:4e", 1000, 5, 0},
      {"not hex", false, kInterface, "zz:1b:2c:3d:4e:5f", 1000, 10, 100},
      {"negative samples", true, kInterface, kPhone, 1000, -5, 0},
      {"no samples", true, kInterface, kPhone, 1000, 0, 0},
      {"no duration", true, kInterface, kPhone, 0, 5, 0},
      {"negative duration", false, kInterface, kPhone, -1, 10, 100},
      {"negative count", false, kInterface, kPhone, 1000, -1, 100},
      {"no count", false, kInterface, kPhone, 1000, 0, 100},
      {"negative size", false, kInterface, kPhone, 1000, 10, -100},
      {"path for a name", false, "../../../tmp/x", kPhone, 1000, 10, 100},
      // Samples the duration cannot space 10 ms apart, or too many to keep.
      {"samples too close", true, kInterface, kPhone, 100, 11, 0},
      {"samples by the billion", true, kInterface, kPhone, 1000, 2147483647, 0},
      {"samples by the million", true, kInterface, kPhone, 2147483647, 1000000,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    if (c.speeds) {
      GetSpeeds(c.interface_name, c.mac, c.duration_ms, c.count, &reply);
    } else {
      DirectSend(c.interface_name, c.mac, c.duration_ms, c.count, c.size,
                 &reply);
    }
    ASSERT_TRUE(WaitFor(reply));
    EXPECT_EQ(kInvalidArgs, reply.error_name);
  }
  // None of them reached the generator.
  EXPECT_THAT(fakes_client_->GetRecord("pktgen"), ::testing::IsEmpty());

  Reply one_sample;
  GetSpeeds(kInterface, kPhone, 1000, 1, &one_sample);
  ASSERT_TRUE(WaitFor(one_sample)) << Log();
  EXPECT_TRUE(IsGetSpeedsFailed(one_sample)) << one_sample.error_name;
  EXPECT_TRUE(airprobe_.IsRunning());
}

// Tests wait in a queue of eight behind the running one; a call beyond is
// answered at once, as a test that measured nothing.
TEST_F(AirprobeTest, AFullQueueAnswersAtOnce) {
  std::vector<Reply> queued(9);
  for (Reply& reply : queued) {
    DirectSend(kInterface, kPhone, 60000, 10, 100, &reply);
  }
  Reply speeds, send;
  GetSpeeds(kInterface, kPhone, 1000, 10, &speeds);
  DirectSend(kInterface, kPhone, 1000, 10, 100, &send);
  ASSERT_TRUE(WaitFor(speeds)) << Log();
  EXPECT_TRUE(IsGetSpeedsFailed(speeds)) << speeds.error_name;
  ASSERT_TRUE(WaitFor(send)) << Log();
  EXPECT_EQ("", send.error_name);
  for (const Reply& reply : queued) EXPECT_FALSE(reply.done);
  EXPECT_TRUE(airprobe_.IsRunning());
  // The calls still open end with the daemon, before their replies go.
  airprobe_.Terminate();
  for (const Reply& reply : queued) ASSERT_TRUE(WaitFor(reply));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
