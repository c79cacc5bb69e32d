// The set-up, diagnostics, attestation, developer and welcome-mat endpoints
// of the real portico behind the real web router, with the real helmsman
// where the configuration matters and fakes of the other services.

#include <gmock/gmock.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ap-daemons/portico/portico_process_test.h"
#include "ap/common/encoding.h"
#include "ap/proto/storage.pb.h"
#include "platform/attestation/attestation.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"
#include "platform/metrics/metrics_library.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes_client.h"
#include "testing/gzip.h"
#include "testing/http_client.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeTessaly;
using aptest::HttpResult;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kProtobuf[] = "application/x-protobuf";
constexpr char kOverride[] = "/mnt/stateful_partition/etc/lsb-release";

using aptest::Gunzip;

// Bytes gzip cannot shrink, so the stream is as large as the report.
std::string RandomBytes(size_t size) {
  std::mt19937 random(size);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class PorticoEndpointsTest : public PorticoProcessTest {
 protected:
  // The GetReport calls the diagnostics daemon's fake has taken.
  size_t ReportCalls() {
    size_t count = 0;
    for (const std::string& line : fakes_client_->GetRecord("diagnostics")) {
      count += line.rfind("GetReport", 0) == 0;
    }
    return count;
  }

  // The fakes alone, without a controller.
  void StartFakes(const std::vector<std::string>& fakes) {
    ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(), fakes));
  }
  // helmsman and the fakes every endpoint here talks to.
  void StartNode() {
    ASSERT_NO_FATAL_FAILURE(StartController(
        {"plovenix", "tessaly", "update-engine", "update-manager",
         "audio-visual", "diagnostics", "attestation"}));
  }

  HttpResult Post(const std::string& path, const std::string& body) {
    return Request("http", "POST", path, body);
  }
  // A request of another client's, from |address|: a POST when |body| is
  // not empty.
  HttpResult FetchFrom(const std::string& address, const std::string& path,
                       const std::string& body = "") {
    aptest::HttpRequest request;
    if (!body.empty()) request.method = "POST";
    request.url = router_.Url("http") + "/api/v1/" + path;
    request.headers = {"Host: localhost", "X-XSRF-Protection: 1"};
    request.body = body;
    request.source_address = address;
    return aptest::HttpFetch(request);
  }

  // The samples portico sent so far.
  std::vector<metrics::MetricSample> Samples() {
    std::vector<metrics::MetricSample> samples;
    metrics::ReadMetricsEvents(
        base::FilePath(root_->Resolve(metrics::kMetricsEventsPath)), &samples);
    return samples;
  }
  // "sample/max" of each sample of |name|.
  std::vector<std::string> SampleTexts(const std::string& name) {
    std::vector<std::string> texts;
    for (const auto& s : Samples()) {
      if (s.name == name) {
        texts.push_back(std::to_string(s.sample) + "/" + std::to_string(s.max));
      }
    }
    return texts;
  }

  bool CallTessaly(const std::string& method,
                   const std::vector<std::string>& args = {}) {
    return fakes_client_->CallFakeMethod(FakeTessaly::kControlPath,
                                         FakeTessaly::kControlInterface, method,
                                         args);
  }
  // Registers the device as the cloud-registration daemon would.
  void Register() {
    dbus::ObjectProxy* manager = bus_->GetObjectProxy(
        FakeTessaly::kService, dbus::ObjectPath(FakeTessaly::kManagerPath));
    dbus::MethodCall call(*manager, FakeTessaly::kManagerInterface,
                          "RegisterDevice");
    dbus::MessageWriter(&call).AppendString("ticket");
    ASSERT_TRUE(manager->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT));
  }

  // Repeats |fetch| until |done| holds for its result (portico follows the
  // controller and the cloud daemon a little later).
  template <typename Fetch, typename Done>
  HttpResult Await(Fetch fetch, Done done) {
    HttpResult result;
    for (int i = 0; i < 300; ++i) {
      result = fetch();
      if (done(result)) break;
      usleep(10000);
    }
    return result;
  }
};

