#include "ap/hostapd/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ap/proto/storage.pb.h"
#include "ap/vix/strings.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_control_sockets.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace hostapd {
namespace {

Channel MakeChannel(int number, Channel::HtCapabilities ht = Channel::HT_UNSPECIFIED,
                    Channel::VhtWidth width = Channel::WIDTH_UNSPECIFIED,
                    int center0 = 0, int center1 = 0) {
  Channel channel;
  channel.set_number(number);
  if (ht != Channel::HT_UNSPECIFIED) channel.set_ht_capabilities(ht);
  if (width != Channel::WIDTH_UNSPECIFIED) channel.set_vht_width(width);
  if (center0) channel.set_vht_center_frequency_0(center0);
  if (center1) channel.set_vht_center_frequency_1(center1);
  return channel;
}

TEST(SwitchCommandTest, Texts) {
  struct Case {
    Channel channel;
    std::string command;  // Empty: invalid.
  } cases[] = {
      {MakeChannel(6, Channel::HT_20), "CHAN_SWITCH 10 2437 sec_channel_offset=0 ht"},
      {MakeChannel(1), "CHAN_SWITCH 10 2412 ht"},
      {MakeChannel(36, Channel::HT_40_PLUS, Channel::WIDTH_80_MHZ, 42),
       "CHAN_SWITCH 10 5180 sec_channel_offset=1 bandwidth=80 center_freq1=5210 "
       "ht vht"},
      {MakeChannel(149, Channel::HT_40_MINUS, Channel::WIDTH_20_OR_40_MHZ),
       "CHAN_SWITCH 10 5745 sec_channel_offset=-1 ht"},
      {MakeChannel(165), "CHAN_SWITCH 10 5825 ht"},
      {MakeChannel(11), "CHAN_SWITCH 10 2462 ht"},
      {MakeChannel(36, Channel::HT_40_PLUS, Channel::WIDTH_160_MHZ, 50),
       "CHAN_SWITCH 10 5180 sec_channel_offset=1 bandwidth=160 center_freq1=5250 "
       "ht vht"},
      {MakeChannel(36, Channel::HT_UNSPECIFIED, Channel::WIDTH_80_PLUS_80_MHZ, 42,
                   155),
       "CHAN_SWITCH 10 5180 bandwidth=80 center_freq1=5210 center_freq2=5775 ht "
       "vht"},
      {MakeChannel(12), ""},
      {MakeChannel(14), ""},
      {MakeChannel(0), ""},
      {MakeChannel(166), ""},
      {MakeChannel(35), ""},
      {MakeChannel(-1), ""},
  };
  for (const Case& c : cases) {
    auto [command, err] = GetSwitchCommand(c.channel);
    if (c.command.empty()) {
      ASSERT_TRUE(err) << c.channel.ShortDebugString();
      EXPECT_EQ(err.message(),
                "invalid channel number " + std::to_string(c.channel.number()));
    } else {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(command, c.command);
    }
  }
  EXPECT_FALSE(GetSwitchCommand(Channel()).second.message().empty());
  // A centre that is no channel names no frequency (5 * 2^31 would not fit).
  for (int32_t center : {2147483647, 201, -5}) {
    auto [command, err] = GetSwitchCommand(MakeChannel(
        36, Channel::HT_40_PLUS, Channel::WIDTH_80_PLUS_80_MHZ, 42, center));
    ASSERT_TRUE(err) << center;
    EXPECT_EQ(err.message(), "invalid centre channel " + std::to_string(center));
    EXPECT_TRUE(command.empty());
  }
  // Unused without a VHT bandwidth.
  EXPECT_FALSE(GetSwitchCommand(MakeChannel(36, Channel::HT_40_PLUS,
                                            Channel::WIDTH_20_OR_40_MHZ,
                                            2147483647))
                   .second);
}

TEST(SwitchCommandTest, EffectiveEquality) {
  // Differences the command does not carry.
  EXPECT_TRUE(AreChannelsEffectivelyEqual(
      MakeChannel(36, Channel::HT_40_PLUS, Channel::WIDTH_20_OR_40_MHZ),
      MakeChannel(36, Channel::HT_40_PLUS)));
  EXPECT_TRUE(AreChannelsEffectivelyEqual(
      MakeChannel(36, Channel::HT_20, Channel::WIDTH_20_OR_40_MHZ, 42, 7),
      MakeChannel(36, Channel::HT_20)));
  EXPECT_TRUE(AreChannelsEffectivelyEqual(MakeChannel(14), MakeChannel(0)));
  // Differences it carries.
  EXPECT_FALSE(AreChannelsEffectivelyEqual(MakeChannel(6), MakeChannel(1)));
  EXPECT_FALSE(AreChannelsEffectivelyEqual(MakeChannel(6, Channel::HT_20),
                                           MakeChannel(6)));
  EXPECT_FALSE(AreChannelsEffectivelyEqual(
      MakeChannel(36, Channel::HT_40_PLUS, Channel::WIDTH_80_MHZ, 42),
      MakeChannel(36, Channel::HT_40_PLUS, Channel::WIDTH_80_MHZ, 58)));
  EXPECT_FALSE(AreChannelsEffectivelyEqual(MakeChannel(6), MakeChannel(14)));
}

TEST(StatusTest, Decoding) {
  const std::string vht =
      "state=ENABLED\nchannel=36\nsecondary_channel=1\nieee80211ac=1\n"
      "vht_oper_chwidth=1\nvht_oper_centr_freq_seg0_idx=42\n"
      "vht_oper_centr_freq_seg1_idx=0\n";
  struct Case {
    std::string reply;
    std::string channel;  // ShortDebugString; "error" for a failed parse.
  } cases[] = {
      {vht,
       "number: 36 ht_capabilities: HT_40_PLUS vht_width: WIDTH_80_MHZ "
       "vht_center_frequency_0: 42"},
      // Without ieee80211ac=1 the VHT lines are not looked at.
      {"state=ENABLED\nchannel=36\nsecondary_channel=1\nvht_oper_chwidth=1\n"
       "vht_oper_centr_freq_seg0_idx=42\n",
       "number: 36 ht_capabilities: HT_40_PLUS"},
      {"channel=36\nieee80211ac=2\nvht_oper_chwidth=1\n", "number: 36"},
      {"channel=6\nsecondary_channel=-1\n",
       "number: 6 ht_capabilities: HT_40_MINUS"},
      {"channel=6\nsecondary_channel=0", "number: 6 ht_capabilities: HT_20"},
      // Values outside the tables and bad numbers leave fields unset.
      {"channel=6\nsecondary_channel=2\nieee80211ac=1\nvht_oper_chwidth=4\n",
       "number: 6"},
      {"channel=x6\nsecondary_channel=\n", ""},
      {"channel=99999999999\n", ""},
      // Centres that are no channel number are left out.
      {"channel=36\nieee80211ac=1\nvht_oper_chwidth=1\n"
       "vht_oper_centr_freq_seg0_idx=2147483647\n"
       "vht_oper_centr_freq_seg1_idx=201\n",
       "number: 36 vht_width: WIDTH_80_MHZ"},
      // A later line replaces an earlier one; values may hold "=".
      {"channel=1\nchannel=11\nssid=a=b\n", "number: 11"},
      {"  \n channel=3 \n\n", "number: 3"},
      {"channel=3\n\nssid=x", "error"},
      {"channel=3\nno equals sign\n", "error"},
      {"channel=3\n=1\n", "error"},
      {"", "error"},
  };
  for (const Case& c : cases) {
    auto [table, err] = ParseStatus(c.reply);
    if (c.channel == "error") {
      ASSERT_TRUE(err) << c.reply;
      EXPECT_EQ(err.message(),
                "failed to parse status reply: " + vix::Quote(c.reply));
      continue;
    }
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(DecodeChannel(table).ShortDebugString(), c.channel) << c.reply;
  }
}

TEST(ClientTest, RemotePathIsCleaned) {
  EXPECT_EQ(Client::RemotePath("/var/run/hostapd/", "wlan0"),
            "/var/run/hostapd/wlan0");
  EXPECT_EQ(Client::RemotePath("/var//run/./x/../hostapd", "wlan0"),
            "/var/run/hostapd/wlan0");
  EXPECT_EQ(Client::RemotePath("/var/run", "../../../etc"), "/etc");
}

// The client against the fake control sockets under a temp root.
class ClientSocketTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(
        &fakes_, bus_.get(),
        {aptest::FakeControlSockets::kHostapdName,
         aptest::FakeControlSockets::kWpaSupplicantName}));
    fakes_client_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }
  void TearDown() override {
    fakes_.Terminate();
    bus_->ShutdownAndBlock();
    aptest::PrivateBusTest::TearDown();
  }

  std::string HostapdRoot() const {
    return root_.Resolve(aptest::FakeControlSockets::kHostapdDirectory);
  }
  std::string WpaRoot() const {
    return root_.Resolve(aptest::FakeControlSockets::kWpaSupplicantDirectory);
  }
  std::vector<std::string> Record(const std::string& fake) {
    return fakes_client_->GetRecord(fake);
  }

  aptest::TempFilesystemRoot root_;
  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_;
  std::unique_ptr<aptest::FakesClient> fakes_client_;
};

