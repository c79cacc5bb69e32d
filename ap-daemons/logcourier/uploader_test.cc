#include "ap-daemons/logcourier/uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ap-daemons/common/oauth2_manager.h"
#include "ap/common/cloud_device.h"
#include "ap/common/system_clock_client.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/metrics/metrics_library_mock.h"
#include "testing/http_stub/scripted_transport.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::ScriptedTransport;
using ::testing::_;
using ::testing::AnyNumber;
using ::testing::ElementsAre;
using ::testing::NiceMock;

constexpr char kUrl[] = "https://metrics.example/v2/devices/";

class FakeCloudDevice : public CloudDevice {
 public:
  FakeCloudDevice() : CloudDevice(nullptr) {}
  bool CheckDeviceRegistered(std::string* device_id,
                             stavro::ErrorPtr*) override {
    *device_id = device_id_;
    return registered_;
  }
  bool registered_ = true;
  std::string device_id_ = "dev1";
};

class FakeClock : public SystemClockClient {
 public:
  FakeClock() : SystemClockClient(std::make_shared<dbus::Bus>()) {}
  bool HasNetworkTime() override { return network_time_; }
  bool network_time_ = true;
};

class FakeOAuth2Manager : public OAuth2Manager {
 public:
  explicit FakeOAuth2Manager(const base::FilePath& missing_file)
      : OAuth2Manager("", "", "", missing_file,
                      std::make_shared<ScriptedTransport>()) {}
  std::string GetAccessToken() override { return token_; }
  bool CheckResponse(const stavro::http::Response& response) override {
    if (response.GetStatusCode() != 401) return true;
    token_.clear();
    ++refreshes_;
    return false;
  }
  std::string token_ = "tok";
  int refreshes_ = 0;
};

class UploaderTest : public ::testing::Test {
 protected:
  UploaderTest()
      : start_time_path_(dir_.path() + "/tallyrum/uploader.start_time"),
        lsb_release_path_(dir_.path() + "/lsb-release"),
        oauth2_(dir_.path() + "/no-token") {
    EXPECT_TRUE(base::WriteFile(lsb_release_path_,
                                "QUORVANE_RELEASE_VERSION=1.2.3\n"
                                "QUORVANE_RELEASE_BOARD=quill\n"));
    EXPECT_CALL(metrics_, SendSparseToVIX(_, _)).Times(AnyNumber());
    uploader_ = MakeUploader();
  }

  std::unique_ptr<Uploader> MakeUploader() {
    return std::make_unique<Uploader>(&cloud_device_, &oauth2_, &metrics_,
                                      &clock_, kUrl, transport_, loop_.clock(),
                                      start_time_path_, lsb_release_path_);
  }