TEST_F(PorticoEndpointsTest, RegisterDevice) {
  ASSERT_NO_FATAL_FAILURE(StartFakes({"tessaly"}));
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  const std::string kValid = R"({"displayName":"Den","ticketId":"t-1"})";
  const struct {
    const char* script_method;  // Fails once when set.
    std::string body;
    long status;
    json answer;
    int result;
  } kCases[] = {
      {nullptr, R"({"displayName":"","ticketId":"t-1"})", 400, json::object(),
       1},
      {nullptr, R"({"ticketId":"t-1"})", 400, json::object(), 1},
      {nullptr, R"({"displayName":"Den","ticketId":5})", 400, json::object(),
       2},
      {"CheckDeviceRegistered", kValid, 500, {{"errorMessage", "down"}}, 3},
      {"UpdateDeviceInfo", kValid, 400, {{"errorMessage", "down"}}, 5},
      {"RegisterDevice",
       kValid,
       500,
       {{"ticketId", "t-1"}, {"errorMessage", "down"}},
       7},
      {nullptr,
       kValid,
       200,
       {{"ticketId", "t-1"}, {"deviceId", "fake-device-id"}},
       0},
      {nullptr, kValid, 403, json::object(), 4},
  };
  std::vector<std::string> expected_results;
  for (const auto& c : kCases) {
    if (c.script_method) {
      ASSERT_TRUE(fakes_client_->Script(
          "tessaly", c.script_method,
          "once:error:org.freedesktop.DBus.Error.Failed:down"));
    }
    HttpResult result = Post("register-device", c.body);
    EXPECT_EQ(result.status, c.status) << c.body << " " << c.result;
    EXPECT_EQ(json::parse(result.body, nullptr, false), c.answer)
        << result.body << " " << c.result;
    expected_results.push_back(std::to_string(c.result) + "/8");
  }
  EXPECT_EQ(SampleTexts("AccessPoint.LocalApi.RegisterDeviceResult"),
            expected_results);
  // Every request counts first; the name was set before each registration
  // attempt, and not again once registered.
  std::vector<metrics::MetricSample> samples = Samples();
  ASSERT_EQ(samples.size(), 2 * std::size(kCases));
  for (size_t i = 0; i < samples.size(); i += 2) {
    EXPECT_EQ(samples[i].name, "AccessPoint.LocalApi.Event");
    EXPECT_EQ(samples[i].sample, 0);
    EXPECT_EQ(samples[i].max, 2);
  }
  std::vector<std::string> calls;
  for (const std::string& line : fakes_client_->GetRecord("tessaly")) {
    if (line.rfind("UpdateDeviceInfo", 0) == 0 ||
        line.rfind("RegisterDevice", 0) == 0) {
      calls.push_back(line);
    }
  }
  EXPECT_THAT(calls,
              ElementsAre("UpdateDeviceInfo Den||", "UpdateDeviceInfo Den||",
                          "RegisterDevice t-1", "UpdateDeviceInfo Den||",
                          "RegisterDevice t-1"));

  // Without the daemon's Manager the cloud device's own error comes back.
  ASSERT_TRUE(CallTessaly("WithdrawManager"));
  HttpResult result =
      Await([&] { return Post("register-device", kValid); },
            [](const HttpResult& r) { return r.status == 500; });
  EXPECT_EQ(result.status, 500);
  EXPECT_EQ(json::parse(result.body, nullptr, false),
            json({{"errorMessage", "Tessaly is not available"}}));
}