TEST_F(ClientSocketTest, ReadsAndSwitchesChannel) {
  Client client(HostapdRoot());
  ASSERT_FALSE(client.Connect("wlan-5000mhz"));
  auto [running, err] = client.GetChannel();
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(running.ShortDebugString(),
            "number: 36 ht_capabilities: HT_40_PLUS vht_width: WIDTH_80_MHZ "
            "vht_center_frequency_0: 42");
  ASSERT_FALSE(client.SetChannel(MakeChannel(149, Channel::HT_40_MINUS)));
  EXPECT_EQ(client.GetChannel().first.ShortDebugString(),
            "number: 149 ht_capabilities: HT_40_MINUS");
  vix::Error again = client.Connect("wlan-5000mhz");
  EXPECT_EQ(again.message(), "already connected to wlan-5000mhz");
  EXPECT_FALSE(client.Disconnect());
  EXPECT_EQ(Record("hostapd"),
            (std::vector<std::string>{
                "wlan-5000mhz ATTACH", "wlan-5000mhz STATUS",
                "wlan-5000mhz CHAN_SWITCH 10 5745 sec_channel_offset=-1 ht",
                "wlan-5000mhz STATUS", "wlan-5000mhz DETACH"}));
}

TEST_F(ClientSocketTest, CommandErrors) {
  Client client(HostapdRoot());
  ASSERT_FALSE(client.Connect("wlan-2400mhz"));
  // A refusal, a reply of another kind, and an invalid channel that is
  // never sent.
  ASSERT_TRUE(fakes_client_->Script("hostapd", "CHAN_SWITCH", "once:reply:FAIL\\n"));
  EXPECT_EQ(client.SetChannel(MakeChannel(6)).message(),
            "command \"CHAN_SWITCH 10 2437 ht\" failed");
  ASSERT_TRUE(fakes_client_->Script("hostapd", "CHAN_SWITCH", "once:reply:BUSY"));
  EXPECT_EQ(client.SetChannel(MakeChannel(6)).message(),
            "unexpected reply \"BUSY\"");
  EXPECT_EQ(client.SetChannel(MakeChannel(14)).message(),
            "generating switch command: invalid channel number 14");
  ASSERT_TRUE(fakes_client_->SetValue("hostapd", "STATUS:wlan-2400mhz",
                                      "channel=6\\ngarbage"));
  EXPECT_EQ(client.GetChannel().second.message(),
            "failed to parse status reply: \"channel=6\\ngarbage\"");
  client.Disconnect();

  // No socket, and an attach that is refused.
  Client missing(HostapdRoot());
  vix::Error err = missing.Connect("wlan-missing");
  EXPECT_EQ(err.message(), "connecting to remote: dial unixgram " +
                               HostapdRoot() +
                               "/wlan-missing: connect: No such file or "
                               "directory");
  EXPECT_TRUE(missing.interface_name().empty());
  ASSERT_TRUE(fakes_client_->Script("hostapd", "ATTACH", "once:reply:FAIL\\n"));
  EXPECT_EQ(missing.Connect("wlan-2400mhz").message(),
            "attaching to remote: command \"ATTACH\" failed");
  // The failed attach left the client free for another try.
  EXPECT_FALSE(missing.Connect("wlan-2400mhz"));
}