  // The request body |index| as JSON.
  nlohmann::json Body(size_t index) {
    return nlohmann::json::parse(transport_->bodies().at(index));
  }
  // The metric names and, per point, its value member, of a metrics body.
  static std::vector<std::string> Points(const nlohmann::json& body) {
    std::vector<std::string> points;
    for (const auto& metric : body["metricPoints"]) {
      for (const auto& point : metric["points"]) {
        std::string value;
        for (const auto& [key, member] : point.items()) {
          if (key.size() > 5 && key.substr(key.size() - 5) == "Value") {
            value = key + "=" + member.dump();
          }
        }
        points.push_back(metric["metricName"].get<std::string>() + " " + value);
      }
    }
    return points;
  }
  void Record(const std::string& name, const stavro::Any& value) {
    uploader_->RecordMetric(name, {}, value);
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  const base::FilePath start_time_path_;
  const base::FilePath lsb_release_path_;
  FakeCloudDevice cloud_device_;
  FakeClock clock_;
  FakeOAuth2Manager oauth2_;
  NiceMock<metrics::MetricsLibraryMock> metrics_;
  std::shared_ptr<ScriptedTransport> transport_ =
      std::make_shared<ScriptedTransport>();
  std::unique_ptr<Uploader> uploader_;
};

TEST_F(UploaderTest, BatchCarriesTheNewest1000PointsGroupedByName) {
  for (int i = 0; i < 1005; ++i) {
    Record(i % 2 ? "b/odd" : "a/even", stavro::Any(int64_t{i}));
  }
  uploader_->RecordMetric("c/typed", {{"band", "5"}, {"radio.name", "wlan"}},
                          stavro::Any(uint64_t{18446744073709551615u}));
  Record("c/typed", stavro::Any(5.0));
  Record("c/typed", stavro::Any(true));
  Record("c/typed", stavro::Any(std::string("text")));
  Record("c/typed", stavro::Any(uint8_t{7}));
  {
    logging::ScopedLogCapture log;
    Record("c/typed", stavro::Any(std::vector<std::string>{"x"}));
    EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR, "Unknown type: as"));
  }
  EXPECT_CALL(
      metrics_,
      SendSparseToVIX("AccessPoint.TallyrumMetrics.RequestPointCount", 3));
  transport_->Add({200, "{}"});
  uploader_->Upload();
  loop_.RunUntilIdle();

  ASSERT_EQ(1u, transport_->urls().size());
  EXPECT_EQ("https://metrics.example/v2/devices/dev1/metrics:batchCreatePoints",
            transport_->urls()[0]);
  EXPECT_THAT(transport_->headers()[0],
              ::testing::Contains(std::make_pair(std::string("Authorization"),
                                                 std::string("Bearer tok"))));
  nlohmann::json body = Body(0);
  std::vector<std::string> points = Points(body);
  ASSERT_EQ(1000u, points.size());
  // Points 0 to 9 were the oldest and are gone; names in byte order.
  EXPECT_EQ("a/even int64Value=\"10\"", points.front());
  EXPECT_EQ("b/odd int64Value=\"1003\"", points[994]);
  EXPECT_THAT(
      std::vector<std::string>(points.end() - 5, points.end()),
      ElementsAre("c/typed int64Value=\"-1\"", "c/typed doubleValue=5.0",
                  "c/typed boolValue=true", "c/typed stringValue=\"text\"",
                  "c/typed int64Value=\"7\""));
  const nlohmann::json& typed = body["metricPoints"][2]["points"][0];
  EXPECT_EQ(R"({"band":"5","radio":{"name":"wlan"}})", typed["labels"].dump());
  EXPECT_EQ(typed["startTime"],
            body["metricPoints"][0]["points"][0]["endTime"]);
  // Keys sorted, no white space.
  EXPECT_EQ(
      0u,
      transport_->bodies()[0].find(
          R"({"metricPoints":[{"metricName":"a/even","points":[{"endTime":{"seconds":)"));

  // Sent: the next tick has nothing to send.
  uploader_->Upload();
  loop_.RunUntilIdle();
  EXPECT_EQ(1u, transport_->urls().size());
}

TEST_F(UploaderTest, PointsOf1800sOrOlderAreNotSent) {
  Record("old", stavro::Any(int32_t{1}));
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  Record("new", stavro::Any(int32_t{2}));
  loop_.FastForwardBy(base::TimeDelta::Seconds(1799));
  transport_->Add({200, "{}"});
  uploader_->Upload();
  loop_.RunUntilIdle();
  EXPECT_THAT(Points(Body(0)), ElementsAre("new int64Value=\"2\""));
}