TEST_F(PorticoEndpointsTest, SetLedState) {
  ASSERT_NO_FATAL_FAILURE(StartFakes({"tessaly", "audio-visual"}));
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  const struct {
    const char* body;
    long status;
  } kCases[] = {
      {R"({"name":"setup_activity","timeoutSeconds":"30"})", 200},
      {R"({"name":"setup_activity","timeoutSeconds":"0"})", 200},
      {R"({"name":"setup_activity","timeoutSeconds":30})", 400},
      {R"({"name":"setup_activity","timeoutSeconds":"-1"})", 400},
      {R"({"name":"setup_activity","timeoutSeconds":"3x"})", 400},
      {R"({"name":"setup_activity","timeoutSeconds":"4294967296"})", 400},
      {R"({"name":"setup_activity"})", 400},
      {R"({"name":"vox","timeoutSeconds":"30"})", 400},
      {R"({"name":"","timeoutSeconds":"30"})", 400},
      {R"({"timeoutSeconds":"30"})", 400},
  };
  for (const auto& c : kCases) {
    HttpResult result = Post("set-led-state", c.body);
    EXPECT_EQ(result.status, c.status) << c.body;
    EXPECT_EQ(result.body, "{}") << c.body;
  }
  // The light daemon saw only the accepted ones, as (category, "", seconds).
  EXPECT_THAT(fakes_client_->GetRecord("audio-visual"),
              ElementsAre("SetLedState setup_activity  30",
                          "SetLedState setup_activity  0"));
  // A failing light daemon gives 500.
  ASSERT_TRUE(fakes_client_->Script(
      "audio-visual", "SetLedState",
      "once:error:org.freedesktop.DBus.Error.Failed:broken"));
  EXPECT_EQ(
      Post("set-led-state", R"({"name":"setup_activity","timeoutSeconds":"5"})")
          .status,
      500);
  EXPECT_THAT(Log(),
              HasSubstr("Failed to apply led state of setup_activity: broken"));
}

TEST_F(PorticoEndpointsTest, DiagnosticReportWithoutTheService) {
  ASSERT_NO_FATAL_FAILURE(StartFakes({"tessaly"}));
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  for (const char* protocol_handler : {"http", "http-station-mode"}) {
    HttpResult result = Get(protocol_handler, "diagnostic-report");
    EXPECT_EQ(result.status, 503) << protocol_handler;
    EXPECT_EQ(result.body, "Diagnostics service unavailable");
  }
}

TEST_F(PorticoEndpointsTest, DiagnosticReportStreams) {
  ASSERT_NO_FATAL_FAILURE(
      StartFakes({"tessaly", "diagnostics", "audio-visual"}));
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  // Waiting for portico fetched reports too; each sends its time after its
  // answer, so the count is taken once the waiting's reports have sent theirs.
  const char kElapsed[] = "AccessPoint.DiagnosticReport.ElapsedMs";
  size_t probes = 0;
  for (const std::string& line : fakes_client_->GetRecord("diagnostics")) {
    if (line.rfind("GetReport", 0) == 0) ++probes;
  }
  for (int i = 0; i < 250 && SampleTexts(kElapsed).size() < probes; ++i) {
    usleep(20000);
  }
  const size_t elapsed_before = SampleTexts(kElapsed).size();
  // A small report, and one several times larger than a pipe holds from a
  // daemon that answers only once it has written everything.
  const std::string small = "small diagnostic report";
  const std::string large = RandomBytes(3 * 1024 * 1024);
  const struct {
    const std::string* report;
    const char* reply;
    const char* protocol_handler;
  } kReports[] = {
      {&small, "", "http"},
      {&large, "after-write", "http"},
      {&small, "after-write", "http-station-mode"},
  };
  for (const auto& c : kReports) {
    ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "report",
                                        base::HexEncode(*c.report)));
    ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "reply", c.reply));
    HttpResult result = Get(c.protocol_handler, "diagnostic-report");
    EXPECT_EQ(result.status, 200) << c.reply << " " << Log();
    EXPECT_EQ(result.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(result.content_type, kProtobuf);
    EXPECT_TRUE(Gunzip(result.body) == *c.report)
        << c.report->size() << " bytes expected, " << result.body.size()
        << " received";
  }

  // A slow report streams while other requests are answered.
  ASSERT_TRUE(fakes_client_->SetValue(
      "diagnostics", "report", base::HexEncode(RandomBytes(640 * 1024))));
  ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "pace_ms", "300"));
  std::atomic<bool> done{false};
  HttpResult slow;
  std::thread fetch([&] {
    slow = Get("http", "diagnostic-report");
    done = true;
  });
  usleep(300000);
  HttpResult led = Post("set-led-state",
                        R"({"name":"setup_activity","timeoutSeconds":"1"})");
  const bool answered_meanwhile = !done;
  fetch.join();
  EXPECT_EQ(led.status, 200);
  EXPECT_TRUE(answered_meanwhile);
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(Gunzip(slow.body).size(), 640u * 1024);

  // Each success sent its time; a failed report sends none.
  ASSERT_TRUE(fakes_client_->Script(
      "diagnostics", "GetReport",
      "once:error:org.freedesktop.DBus.Error.Failed:no report"));
  ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "pace_ms", ""));
  ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "reply", ""));
  HttpResult failed = Get("http", "diagnostic-report");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body == "Failed to generate diagnostic report");
  for (const auto& s : Samples()) {
    if (s.name != kElapsed) continue;
    EXPECT_EQ(s.type, metrics::MetricSample::Type::kHistogram);
    EXPECT_EQ(s.min, 0);
    EXPECT_EQ(s.max, 30000);
    EXPECT_EQ(s.buckets, 50);
    EXPECT_GE(s.sample, 0);
  }
  EXPECT_EQ(SampleTexts(kElapsed).size(), elapsed_before + 4);
}

