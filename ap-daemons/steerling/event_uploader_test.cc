// The station event uploader on virtual time, with a salt file in a temp
// directory and a recording uploader; the schema's wire form.

#include "ap-daemons/steerling/event_uploader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/steerling/hostapd_interface.h"
#include "ap/common/encoding.h"
#include "ap/common/upload_type_url.h"
#include "platform/base/file_util.h"
#include "platform/base/test_message_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using base::TimeDelta;
using harrowgate::proto::ClientEventInfo;
using harrowgate::proto::Event;

constexpr char k24[] = "wlan-2400mhz";
constexpr char k5[] = "wlan-5000mhz";
constexpr char kPhone[] = "0A:1B:2C:3D:4E:5F";
constexpr char kSalt[] = "0123456789abcdef";

class EventUploaderTest : public ::testing::Test {
 protected:
  EventUploaderTest() {
    EXPECT_TRUE(base::WriteFile(SaltPath(), kSalt));
    uploader_ = std::make_unique<EventUploader>(
        [this](const std::string& type_url, const std::string& bytes) {
          Event event;
          EXPECT_TRUE(event.ParseFromString(bytes));
          uploads_.emplace_back(type_url, event);
          return true;
        },
        directory_.path());
    uploader_->Init(TimeDelta::Seconds(300), &hostapd_);
    uploader_->Enable();
  }
  std::string SaltPath() const {
    return directory_.path() + "/station_id_salt";
  }
  void Send(const std::string& interface_name, HostapdEventType type,
            const std::string& mac, std::vector<std::string> arguments = {}) {
    hostapd_.OnHostapdEvent(interface_name, type, mac, arguments);
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir directory_;
  HostapdInterface hostapd_;
  std::unique_ptr<EventUploader> uploader_;
  std::vector<std::pair<std::string, Event>> uploads_;
};

TEST_F(EventUploaderTest, DisconnectBecomesAnEntryOfItsInterface) {
  Send(k5, HostapdEventType::kStationDisconnect, kPhone,
       {"event_reason:inactivity", "success:1", "junk", "tx_rate_sgi:0",
        "tx_rate_kbps:6500", "frame_rssi:-60", "steering_reason:weak-signal",
        "bogus:1"});
  const Event* event = uploader_->pending(k5);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->interface(), harrowgate::proto::WLAN_5000MHZ);
  ASSERT_EQ(event->client_event_info_size(), 1);
  const ClientEventInfo& entry = event->client_event_info(0);
  EXPECT_EQ(entry.event_type(), ClientEventInfo::DISCONNECT);
  EXPECT_EQ(entry.event_reason(), ClientEventInfo::DISCONNECT_INACTIVITY);
  EXPECT_TRUE(entry.is_event_success());
  EXPECT_EQ(entry.client_shmac(),
            Sha256HexString(std::string(kSalt) + "0a1b2c3d4e5f"));
  EXPECT_EQ(entry.event_time_in_milliseconds(),
            static_cast<uint64_t>(loop_.Now().ToMillisecondsSinceUnixEpoch()));
  EXPECT_TRUE(entry.data_rate().is_long_guard_interval());
  EXPECT_EQ(entry.data_rate().bitrate_kbps(), 6500);
  EXPECT_EQ(entry.event_frame_rssi_in_dbm(), -60);
  EXPECT_EQ(entry.steering_reason(), ClientEventInfo::NOSTEER_WEAK_SIGNAL);
  EXPECT_FALSE(entry.has_first_time_seen());
}