// 500 drops the batch; 401 keeps it and refreshes once; a transport failure
// (the time-out) keeps it.
TEST_F(UploaderTest, ReplyStatusDecidesWhetherTheBatchIsKept) {
  struct Case {
    const char* what;
    ScriptedTransport::Reply reply;
    bool kept;
    int refreshes;
  };
  const Case cases[] = {
      {"200", {200, "{}"}, false, 0},
      {"500", {500, "busy"}, false, 0},
      {"401", {401, "{}"}, true, 1},
      {"time-out", {0, "", true}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transport_ = std::make_shared<ScriptedTransport>();
    uploader_ = MakeUploader();
    oauth2_.token_ = "tok";
    oauth2_.refreshes_ = 0;
    Record("m", stavro::Any(int32_t{1}));
    transport_->Add(c.reply);
    uploader_->Upload();
    loop_.RunUntilIdle();
    EXPECT_EQ(c.refreshes, oauth2_.refreshes_);
    EXPECT_EQ(c.kept ? 1u : 0u, uploader_->pending_point_count());
    oauth2_.token_ = "tok2";
    transport_->Add({200, "{}"});
    uploader_->Upload();
    loop_.RunUntilIdle();
    EXPECT_EQ(c.kept ? 2u : 1u, transport_->urls().size());
  }
}

TEST_F(UploaderTest, AReplyClearsOnlyThePointsItsBatchCarried) {
  Record("m", stavro::Any(int32_t{1}));
  transport_->Add({200, "{}"});
  uploader_->Upload();  // Its reply waits on the loop.
  Record("m", stavro::Any(int32_t{2}));
  transport_->Add({0, "", true});
  uploader_->Upload();  // Sends both points again.
  loop_.RunUntilIdle();
  EXPECT_THAT(Points(Body(1)),
              ElementsAre("m int64Value=\"1\"", "m int64Value=\"2\""));
  // The first reply cleared point 1 only; point 2 goes at the next tick.
  EXPECT_EQ(1u, uploader_->pending_point_count());
  transport_->Add({200, "{}"});
  uploader_->Upload();
  loop_.RunUntilIdle();
  EXPECT_THAT(Points(Body(2)), ElementsAre("m int64Value=\"2\""));
}

TEST_F(UploaderTest, PointsWaitingForRegistrationAreBounded) {
  cloud_device_.registered_ = false;
  for (int i = 0; i < 1005; ++i) Record("m", stavro::Any(int32_t{i}));
  uploader_->Upload();
  EXPECT_EQ(1000u, uploader_->incoming_point_count());
  loop_.FastForwardBy(base::TimeDelta::Seconds(1800));
  uploader_->Upload();
  EXPECT_EQ(0u, uploader_->incoming_point_count());
  EXPECT_TRUE(transport_->urls().empty());
  // An empty identifier is no registration either.
  cloud_device_.registered_ = true;
  cloud_device_.device_id_ = "";
  Record("m", stavro::Any(int32_t{1}));
  uploader_->Upload();
  EXPECT_TRUE(transport_->urls().empty());
}

TEST_F(UploaderTest, NothingIsQueuedWhileNotReady) {
  oauth2_.token_ = "";
  Record("m", stavro::Any(int32_t{1}));
  uploader_->RecordStructuredData("t", "x");
  oauth2_.token_ = "tok";
  clock_.network_time_ = false;
  Record("m", stavro::Any(int32_t{1}));
  uploader_->RecordOfflineData("t", "x");
  EXPECT_EQ(0u, uploader_->incoming_point_count());
  EXPECT_EQ(0u, uploader_->log_item_count());
}

TEST_F(UploaderTest, LogItemsDrainOneAfterTheOther) {
  for (int i = 0; i < 21; ++i) {
    uploader_->RecordStructuredData("type/" + std::to_string(i),
                                    std::string("\xfb\xff", 2));
  }
  uploader_->RecordOfflineData("type/offline", "ab");
  EXPECT_EQ(20u, uploader_->log_item_count());
  // The first fails and stays; at the next tick the 2xx replies drain the
  // queue back to back.
  transport_->Add({503, "later"});
  uploader_->Upload();
  loop_.RunUntilIdle();
  EXPECT_EQ(20u, uploader_->log_item_count());
  for (int i = 0; i < 20; ++i) transport_->Add({200, "{}"});
  uploader_->Upload();
  loop_.RunUntilIdle();
  EXPECT_EQ(0u, uploader_->log_item_count());
  ASSERT_EQ(21u, transport_->urls().size());
  // Items 0 and 1 were pushed out by the 21st and 22nd.
  EXPECT_EQ("https://metrics.example/v2/devices/dev1/structuredLogs",
            transport_->urls()[0]);
  EXPECT_EQ(R"({"typeUrl":"type/2","value":"-_8="})", transport_->bodies()[1]);
  EXPECT_EQ("https://metrics.example/v2/devices/dev1/writeLogs",
            transport_->urls()[20]);
  nlohmann::json offline = Body(20);
  EXPECT_EQ(
      R"({"hardwareId":"quill","softwareVersion":"1.2.3","updateChannel":"unknown"})",
      offline["properties"].dump());
  EXPECT_EQ(R"([{"typeUrl":"type/offline","value":"YWI="}])",
            offline["writeLog"].dump());
  EXPECT_TRUE(offline["deviceTimestamp"]["seconds"].is_number_integer());
}

TEST_F(UploaderTest, StartTimeIsKeptAcrossRestartsAndSurvivesAnUnwritableFile) {
  Record("m", stavro::Any(int32_t{1}));
  transport_->Add({200, "{}"});
  uploader_->Upload();  // Makes the start time's directory.
  loop_.RunUntilIdle();
  std::string stored;
  ASSERT_TRUE(base::ReadFileToString(start_time_path_, &stored));
  const int64_t first_seconds =
      Body(0)["metricPoints"][0]["points"][0]["startTime"]["seconds"]
          .get<int64_t>();
  // Microseconds since 1601.
  EXPECT_EQ(std::to_string(first_seconds),
            std::to_string(std::stoll(stored) / 1000000 - 11644473600LL));

  // A new uploader reads it back and keeps it.
  loop_.FastForwardBy(base::TimeDelta::Seconds(100));
  uploader_ = MakeUploader();
  Record("m", stavro::Any(int32_t{2}));
  transport_->Add({200, "{}"});
  uploader_->Upload();
  loop_.RunUntilIdle();
  EXPECT_EQ(first_seconds,
            Body(1)["metricPoints"][0]["points"][0]["startTime"]["seconds"]
                .get<int64_t>());

  // No place for the file: the time is kept in memory, nothing crashes.
  ASSERT_TRUE(base::DeleteFile(start_time_path_));
  ASSERT_TRUE(base::CreateDirectory(start_time_path_ / "in the way"));
  uploader_ = MakeUploader();
  logging::ScopedLogCapture log;
  for (int i = 0; i < 2; ++i) {
    Record("m", stavro::Any(int32_t{3}));
    transport_->Add({200, "{}"});
    uploader_->Upload();
    loop_.RunUntilIdle();
  }
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_ERROR, "Unable to save start time"));
  EXPECT_EQ(Body(2)["metricPoints"][0]["points"][0]["startTime"],
            Body(3)["metricPoints"][0]["points"][0]["startTime"]);
}