// The diagnostics daemon shares the report it is collecting with every
// call that comes meanwhile, and portico hands it every request at once:
// clients that ask on connection after connection, from three addresses,
// fill what the web router lets each of their addresses have waiting and
// leave every other address the report, the one before them and the next.
TEST_F(PorticoEndpointsTest, ReportReadersAreServedWhileThreeClientsLoop) {
  ASSERT_NO_FATAL_FAILURE(
      StartFakes({"tessaly", "diagnostics", "audio-visual"}));
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  const std::string report = "the report being collected";
  ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "report",
                                      base::HexEncode(report)));
  auto get_from = [&](const std::string& address) {
    return FetchFrom(address, "diagnostic-report");
  };
  // Calls are held as the daemon holds them while it collects.
  ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "reply", "held"));
  const size_t before = ReportCalls();
  // What one address may have waiting at a listener of 128 connections.
  constexpr size_t kPerAddress = 8;
  constexpr size_t kLooping = 3 * kPerAddress;
  constexpr size_t kReaders = 5;
  std::vector<std::thread> threads;
  std::vector<HttpResult> results(kLooping + kReaders);
  // Whatever fails, the requests end with the test.
  struct Joiner {
    std::function<void()> release;
    std::vector<std::thread>* threads;
    ~Joiner() {
      release();
      for (std::thread& thread : *threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } joiner{[&] { fakes_client_->SetValue("diagnostics", "reply", ""); },
           &threads};
  auto start = [&](size_t i, const std::string& address) {
    threads.emplace_back([&, i, address] { results[i] = get_from(address); });
  };
  auto wait_for_calls = [&](size_t count) {
    for (int i = 0; i < 3000 && ReportCalls() < before + count; ++i) {
      usleep(10000);
    }
    return ReportCalls() == before + count;
  };
  // A reader before the loops, ...
  start(kLooping, "127.0.0.10");
  ASSERT_TRUE(wait_for_calls(1)) << Log();
  // ... three addresses with all they may have waiting, ...
  for (size_t i = 0; i < kLooping; ++i) {
    start(i, "127.0.0." + std::to_string(1 + i / kPerAddress));
  }
  ASSERT_TRUE(wait_for_calls(1 + kLooping)) << Log();
  // ... past which their next request is refused at once, by the router ...
  const HttpResult refused = get_from("127.0.0.2");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Service Unavailable");
  EXPECT_EQ(ReportCalls(), before + 1 + kLooping);
  // ... while the readers of other addresses reach the daemon.
  for (size_t i = 1; i < kReaders; ++i) {
    start(kLooping + i, "127.0.0." + std::to_string(10 + i));
  }
  ASSERT_TRUE(wait_for_calls(kLooping + kReaders)) << Log();

  // Once the daemon answers, every one of them has the report, and so has
  // the next request of a looping address.
  ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "reply", ""));
  for (std::thread& thread : threads) thread.join();
  for (const HttpResult& result : results) {
    EXPECT_EQ(result.status, 200) << result.body << result.error;
    EXPECT_TRUE(Gunzip(result.body) == report);
  }
  const HttpResult next = get_from("127.0.0.2");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_TRUE(Gunzip(next.body) == report);
}

