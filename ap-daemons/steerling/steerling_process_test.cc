// The steerling program on a private bus, in a network namespace that has
// the two radio interfaces, with the fakes program's hostapd sockets,
// nl80211 kernel and uploader, and the real switchyard for its runtime
// flags: attaching, steering switched on by a flag, and the event upload.

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/steerling/event.pb.h"
#include "ap/common/encoding.h"
#include "ap/common/mac_address.h"
#include "ap/common/upload_type_url.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/nl80211_message.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_control_sockets.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeControlSockets;

constexpr char kPhone[] = "0a:1b:2c:3d:4e:5f";
constexpr char kSalt[] = "0123456789abcdef";

class SteerlingProcessTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "No network namespace: " << namespace_->error());
    }
    for (const char* band : {"2400mhz", "5000mhz"}) {
      ASSERT_TRUE(namespace_->Ip({"link", "add", std::string("wlan-") + band,
                                  "type", "veth", "peer", "name",
                                  std::string("guest-") + band}));
    }
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    ASSERT_TRUE(root_->CreateDirectory("/var/run/hostapd"));
    ASSERT_TRUE(root_->CreateDirectory("/var/lib/ap/flags"));
    ASSERT_TRUE(root_->CreateDirectory("/var/lib/ap/monitor"));
    ASSERT_TRUE(base::WriteFile(
        base::FilePath(root_->Resolve("/var/lib/ap/monitor/station_id_salt")),
        kSalt));
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, bus_.get(),
                           {"hostapd", "nl80211", "tallyrum", "tessaly"}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    aptest::UseFakeNl80211(true);
  }

  void TearDown() override {
    steerling_.Terminate();
    switchyard_.Terminate();
    aptest::UseFakeNl80211(false);
    if (bus_) bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    root_.reset();
    namespace_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  // switchyard with |flags| in its file.
  void StartSwitchyard(const std::map<std::string, std::string>& flags) {
    std::string contents;
    for (const auto& [name, value] : flags)
      contents += name + "=" + value + "\n";
    ASSERT_TRUE(base::WriteFile(
        base::FilePath(root_->Resolve("/var/lib/ap/flags/values")), contents));
    ASSERT_TRUE(switchyard_.Start(
        {"/bin/sh", "-c",
         std::string("exec '") + AP_SWITCHYARD_PATH + "' 2>>'" +
             root_->Resolve("/switchyard.log") + "'"}));
  }
  void StartSteerling(const std::vector<std::string>& arguments) {
    std::string command = std::string("exec '") + AP_STEERLING_PATH + "'";
    for (const std::string& argument : arguments) command += " " + argument;
    command += " 2>>'" + root_->Resolve("/steerling.log") + "'";
    ASSERT_TRUE(steerling_.Start({"/bin/sh", "-c", command}));
    ASSERT_TRUE(WaitFor("hostapd", "wlan-5000mhz ATTACH")) << Log();
    ASSERT_TRUE(WaitFor("hostapd", "wlan-2400mhz ATTACH")) << Log();
  }
  std::string Log() const {
    std::string log;
    base::ReadFileToString(base::FilePath(root_->Resolve("/steerling.log")),
                           &log);
    return log;
  }
  std::vector<std::string> Record(const std::string& fake) {
    return fakes_->GetRecord(fake);
  }
  size_t Count(const std::string& fake, const std::string& line) {
    std::vector<std::string> record = Record(fake);
    return std::count(record.begin(), record.end(), line);
  }
  bool WaitFor(const std::string& fake, const std::string& line) {
    return aptest::RunLoopUntil([&] { return Count(fake, line) > 0; });
  }
  static kestro::Nl80211Message Station(const std::string& interface_name,
                                        int8_t signal_average) {
    kestro::FakeNetlinkKernel::StationInfo info;
    info.signal_avg_dbm = signal_average;
    return kestro::FakeNetlinkKernel::MakeStation(
        if_nametoindex(interface_name.c_str()), MacAddress(kPhone).address(),
        info);
  }
  std::vector<harrowgate::proto::Event> Uploads() {
    const std::string prefix =
        "RecordOfflineData " + UploadTypeUrl("harrowgate.proto.Event") + " ";
    std::vector<harrowgate::proto::Event> uploads;
    for (const std::string& line : Record("tallyrum")) {
      if (line.rfind(prefix, 0) != 0) continue;
      std::string bytes;
      EXPECT_TRUE(base::HexDecode(line.substr(prefix.size()), &bytes));
      harrowgate::proto::Event event;
      EXPECT_TRUE(event.ParseFromString(bytes));
      uploads.push_back(event);
    }
    return uploads;
  }
  bool SendEvent(const std::string& interface_name, const std::string& line) {
    return fakes_->CallFakeMethod(
        std::string(FakeControlSockets::kControlPathPrefix) + "hostapd",
        FakeControlSockets::kControlInterface, "Send", {interface_name, line});
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  aptest::ChildProcess switchyard_;
  aptest::ChildProcess steerling_;
  std::unique_ptr<aptest::FakesClient> fakes_;
};

TEST_F(SteerlingProcessTest, SteeringEnabledByTheFlagDisassociatesOnce) {
  ASSERT_TRUE(fakes_->ScriptNl80211Replies(NL80211_CMD_GET_STATION,
                                           {Station("wlan-5000mhz", -80)},
                                           if_nametoindex("wlan-5000mhz")));
  // A capital E switches nothing: no dumps are asked for.
  StartSwitchyard({{"clientSteering", "Enabled"}});
  ASSERT_NO_FATAL_FAILURE(StartSteerling(
      {"--client_steering_poll_interval=1", "--client_steering_interval=2"}));
  const std::string dump = "NL80211_CMD_GET_STATION ifindex=" +
                           std::to_string(if_nametoindex("wlan-5000mhz")) +
                           " dump";
  EXPECT_FALSE(aptest::RunLoopUntil([&] { return Count("nl80211", dump) > 0; },
                                    base::TimeDelta::Seconds(3)));

  switchyard_.Terminate();
  StartSwitchyard({{"clientSteering", "enabled"}});
  const std::string command =
      std::string("wlan-5000mhz DISASSOCIATE ") + kPhone + " reason=5";
  ASSERT_TRUE(WaitFor("hostapd", command)) << Log();
  EXPECT_EQ(Count("hostapd", "wlan-2400mhz DISASSOCIATE " +
                                 std::string(kPhone) + " reason=5"),
            0u);
  // Steered at this quality, it is not steered again.
  const size_t dumps = Count("nl80211", dump);
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return Count("nl80211", dump) >= dumps + 4; }));
  EXPECT_EQ(Count("hostapd", command), 1u);
}