TEST_F(ClientSocketTest, EventsAreSkippedAndEmptyDatagramsAreReplies) {
  Client client(WpaRoot());
  ASSERT_FALSE(client.Connect("mesh-5000mhz"));
  struct Case {
    std::string script;
    std::string station;
    MeshState state;
  } cases[] = {
      {"", "", kMeshNoStation},
      {"event:MESH-PEER-CONNECTED 02:00:00:00:00:01", "", kMeshNoStation},
      {"reply:FAIL\\n", "", kMeshRefused},
      {"", "02:00:00:00:00:01\\nflags=[AUTHORIZED]\\n", kMeshNotAuthenticated},
      {"event:x", "02:00:00:00:00:01\\nflags=[AUTH][ASSOC]\\n", kMeshAuthenticated},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fakes_client_->Script("wpa-supplicant", "STA-FIRST",
                                      c.script.empty() ? "" : "once:" + c.script));
    ASSERT_TRUE(fakes_client_->SetValue("wpa-supplicant", "STA-FIRST:mesh-5000mhz",
                                        c.station));
    auto [state, err] = client.GetMeshState();
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(state, c.state) << c.script << " " << c.station;
  }
  // A second client for the same interface in one process cannot bind.
  Client second(WpaRoot());
  EXPECT_EQ(second.Connect("mesh-5000mhz").message().rfind(
                "connecting to remote: ", 0),
            0u);
  client.Disconnect();
  EXPECT_FALSE(second.Connect("mesh-5000mhz"));
}

TEST_F(ClientSocketTest, ClosedConnectionIsNoStation) {
  Client client(WpaRoot());
  ASSERT_FALSE(client.Connect("mesh-2400mhz"));
  ASSERT_TRUE(fakes_client_->Script("wpa-supplicant", "STA-FIRST", "noreply"));
  std::thread closer([&client] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.Close();
  });
  auto [state, err] = client.GetMeshState();
  closer.join();
  EXPECT_EQ(err.message(), "connection closed waiting for reply");
  EXPECT_NE(state, kMeshNoStation);

  // wpa_supplicant going away leaves the query unanswered.
  Client other(WpaRoot());
  ASSERT_FALSE(other.Connect("mesh-5000mhz"));
  ASSERT_TRUE(fakes_client_->Script("wpa-supplicant", "STA-FIRST", "vanish"));
  EXPECT_EQ(other.GetMeshState().second.message(), "timeout waiting for reply");
  EXPECT_EQ(other.GetMeshState().second.message().rfind(
                "sending command \"STA-FIRST\": ", 0),
            0u);
}

}  // namespace
}  // namespace hostapd
}  // namespace ap
}  // namespace quorvane