// The bus lets a connection have 128 calls unanswered: portico keeps its
// report calls to a share of that, holds the requests past it until
// earlier calls are answered, and its other calls go through meanwhile.
TEST_F(PorticoEndpointsTest, ReportRequestsPastTheCallsInFlightWaitTheirTurn) {
  ASSERT_NO_FATAL_FAILURE(
      StartFakes({"tessaly", "diagnostics", "audio-visual"}));
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  const std::string report = "the report of its turn";
  ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "report",
                                      base::HexEncode(report)));
  ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "reply", "held"));
  const size_t before = ReportCalls();
  // What portico has unanswered at once, and what the router lets each
  // address have waiting.
  constexpr size_t kInFlight = 32;
  constexpr size_t kPerAddress = 8;
  constexpr size_t kRequests = 6 * kPerAddress;
  std::vector<std::thread> threads;
  std::vector<HttpResult> results(kRequests);
  struct Joiner {
    std::function<void()> release;
    std::vector<std::thread>* threads;
    ~Joiner() {
      release();
      for (std::thread& thread : *threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } joiner{[&] { fakes_client_->SetValue("diagnostics", "reply", ""); },
           &threads};
  for (size_t i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      results[i] = FetchFrom("127.0.0." + std::to_string(1 + i / kPerAddress),
                             "diagnostic-report");
    });
  }
  for (int i = 0; i < 3000 && ReportCalls() < before + kInFlight; ++i) {
    usleep(10000);
  }
  ASSERT_EQ(ReportCalls(), before + kInFlight) << Log();
  // With as many report calls as it keeps unanswered, portico still has
  // the bus for its own calls.
  const HttpResult led =
      FetchFrom("127.0.0.20", "set-led-state",
                R"({"name":"setup_activity","timeoutSeconds":"1"})");
  EXPECT_EQ(led.status, 200) << led.body << led.error;
  EXPECT_EQ(ReportCalls(), before + kInFlight);

  // As the daemon answers, the waiting requests take its room in turn,
  // each with its own call, and every one has the report.
  ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "reply", ""));
  for (std::thread& thread : threads) thread.join();
  for (const HttpResult& result : results) {
    EXPECT_EQ(result.status, 200) << result.body << result.error;
    EXPECT_TRUE(Gunzip(result.body) == report);
  }
  EXPECT_EQ(ReportCalls(), before + kRequests);
  size_t most = 0;
  for (const std::string& line : fakes_client_->GetRecord("diagnostics")) {
    if (line.rfind("GetReport ", 0) == 0) {
      most = std::max<size_t>(most, std::stoul(line.substr(10)));
    }
  }
  EXPECT_EQ(most, kInFlight);
  const HttpResult next = FetchFrom("127.0.0.2", "diagnostic-report");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_TRUE(Gunzip(next.body) == report);
}

// A report with mesh children takes the diagnostics daemon longer than the
// bus's default 25 s on a busy node: the request waits for it.
TEST_F(PorticoEndpointsTest, DiagnosticReportOutlastsTheBusDefault) {
  ASSERT_NO_FATAL_FAILURE(
      StartFakes({"tessaly", "diagnostics", "audio-visual"}));
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  const std::string report = "a report that took its time";
  ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "report",
                                      base::HexEncode(report)));
  // Like the daemon, it writes nothing before it answers.
  ASSERT_TRUE(
      fakes_client_->Script("diagnostics", "GetReport", "once:delay:27000"));
  HttpResult result =
      Request("http", "GET", "diagnostic-report", "", {}, /*timeout=*/50);
  EXPECT_EQ(result.status, 200) << result.body << " " << Log();
  EXPECT_TRUE(Gunzip(result.body) == report);
}