TEST_F(SteerlingProcessTest, DisconnectEventsAreUploadedPerInterface) {
  StartSwitchyard({});
  ASSERT_NO_FATAL_FAILURE(
      StartSteerling({"--connection_event_upload_period=1"}));
  ASSERT_TRUE(
      SendEvent("wlan-5000mhz", std::string("<3>AP-STA-DISCONNECT ") + kPhone +
                                    " event_reason:inactivity success:1"));
  ASSERT_TRUE(
      SendEvent("wlan-2400mhz", std::string("<3>AP-STA-CONNECT ") + kPhone));
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return Uploads().size() >= 2; }))
      << Log();
  const std::vector<harrowgate::proto::Event> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].interface(), harrowgate::proto::WLAN_2400MHZ);
  ASSERT_EQ(uploads[1].interface(), harrowgate::proto::WLAN_5000MHZ);
  ASSERT_EQ(uploads[1].client_event_info_size(), 1);
  const auto& entry = uploads[1].client_event_info(0);
  EXPECT_EQ(entry.event_type(), harrowgate::proto::ClientEventInfo::DISCONNECT);
  EXPECT_EQ(entry.event_reason(),
            harrowgate::proto::ClientEventInfo::DISCONNECT_INACTIVITY);
  EXPECT_TRUE(entry.is_event_success());
  EXPECT_EQ(entry.client_shmac(),
            Sha256HexString(std::string(kSalt) + "0a1b2c3d4e5f"));
}

TEST_F(SteerlingProcessTest, HostapdRestartMeansAttachAgain) {
  StartSwitchyard({});
  ASSERT_NO_FATAL_FAILURE(StartSteerling({}));
  const std::string path =
      std::string(FakeControlSockets::kControlPathPrefix) + "hostapd";
  ASSERT_TRUE(fakes_->ClearRecord("hostapd"));
  ASSERT_TRUE(fakes_->CallFakeMethod(
      path, FakeControlSockets::kControlInterface, "Vanish", {"wlan-5000mhz"}));
  ASSERT_TRUE(fakes_->CallFakeMethod(
      path, FakeControlSockets::kControlInterface, "Appear", {"wlan-5000mhz"}));
  ASSERT_TRUE(WaitFor("hostapd", "wlan-5000mhz ATTACH")) << Log();
  EXPECT_TRUE(steerling_.IsRunning());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