TEST_F(EventUploaderTest, OnlyConnectionKindsAreRecorded) {
  const struct {
    HostapdEventType type;
    int event_type;  // 0: not recorded.
  } kKinds[] = {
      {HostapdEventType::kStationAuthResponse, ClientEventInfo::AUTHENTICATE},
      {HostapdEventType::kStationAssoc, ClientEventInfo::ASSOCIATE},
      {HostapdEventType::kStationAssocResp, ClientEventInfo::ASSOCIATE},
      {HostapdEventType::kStationConnect, ClientEventInfo::CONNECT},
      {HostapdEventType::kStationDisconnect, ClientEventInfo::DISCONNECT},
      {HostapdEventType::kAttach, 0},
      {HostapdEventType::kStationConnected, 0},
      {HostapdEventType::kStationDisconnected, 0},
      {HostapdEventType::kStationSteering, 0},
      {HostapdEventType::kStationNoSteering, 0},
      {HostapdEventType::kStationTaxonomy, 0},
      {HostapdEventType::kStationAuth, 0},
      // Probe reports are off by default.
      {HostapdEventType::kStationMonitorInfo, 0},
  };
  for (const auto& test : kKinds) {
    SCOPED_TRACE(static_cast<int>(test.type));
    Send(k24, test.type, kPhone);
    const Event* event = uploader_->pending(k24);
    if (test.event_type == 0) {
      EXPECT_FALSE(event);
      continue;
    }
    ASSERT_TRUE(event);
    ASSERT_EQ(event->client_event_info_size(), 1);
    EXPECT_EQ(event->client_event_info(0).event_type(), test.event_type);
    uploader_->UploadEvents();
  }
  // Nothing pending: the timer ran for none of the ignored kinds.
  uploads_.clear();
  loop_.FastForwardBy(TimeDelta::Seconds(1000));
  EXPECT_TRUE(uploads_.empty());
}

TEST_F(EventUploaderTest, BatchesGoOutOnePeriodAfterTheFirstEvent) {
  Send(k5, HostapdEventType::kStationConnect, kPhone);
  loop_.FastForwardBy(TimeDelta::Seconds(100));
  Send(k24, HostapdEventType::kStationAssoc, kPhone);
  loop_.FastForwardBy(TimeDelta::Seconds(199));
  EXPECT_TRUE(uploads_.empty());
  loop_.FastForwardBy(TimeDelta::Seconds(1));
  ASSERT_EQ(uploads_.size(), 2u);
  EXPECT_EQ(uploads_[0].first, UploadTypeUrl("harrowgate.proto.Event"));
  EXPECT_EQ(uploads_[0].second.interface(), harrowgate::proto::WLAN_2400MHZ);
  EXPECT_EQ(uploads_[1].second.interface(), harrowgate::proto::WLAN_5000MHZ);
  EXPECT_FALSE(uploader_->pending(k5));

  // A new batch starts a new period; a stop keeps it and still hands it
  // over, but later events are ignored.
  Send(k5, HostapdEventType::kStationConnect, kPhone);
  uploader_->Disable();
  Send(k5, HostapdEventType::kStationConnect, kPhone);
  loop_.FastForwardBy(TimeDelta::Seconds(300));
  ASSERT_EQ(uploads_.size(), 3u);
  EXPECT_EQ(uploads_[2].second.client_event_info_size(), 1);
}

TEST_F(EventUploaderTest, FlagsSwitchWhatIsRecorded) {
  uploader_->OnFlagChanged("connectionEventsUpload", "0");
  Send(k5, HostapdEventType::kStationConnect, kPhone);
  EXPECT_FALSE(uploader_->pending(k5));

  uploader_->OnFlagChanged("connectionEventsProbeReqUpload", "1");
  Send(k5, HostapdEventType::kStationMonitorInfo, kPhone,
       {"frame_rssi:-60", "nss:2", "mode:vht"});
  // An address that is no MAC still opens the interface's batch.
  Send(k24, HostapdEventType::kStationMonitorInfo, "not-a-mac");
  ASSERT_TRUE(uploader_->pending(k5));
  ASSERT_EQ(uploader_->pending(k5)->client_probe_request_info_size(), 1);
  const auto& probe = uploader_->pending(k5)->client_probe_request_info(0);
  EXPECT_EQ(probe.probe_request_rssi_in_dbm(), -60);
  EXPECT_EQ(probe.client_capability().number_of_spatial_streams(), 2u);
  EXPECT_EQ(probe.client_capability().ht_vht_capability(),
            harrowgate::proto::ClientCapabilities::VHT);
  ASSERT_TRUE(uploader_->pending(k24));
  EXPECT_EQ(uploader_->pending(k24)->client_probe_request_info_size(), 0);
  loop_.FastForwardBy(TimeDelta::Seconds(300));
  EXPECT_EQ(uploads_.size(), 2u);
}