TEST_F(PorticoEndpointsTest, Attestation) {
  ASSERT_NO_FATAL_FAILURE(StartFakes({"tessaly", "attestation"}));
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  // GET bodies are ignored; the key type is always the endpoint's.
  HttpResult result =
      Request("http", "GET", "get-endorsement-information", "junk");
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(result.content_type, kProtobuf);
  attestation::GetEndorsementInfoReply endorsement;
  ASSERT_TRUE(endorsement.ParseFromString(result.body));
  EXPECT_EQ(endorsement.ek_public_key(), "fake-ek-public-key");
  result = Get("http", "get-attestation-information");
  ASSERT_EQ(result.status, 200);
  attestation::GetAttestationKeyInfoReply key_info;
  ASSERT_TRUE(key_info.ParseFromString(result.body));
  EXPECT_EQ(key_info.certificate(), "fake-aik-certificate");

  attestation::ActivateAttestationKeyRequest activate;
  activate.set_key_type(attestation::KEY_TYPE_ECC);
  activate.set_save_certificate(true);
  activate.mutable_encrypted_certificate()->set_asym_ca_contents("ab");
  const std::string body = activate.SerializeAsString();
  const std::string protobuf_type = std::string("Content-Type: ") + kProtobuf;
  const struct {
    std::string body;
    std::string content_type;
    long status;
    std::string answer;
  } kProofs[] = {
      {body, "Content-Type: text/plain", 400, "Unexpected content type"},
      {"\xff\xff\xff", protobuf_type, 400, "Could not parse request body"},
  };
  for (const auto& c : kProofs) {
    result =
        Request("http", "POST", "prove-identity", c.body, {c.content_type});
    EXPECT_EQ(result.status, c.status) << c.answer;
    EXPECT_EQ(result.body, c.answer);
  }
  result = Request("http", "POST", "prove-identity", body, {protobuf_type});
  ASSERT_EQ(result.status, 200);
  attestation::ActivateAttestationKeyReply proof;
  ASSERT_TRUE(proof.ParseFromString(result.body));
  EXPECT_EQ(proof.certificate(), "certificate-for-ab");
  EXPECT_THAT(fakes_client_->GetRecord("attestation"),
              ElementsAre("GetEndorsementInfo key_type=1",
                          "GetAttestationKeyInfo key_type=1",
                          "ActivateAttestationKey key_type=1 "
                          "save_certificate=false 6162 "));

  // Registered: refused, even a malformed proof.
  ASSERT_NO_FATAL_FAILURE(Register());
  for (const char* path :
       {"get-endorsement-information", "get-attestation-information"}) {
    result = Get("http", path);
    EXPECT_EQ(result.status, 403) << path;
    EXPECT_EQ(result.body, "Device is registered");
  }
  result = Request("http", "POST", "prove-identity", "\xff", {protobuf_type});
  EXPECT_EQ(result.status, 403);
  ASSERT_TRUE(CallTessaly("WithdrawManager"));
  result = Await([&] { return Get("http", "get-endorsement-information"); },
                 [](const HttpResult& r) { return r.status == 500; });
  EXPECT_EQ(result.status, 500);
  EXPECT_EQ(result.body, "Failed to check device registration");
  EXPECT_EQ(fakes_client_->GetRecord("attestation").size(), 3u);
}