// A start time that someone else could have put there, or that no clock
// gives, is no start time: the directory is made again as the daemon's own
// and the next batch starts a new one. One of the daemon's own that nobody
// else could write (earlier versions made it 0755) is only tightened, and
// its start time kept.
TEST_F(UploaderTest, StartTimeIsTakenOnlyFromTheDaemonsOwnDirectory) {
  const base::FilePath directory = start_time_path_.parent_path();
  const base::FilePath elsewhere = base::FilePath(dir_.path()) / "elsewhere";
  const std::string forged = "13000000000000000";  // 2012
  const int64_t forged_seconds = 13000000000LL - 11644473600LL;
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: this user
    bool symlink;
    std::string value;
    bool kept;
  } kCases[] = {
      {"its own", 0700, 0, false, forged, true},
      {"readable by others", 0755, 0, false, forged, true},
      {"readable by its group", 0750, 0, false, forged, true},
      {"open to all", 0777, 0, false, forged, false},
      {"writable by its group", 0770, 0, false, forged, false},
      {"sticky and open to all", 01777, 0, false, forged, false},
      {"a link to another directory", 0700, 0, true, forged, false},
      {"before 1601", 0700, 0, false, "-9223372036854775808", false},
      {"before 1970", 0700, 0, false, "11644473599999999", false},
      {"far ahead", 0700, 0, false, "9223372036854775807", false},
      // Last: without root the test ends here.
      {"someone else's", 0700, 65534, false, forged, false},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    uploader_.reset();
    ASSERT_TRUE(base::DeletePathRecursively(directory));
    ASSERT_TRUE(base::DeletePathRecursively(elsewhere));
    const base::FilePath made = test.symlink ? elsewhere : directory;
    ASSERT_TRUE(base::CreateDirectory(made));
    ASSERT_TRUE(
        base::WriteFile(made / start_time_path_.filename(), test.value));
    ASSERT_EQ(0, chmod(made.c_str(), test.mode));
    if (test.owner != 0 && chown(made.c_str(), test.owner, test.owner) != 0) {
      AP_SKIP_WITHOUT_PRIVILEGE("needs root to give a directory away");
    }
    if (test.symlink) {
      ASSERT_EQ(0, symlink(elsewhere.c_str(), directory.c_str()));
    }
    logging::ScopedLogCapture log;
    uploader_ = MakeUploader();
    EXPECT_EQ(test.kept, log.Contains("Loaded start time"));
    Record("m", stavro::Any(int32_t{1}));
    transport_->Add({200, "{}"});
    uploader_->Upload();
    loop_.RunUntilIdle();
    const int64_t seconds =
        Body(transport_->bodies().size() -
             1)["metricPoints"][0]["points"][0]["startTime"]["seconds"]
            .get<int64_t>();
    if (test.kept) {
      EXPECT_EQ(forged_seconds, seconds);
    } else {
      EXPECT_NEAR(seconds, loop_.clock()->Now().ToTimeT(), 5);
    }
    struct stat info;
    ASSERT_EQ(0, lstat(directory.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 07777);
    EXPECT_EQ(geteuid(), info.st_uid);
    if (test.symlink) {
      // What the link pointed at is left alone.
      std::string kept;
      ASSERT_TRUE(base::ReadFileToString(
          elsewhere / start_time_path_.filename(), &kept));
      EXPECT_EQ(forged, kept);
    }
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