TEST_F(EventUploaderTest, ProbeFloodIsCappedPerInterface) {
  uploader_->OnFlagChanged("connectionEventsProbeReqUpload", "1");
  for (int i = 0; i < 100000; ++i) {
    Send(k5, HostapdEventType::kStationMonitorInfo, kPhone, {"frame_rssi:-60"});
  }
  Send(k5, HostapdEventType::kStationDisconnect, kPhone);
  Send(k24, HostapdEventType::kStationDisconnect, kPhone);
  ASSERT_EQ(uploader_->pending(k5)->client_probe_request_info_size(),
            static_cast<int>(EventUploader::kMaxEntriesPerEvent));
  EXPECT_EQ(uploader_->pending(k5)->client_event_info_size(), 0);
  loop_.FastForwardBy(TimeDelta::Seconds(300));
  ASSERT_EQ(uploads_.size(), 2u);
  // Well within one D-Bus message.
  EXPECT_LT(uploads_[1].second.ByteSizeLong(), 512u * 1024);
  // The next batch starts empty.
  Send(k5, HostapdEventType::kStationDisconnect, kPhone);
  EXPECT_EQ(uploader_->pending(k5)->client_event_info_size(), 1);
}

TEST_F(EventUploaderTest, IdentifiersFollowANewSaltFile) {
  Send(k5, HostapdEventType::kStationConnect, kPhone);
  const std::string other = "fedcba9876543210";
  ASSERT_TRUE(base::WriteFile(SaltPath(), other));
  loop_.RunUntilIdle();
  Send(k5, HostapdEventType::kStationConnect, kPhone);
  const Event* event = uploader_->pending(k5);
  ASSERT_EQ(event->client_event_info_size(), 2);
  EXPECT_EQ(event->client_event_info(0).client_shmac(),
            Sha256HexString(std::string(kSalt) + "0a1b2c3d4e5f"));
  EXPECT_EQ(event->client_event_info(1).client_shmac(),
            Sha256HexString(other + "0a1b2c3d4e5f"));
}

TEST_F(EventUploaderTest, WithoutASaltEntriesHaveNoIdentifier) {
  ASSERT_TRUE(base::DeleteFile(base::FilePath(SaltPath())));
  loop_.RunUntilIdle();
  Send(k5, HostapdEventType::kStationConnect, kPhone);
  ASSERT_TRUE(uploader_->pending(k5));
  EXPECT_FALSE(uploader_->pending(k5)->client_event_info(0).has_client_shmac());
}

TEST(EventSchemaTest, TablesAndWireForm) {
  EXPECT_EQ(EventReasonFromText("inactivity"),
            ClientEventInfo::DISCONNECT_INACTIVITY);
  EXPECT_EQ(EventReasonFromText("Inactivity"),
            ClientEventInfo::UNKNOWN_CLIENT_EVENT_REASON);
  EXPECT_EQ(SteeringReasonFromText("recently-steered"),
            ClientEventInfo::NOSTEER_RECENTLY_STEERED);
  EXPECT_EQ(WifiInterfaceFromName("mesh-5000mhz"), harrowgate::proto::UNKNOWN);
  EXPECT_EQ(ParseNameValue("client_mac:0a:1b:2c:3d:4e:5f")->second,
            "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(ParseNameValue("empty:")->second, "");
  EXPECT_FALSE(ParseNameValue("junk"));

  Event event;
  event.set_interface(harrowgate::proto::WLAN_5000MHZ);
  EXPECT_EQ(event.SerializeAsString(), std::string("\x10\x04", 2));
  ClientEventInfo entry;
  entry.set_rssi_in_dbm(-60);
  EXPECT_EQ(entry.SerializeAsString(), std::string("\x40\x77", 2));
  harrowgate::proto::DataRateReport rate;
  rate.set_is_long_guard_interval(false);
  EXPECT_EQ(rate.SerializeAsString(), std::string("\x18\x00", 2));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