TEST_F(PorticoEndpointsTest, DeveloperConfiguration) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  HttpResult result =
      Await([&] { return Get("http", "developer-configuration"); },
            [](const HttpResult& r) { return r.status == 200; });
  EXPECT_EQ(json::parse(result.body, nullptr, false),
            json({{"apiEnvironment", "production"},
                  {"autoUpdateUrl", "https://au.example/"}}));

  // The environment: not while registered, checked before the name.
  const struct {
    const char* status;
    const char* body;
    long expected;
  } kEnvironments[] = {
      {"connected", R"({"apiEnvironment":"staging"})", 403},
      {"connected", R"({"apiEnvironment":"bogus"})", 403},
      {"unconfigured", R"({"apiEnvironment":"bogus"})", 400},
      {"unconfigured", R"({"apiEnvironment":"staging"})", 200},
  };
  for (const auto& c : kEnvironments) {
    ASSERT_TRUE(CallTessaly("SetStatus", {c.status}));
    result = Await([&] { return Post("developer-configuration", c.body); },
                   [&](const HttpResult& r) { return r.status == c.expected; });
    EXPECT_EQ(result.status, c.expected) << c.status << " " << c.body;
    EXPECT_EQ(StoredConfiguration().api_environment(),
              c.expected == 200
                  ? DeviceConfiguration::API_ENVIRONMENT_STAGING
                  : DeviceConfiguration::API_ENVIRONMENT_PRODUCTION)
        << c.body;
  }

  // The update server: only in developer mode.
  const std::string override_path = root_->Resolve(kOverride);
  EXPECT_EQ(Post("developer-configuration", R"({"autoUpdateUrl":7})").status,
            400);
  EXPECT_THAT(Log(), HasSubstr("Invalid request for key: \"autoUpdateUrl\""));
  EXPECT_EQ(Post("developer-configuration", R"({"autoUpdateUrl":"https://x/"})")
                .status,
            403);
  EXPECT_FALSE(base::PathExists(base::FilePath(override_path)));

  SetDeveloperMode(true);
  ASSERT_TRUE(fakes_client_->ClearRecord("upstart"));
  for (int i = 0; i < 2; ++i) {
    result = Post("developer-configuration",
                  R"({"autoUpdateUrl":"https://dev-au.example/?a=1"})");
    EXPECT_EQ(result.status, 200) << Log();
  }
  std::string saved;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(override_path), &saved));
  EXPECT_EQ(saved,
            "QUORVANE_AUSERVER=https://dev-au.example/?a=1\n"
            "QUORVANE_RELEASE_TRACK=beta-channel\n"
            "QUORVANE_RELEASE_VERSION=1.2.3\n");
  struct stat st;
  ASSERT_EQ(stat(override_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Stopped, then started, each time (nothing runs before the first).
  std::vector<std::string> jobs;
  for (const std::string& line : fakes_client_->GetRecord("upstart")) {
    if (line.rfind("Stop ", 0) == 0 || line.rfind("Start ", 0) == 0) {
      jobs.push_back(line);
    }
  }
  EXPECT_THAT(jobs, ElementsAre("Start update-engine wait=true",
                                "Stop update-engine wait=true",
                                "Start update-engine wait=true"));

  // A line feed (or any control character) would add keys to the file.
  for (const char* body :
       {R"({"autoUpdateUrl":"https://evil/\nQUORVANE_RELEASE_TRACK=x"})",
        R"({"autoUpdateUrl":"https://evil/\r"})"}) {
    EXPECT_EQ(Post("developer-configuration", body).status, 400) << body;
  }
  std::string after;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(override_path), &after));
  EXPECT_EQ(after, saved);
  EXPECT_EQ(json::parse(Get("http", "developer-configuration").body),
            json({{"apiEnvironment", "staging"},
                  {"autoUpdateUrl", "https://dev-au.example/?a=1"}}));
  EXPECT_EQ(Post("developer-configuration", "{}").status, 200);
}

TEST_F(PorticoEndpointsTest, WelcomeMat) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  const std::string salt = "0123456789abcdef";
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_id_salt", salt));
  ASSERT_NO_FATAL_FAILURE(StartPortico());
  for (const char* protocol_handler : {"http", "http-guest"}) {
    HttpResult result =
        Await([&] { return Get(protocol_handler, "welcome-mat"); },
              [](const HttpResult& r) { return r.status == 200; });
    EXPECT_EQ(result.body, R"({"enabled":false})") << protocol_handler;
  }

  DeviceConfiguration configuration = StoredConfiguration();
  GuestNetwork* guest = configuration.mutable_guest_network();
  guest->mutable_welcome_mat()->set_enabled(true);
  guest->mutable_welcome_mat()->set_title("Welcome");
  guest->mutable_welcome_mat()->set_introduction_text("Hello guests");
  guest->mutable_welcome_mat()->set_photo_url("https://photo.example/p.jpg");
  for (const auto& [mac, properties] :
       std::vector<std::pair<std::string, std::string>>{
           {"AA:BB:CC:00:11:22", "printer"},
           {"not a mac", "broken"},
           {"aa-bb-cc-00-11-33", "speaker"}}) {
    GuestNetwork::SharedStation* station = guest->add_shared_station();
    station->set_mac_address(mac);
    station->set_welcome_mat_properties(properties);
  }
  ASSERT_TRUE(Store(configuration));
  for (const auto& handler : std::vector<std::pair<std::string, bool>>{
           {"http", false}, {"http-guest", true}}) {
    // A lambda may not capture a structured binding before C++20.
    const std::string& protocol_handler = handler.first;
    const bool on_guest = handler.second;
    HttpResult result =
        Await([&] { return Get(protocol_handler, "welcome-mat"); },
              [](const HttpResult& r) { return r.body.size() > 20; });
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(json::parse(result.body, nullptr, false),
              json({{"enabled", true},
                    {"title", "Welcome"},
                    {"introductionText", "Hello guests"},
                    {"photoUrl", "https://photo.example/p.jpg"},
                    {"sharedStations",
                     {{{"id", Sha256HexString(salt + "aabbcc001122")},
                       {"properties", "printer"}},
                      {{"id", Sha256HexString(salt + "aabbcc001133")},
                       {"properties", "speaker"}}}},
                    {"requesterInfo", {{"onGuestNetwork", on_guest}}}}))
        << protocol_handler;
  }
  // Said once by each of the two handlers, however often guests ask.
  const std::string log = Log();
  size_t warnings = 0;
  for (size_t at = log.find("\"not a mac\""); at != std::string::npos;
       at = log.find("\"not a mac\"", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
  ASSERT_TRUE(portico_.IsRunning());

  // Which origins may read the answer: on a development channel the
  // development origins too; in developer mode every origin.
  const char kDevice[] = "http://tarnwell.local-device";
  const char kDevelopment[] = "http://welcome-mat.dev.quorvane.example";
  const char kOther[] = "http://elsewhere.example";
  const struct {
    const char* track;
    bool developer;
    const char* origin;
    bool allowed;
  } kOrigins[] = {
      {"beta-channel", false, kDevice, true},
      {"beta-channel", false, kDevelopment, true},
      {"beta-channel", false, kOther, false},
      {"stable-channel", false, kDevice, true},
      {"stable-channel", false, kDevelopment, false},
      {"stable-channel", true, kOther, true},
      // Without an Origin header developer mode echoes the empty one: the
      // header reaches the client with an empty value.
      {"stable-channel", true, "", true},
  };
  std::string running;
  for (const auto& c : kOrigins) {
    const std::string setup =
        std::string(c.track) + (c.developer ? "+dev" : "");
    if (setup != running) {
      ASSERT_TRUE(SetReleaseTrack(c.track));
      SetDeveloperMode(c.developer);
      ASSERT_NO_FATAL_FAILURE(StartPortico());
      running = setup;
    }
    for (const char* protocol_handler : {"http", "http-guest"}) {
      std::vector<std::string> headers;
      if (*c.origin) headers.push_back(std::string("Origin: ") + c.origin);
      HttpResult result =
          Await([&] { return Get(protocol_handler, "welcome-mat", headers); },
                [](const HttpResult& r) { return r.status == 200; });
      EXPECT_EQ(result.status, 200);
      const bool has_header = std::any_of(
          result.headers.begin(), result.headers.end(),
          [](const std::string& line) {
            return strncasecmp(line.c_str(),
                               "Access-Control-Allow-Origin:", 28) == 0;
          });
      EXPECT_EQ(has_header, c.allowed) << setup << " " << c.origin;
      if (c.allowed) {
        EXPECT_EQ(result.Header("Access-Control-Allow-Origin"), c.origin);
      }
    }
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
