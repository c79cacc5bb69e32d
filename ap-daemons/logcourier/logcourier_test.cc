// The logcourier binary on a private bus with the fakes program's
// cloud-registration daemon, clock and cloud HTTP services: the token
// requests it makes, the credentials command, the cloud state, and what
// reaches the metric and log service from D-Bus calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ap-daemons/logcourier/logcourier_daemon.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/any.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_cloud_http.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes/fake_tlsdate.h"
#include "testing/fakes/variant_text.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeCloudHttp;
using aptest::FakeTessaly;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kRefreshForm[] =
    "refresh_token=stored-token&client_id=the-client&client_secret=the-secret"
    "&grant_type=refresh_token";

std::string CredentialsState(bool provisioned, bool any_nonce = false) {
  std::string text = aptest::VariantText(stavro::VariantDictionary{
      {kCredentialsStateKey,
       stavro::VariantDictionary{{"_provisioned", provisioned},
                                 {"_nonce", int32_t{0}}}}});
  return any_nonce ? text.substr(0, text.find("_nonce")) : text;
}

class LogcourierTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    ASSERT_TRUE(root_->CreateDirectory("/var/lib/ap/tallyrum"));
    ASSERT_TRUE(root_->WriteFile("/etc/lsb-release",
                                 "QUORVANE_RELEASE_VERSION=9.8.7\n"));
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, bus_.get(),
                           {FakeTessaly::kName, aptest::FakeTlsdate::kName,
                            FakeCloudHttp::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    ASSERT_TRUE(
        fakes_->SetValue(aptest::FakeTlsdate::kName, "source", "network"));
    ASSERT_TRUE(base::ReadFileToString(
        base::FilePath(root_->Resolve(FakeCloudHttp::kUrlFile)), &cloud_url_));
    ASSERT_TRUE(root_->WriteFile(
        "/etc/ap/oauth2.conf",
        "OAUTH2_TOKEN_URL=" + cloud_url_ + FakeCloudHttp::kTokenPath + "\n"));
    WriteConfiguration("1");
  }

  void TearDown() override {
    logcourier_.Terminate();
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  void WriteConfiguration(const std::string& interval) {
    ASSERT_TRUE(root_->WriteFile(
        kConfigurationFile,
        "TALLYRUM_CLIENT_ID=the-client\nTALLYRUM_CLIENT_SECRET=the-secret\n"
        "TALLYRUM_SCOPE=the-scope\nTALLYRUM_URL=" +
            cloud_url_ + "/v2/devices/\nTALLYRUM_UPLOAD_INTERVAL_IN_SECONDS=" +
            interval + "\n"));
  }

  void StartLogcourier() {
    ASSERT_TRUE(logcourier_.Start(
        {"/bin/sh", "-c",
         std::string("exec '") + AP_LOGCOURIER_PATH + "' 2>>'" +
             root_->Resolve("/logcourier.log") + "'"}));
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      return !bus_->GetServiceOwnerAndBlock(
                      org::salvetto::ap::Tallyrum::kServiceName)
                  .empty() ||
             !logcourier_.IsRunning();
    }));
    ASSERT_TRUE(logcourier_.IsRunning()) << Log();
  }

  // The cloud-registration fake registers the device.
  void RegisterDevice() {
    dbus::ObjectProxy* manager = bus_->GetObjectProxy(
        FakeTessaly::kService, dbus::ObjectPath(FakeTessaly::kManagerPath));
    dbus::MethodCall call(*manager, FakeTessaly::kManagerInterface,
                          "RegisterDevice");
    dbus::MessageWriter(&call).AppendString("ticket");
    ASSERT_TRUE(manager->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT));
  }

  std::string Log() const {
    std::string log;
    base::ReadFileToString(base::FilePath(root_->Resolve("/logcourier.log")),
                           &log);
    return log;
  }

  // The cloud's requests, "POST PATH AUTHORIZATION BODY".
  std::vector<std::string> Requests(const std::string& path_part = "") {
    std::vector<std::string> requests;
    for (const std::string& line : fakes_->GetRecord(FakeCloudHttp::kName)) {
      if (line.find(path_part) != std::string::npos) requests.push_back(line);
    }
    return requests;
  }
  std::vector<std::string> TokenRequests() {
    return Requests(FakeCloudHttp::kTokenPath);
  }
  bool WaitFor(const std::function<bool()>& condition) {
    bool met = aptest::RunLoopUntil(condition);
    EXPECT_TRUE(met) << "requests:\n"
                     << ::testing::PrintToString(Requests()) << "\nlog:\n"
                     << Log();
    return met;
  }

  std::vector<std::string> States() {
    std::vector<std::string> states;
    for (const stavro::Any& value :
         fakes_->GetRecordedValues(FakeTessaly::kName)) {
      states.push_back(
          aptest::VariantText(value.Get<stavro::VariantDictionary>()));
    }
    return states;
  }
  std::vector<std::string> CommandCalls() {
    std::vector<std::string> calls;
    for (const std::string& line : fakes_->GetRecord(FakeTessaly::kName)) {
      if (line.rfind("SetProgress", 0) == 0 || line.rfind("Complete", 0) == 0 ||
          line.rfind("Abort", 0) == 0) {
        calls.push_back(line);
      }
    }
    return calls;
  }

  // Calls a method of the uploader; true for an empty success reply.
  bool Call(const std::string& method,
            const std::function<void(dbus::MessageWriter*)>& append) {
    dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
        org::salvetto::ap::Tallyrum::kServiceName,
        dbus::ObjectPath(org::salvetto::ap::Tallyrum::kManagerPath));
    dbus::MethodCall call(
        *proxy, org::salvetto::ap::Tallyrum::kManagerInterface, method);
    dbus::MessageWriter writer(&call);
    append(&writer);
    std::unique_ptr<dbus::Response> response = proxy->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
    return response && !dbus::MessageReader(response.get()).HasMoreData();
  }
  bool RecordMetric(const std::string& name,
                    const std::map<std::string, std::string>& labels,
                    const stavro::Any& value) {
    return Call("RecordMetric", [&](dbus::MessageWriter* writer) {
      stavro::dbus_utils::AppendValueToWriter(writer, name);
      stavro::dbus_utils::AppendValueToWriter(writer, labels);
      stavro::dbus_utils::AppendValueToWriterAsVariant(writer, value);
    });
  }
  bool RecordData(const std::string& method, const std::string& type_url,
                  const std::string& bytes) {
    return Call(method, [&](dbus::MessageWriter* writer) {
      writer->AppendString(type_url);
      writer->AppendArrayOfBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 bytes.size());
    });
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  aptest::ChildProcess logcourier_;
  std::string cloud_url_;
};

TEST_F(LogcourierTest, StoredTokenIsRefreshedAndAuthorisesUploads) {
  ASSERT_TRUE(root_->WriteFile(kRefreshTokenFile, "stored-token"));
  RegisterDevice();
  ASSERT_NO_FATAL_FAILURE(StartLogcourier());
  ASSERT_TRUE(WaitFor([&] { return !TokenRequests().empty(); }));
  EXPECT_EQ("POST /o/oauth2/token - " + std::string(kRefreshForm),
            TokenRequests()[0]);
  ASSERT_TRUE(WaitFor([&] {
    return !States().empty() && States().back() == CredentialsState(true);
  }));

  ASSERT_TRUE(WaitFor([&] {
    return RecordMetric("ap/network/wan_sent_bytes_count", {{"band", "5"}},
                        stavro::Any(uint64_t{12345678901})) &&
           !Requests("metrics:batchCreatePoints").empty();
  }));
  const std::string upload = Requests("metrics:batchCreatePoints")[0];
  EXPECT_THAT(upload,
              HasSubstr("POST /v2/devices/fake-device-id/"
                        "metrics:batchCreatePoints Bearer fake-access-1 "
                        "{\"metricPoints\":[{\"metricName\":"
                        "\"ap/network/wan_sent_bytes_count\","
                        "\"points\":[{\"endTime\":"));
  EXPECT_THAT(upload, HasSubstr("\"int64Value\":\"12345678901\",\"labels\":"
                                "{\"band\":\"5\"},\"startTime\":"));

  // A 401 drops the access token; the refresh it asks for falls within
  // 30 s of the last one and sends nothing, so nothing is uploaded either.
  ASSERT_TRUE(fakes_->Script(FakeCloudHttp::kName, "metrics",
                             "reply:401:{\"error\":\"expired\"}"));
  const size_t uploads = Requests("metrics:batchCreatePoints").size();
  ASSERT_TRUE(WaitFor([&] {
    RecordMetric("m", {}, stavro::Any(int32_t{1}));
    return Requests("metrics:batchCreatePoints").size() > uploads;
  }));
  usleep(2500 * 1000);
  EXPECT_TRUE(RecordMetric("m", {}, stavro::Any(int32_t{2})));
  usleep(1500 * 1000);
  EXPECT_EQ(uploads + 1, Requests("metrics:batchCreatePoints").size());
  EXPECT_EQ(1u, TokenRequests().size());
}

TEST_F(LogcourierTest, TokenServiceOutageKeepsTheRefreshToken) {
  ASSERT_TRUE(root_->WriteFile(kRefreshTokenFile, "stored-token"));
  RegisterDevice();
  ASSERT_TRUE(fakes_->Script(FakeCloudHttp::kName, "token",
                             "reply:500:<html>maintenance</html>"));
  ASSERT_NO_FATAL_FAILURE(StartLogcourier());
  ASSERT_TRUE(WaitFor([&] { return !TokenRequests().empty(); }));
  // Not ready without an access token: calls succeed, nothing is sent.
  EXPECT_TRUE(RecordMetric("m", {}, stavro::Any(int32_t{1})));
  EXPECT_TRUE(RecordData("RecordStructuredData", "t", "x"));
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return Log().find("keeping the refresh token") != std::string::npos;
  })) << Log();
  usleep(2500 * 1000);
  EXPECT_EQ(1u, Requests().size());
  std::string stored;
  ASSERT_TRUE(base::ReadFileToString(
      base::FilePath(root_->Resolve(kRefreshTokenFile)), &stored));
  EXPECT_EQ("stored-token", stored);
}

TEST_F(LogcourierTest, CredentialsCommandExchangesTheCode) {
  ASSERT_NO_FATAL_FAILURE(StartLogcourier());
  ASSERT_TRUE(WaitFor([&] {
    return !States().empty() &&
           States().back().rfind(CredentialsState(false, true), 0) == 0;
  }));
  // An empty code, and another command's name: nothing changes.
  const size_t states = States().size();
  ASSERT_TRUE(fakes_->AddTessalyCommand(
      "c0", kSetCredentialsCommand, "queued",
      {{"_authorizationCode", stavro::Any(std::string())}}));
  ASSERT_TRUE(WaitFor([&] { return !CommandCalls().empty(); }));
  EXPECT_THAT(CommandCalls(), ElementsAre("Abort c0  "));

  // "inProgress" counts as well: the daemon may have stopped half-way.
  ASSERT_TRUE(fakes_->AddTessalyCommand(
      "c1", kSetCredentialsCommand, "inProgress",
      {{"_authorizationCode", stavro::Any(std::string("code/1"))}}));
  ASSERT_TRUE(WaitFor([&] { return CommandCalls().size() == 3; }));
  EXPECT_THAT(CommandCalls(),
              ElementsAre("Abort c0  ", "SetProgress c1 {}", "Complete c1 {}"));
  EXPECT_THAT(TokenRequests(),
              ElementsAre("POST /o/oauth2/token - code=code%2F1"
                          "&client_id=the-client&client_secret=the-secret"
                          "&redirect_uri=oob&scope=the-scope"
                          "&grant_type=authorization_code"));
  EXPECT_EQ(CredentialsState(true), States().back());
  // Only the ticks without a token published in between.
  for (size_t i = states; i + 1 < States().size(); ++i) {
    EXPECT_EQ(0u, States()[i].rfind(CredentialsState(false, true), 0));
  }
  std::string stored;
  ASSERT_TRUE(base::ReadFileToString(
      base::FilePath(root_->Resolve(kRefreshTokenFile)), &stored));
  EXPECT_EQ("fake-refresh-token", stored);
  struct stat st;
  ASSERT_EQ(0, stat(root_->Resolve(kRefreshTokenFile).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

// An exchange that fails (the code refused, the connection lost, another
// exchange outstanding) is aborted and tells the cloud that its grant did
// not take: unprovisioned with a nonce, again at every tick, until a code
// is exchanged. The token it had stays on disk and goes on authorising the
// uploads meanwhile.
TEST_F(LogcourierTest, AFailedExchangeAsksForANewCodeAndKeepsUploading) {
  ASSERT_TRUE(root_->WriteFile(kRefreshTokenFile, "stored-token"));
  RegisterDevice();
  ASSERT_NO_FATAL_FAILURE(StartLogcourier());
  ASSERT_TRUE(WaitFor([&] {
    return !States().empty() && States().back() == CredentialsState(true);
  }));
  const std::string unprovisioned = CredentialsState(false, true);
  auto asks_for_a_code = [&](size_t from) {
    return States().size() > from &&
           States().back().rfind(unprovisioned, 0) == 0 &&
           States().back() != CredentialsState(false);
  };
  auto uploads_with_the_stored_grant = [&] {
    const size_t uploads = Requests("metrics:batchCreatePoints").size();
    ASSERT_TRUE(WaitFor([&] {
      return RecordMetric("m", {}, stavro::Any(int32_t{1})) &&
             Requests("metrics:batchCreatePoints").size() > uploads;
    }));
    EXPECT_THAT(Requests("metrics:batchCreatePoints").back(),
                HasSubstr(" Bearer fake-access-1 "));
  };
  const struct {
    const char* id;
    const char* script;
  } kFailures[] = {
      {"refused", "once:reply:400:{\"error\":\"invalid_grant\"}"},
      {"dropped", "once:drop"},
  };
  for (const auto& failure : kFailures) {
    SCOPED_TRACE(failure.id);
    ASSERT_TRUE(fakes_->Script(FakeCloudHttp::kName, "token", failure.script));
    const size_t states = States().size();
    ASSERT_TRUE(fakes_->AddTessalyCommand(
        failure.id, kSetCredentialsCommand, "queued",
        {{"_authorizationCode", stavro::Any(std::string("code"))}}));
    ASSERT_TRUE(WaitFor([&] {
      return !CommandCalls().empty() &&
             CommandCalls().back() == "Abort " + std::string(failure.id) + "  ";
    }));
    EXPECT_TRUE(asks_for_a_code(states)) << States().back();
    // The ticks say so again.
    const size_t published = States().size();
    ASSERT_TRUE(WaitFor([&] { return asks_for_a_code(published); }));
    uploads_with_the_stored_grant();
  }

  // A second command while an exchange is outstanding is aborted at once
  // and asks for a code; the first ends by the transport's time-out and
  // asks again.
  ASSERT_TRUE(fakes_->Script(FakeCloudHttp::kName, "token:authorization_code",
                             "once:noreply"));
  const size_t exchanges = TokenRequests().size();
  ASSERT_TRUE(fakes_->AddTessalyCommand(
      "slow", kSetCredentialsCommand, "queued",
      {{"_authorizationCode", stavro::Any(std::string("code"))}}));
  ASSERT_TRUE(WaitFor([&] { return TokenRequests().size() > exchanges; }));
  const size_t states = States().size();
  ASSERT_TRUE(fakes_->AddTessalyCommand(
      "second", kSetCredentialsCommand, "queued",
      {{"_authorizationCode", stavro::Any(std::string("code 2"))}}));
  ASSERT_TRUE(WaitFor([&] {
    return !CommandCalls().empty() && CommandCalls().back() == "Abort second  ";
  }));
  EXPECT_TRUE(asks_for_a_code(states)) << States().back();
  ASSERT_TRUE(WaitFor([&] {
    return !CommandCalls().empty() && CommandCalls().back() == "Abort slow  ";
  }));
  EXPECT_TRUE(asks_for_a_code(states)) << States().back();
  uploads_with_the_stored_grant();
  // The refresh at start and the three exchanges: no refresh was needed.
  EXPECT_EQ(4u, TokenRequests().size());
  std::string stored;
  ASSERT_TRUE(base::ReadFileToString(
      base::FilePath(root_->Resolve(kRefreshTokenFile)), &stored));
  EXPECT_EQ("stored-token", stored);

  // A code that takes ends it.
  ASSERT_TRUE(fakes_->AddTessalyCommand(
      "good", kSetCredentialsCommand, "queued",
      {{"_authorizationCode", stavro::Any(std::string("code 3"))}}));
  ASSERT_TRUE(WaitFor([&] {
    return !CommandCalls().empty() &&
           CommandCalls().back() == "Complete good {}";
  }));
  EXPECT_EQ(CredentialsState(true), States().back());
}

TEST_F(LogcourierTest, LogsGoOutOneAfterTheOther) {
  ASSERT_TRUE(root_->WriteFile(kRefreshTokenFile, "stored-token"));
  RegisterDevice();
  ASSERT_NO_FATAL_FAILURE(StartLogcourier());
  ASSERT_TRUE(WaitFor([&] { return !TokenRequests().empty(); }));
  // Ready once a metric goes out.
  ASSERT_TRUE(WaitFor([&] {
    RecordMetric("m", {}, stavro::Any(true));
    return !Requests("metrics:batchCreatePoints").empty();
  }));
  ASSERT_TRUE(RecordData("RecordStructuredData", "type/s", "\xfb\xff"));
  ASSERT_TRUE(RecordData("RecordOfflineData", "type/o", "ab"));
  ASSERT_TRUE(WaitFor([&] { return Requests("Logs ").size() == 2; }));
  EXPECT_THAT(Requests("Logs "),
              ElementsAre("POST /v2/devices/fake-device-id/structuredLogs "
                          "Bearer fake-access-1 "
                          "{\"typeUrl\":\"type/s\",\"value\":\"-_8=\"}",
                          HasSubstr("/writeLogs Bearer fake-access-1 {")));
  const std::string offline = Requests("Logs ")[1];
  EXPECT_THAT(offline,
              HasSubstr("\"properties\":{\"hardwareId\":\"unknown\","
                        "\"softwareVersion\":\"9.8.7\","
                        "\"updateChannel\":\"unknown\"},\"writeLog\":"
                        "[{\"typeUrl\":\"type/o\",\"value\":\"YWI=\"}]}"));
}

// Values of a type the service has no field for are dropped with a log line
// naming the type, and the caller still gets its empty reply.
TEST_F(LogcourierTest, MetricsOfUnknownTypeAreDroppedWithoutAnError) {
  ASSERT_TRUE(root_->WriteFile(kRefreshTokenFile, "stored-token"));
  RegisterDevice();
  ASSERT_NO_FATAL_FAILURE(StartLogcourier());
  ASSERT_TRUE(WaitFor([&] {
    RecordMetric("ready", {}, stavro::Any(true));
    return !Requests("metrics:batchCreatePoints").empty();
  }));
  const std::tuple<std::string, int32_t> structure{"x", 1};
  struct Case {
    const char* type;  // as the log names it
    std::function<void(dbus::MessageWriter*)> append;
  };
  const std::vector<Case> values = {
      {"as",
       [](dbus::MessageWriter* writer) {
         stavro::dbus_utils::AppendValueToWriterAsVariant(
             writer, std::vector<std::string>{"a", "b"});
       }},
      {"(si)",
       [&](dbus::MessageWriter* writer) {
         stavro::dbus_utils::AppendValueToWriterAsVariant(writer, structure);
       }},
      {"o",
       [](dbus::MessageWriter* writer) {
         writer->AppendVariantOfObjectPath(dbus::ObjectPath("/a/b"));
       }},
      {"a{id}",
       [](dbus::MessageWriter* writer) {
         stavro::dbus_utils::AppendValueToWriterAsVariant(
             writer, std::map<int32_t, double>{{1, 2.5}});
       }},
      // A structure inside two variants.
      {"(si)",
       [&](dbus::MessageWriter* writer) {
         dbus::MessageWriter outer(nullptr);
         writer->OpenVariant("v", &outer);
         stavro::dbus_utils::AppendValueToWriterAsVariant(&outer, structure);
         writer->CloseContainer(&outer);
       }},
  };
  for (const Case& value : values) {
    SCOPED_TRACE(value.type);
    const size_t logged = Log().size();
    EXPECT_TRUE(Call("RecordMetric", [&](dbus::MessageWriter* writer) {
      writer->AppendString("dropped");
      writer->AppendDictOfStrings({});
      value.append(writer);
    }));
    EXPECT_THAT(Log().substr(logged),
                HasSubstr(std::string("Unknown type: ") + value.type + "\n"));
  }

  const size_t uploads = Requests("metrics:batchCreatePoints").size();
  ASSERT_TRUE(WaitFor([&] {
    RecordMetric("kept", {}, stavro::Any(int32_t{3}));
    return Requests("metrics:batchCreatePoints").size() > uploads;
  }));
  for (const std::string& upload : Requests("metrics:batchCreatePoints")) {
    EXPECT_THAT(upload, ::testing::Not(HasSubstr("dropped")));
  }
  EXPECT_TRUE(logcourier_.IsRunning());
}

TEST_F(LogcourierTest, MethodsRefuseWrongArgumentsAndAcceptWhenNotReady) {
  ASSERT_NO_FATAL_FAILURE(StartLogcourier());
  EXPECT_TRUE(RecordMetric("m", {}, stavro::Any(int32_t{1})));
  EXPECT_TRUE(RecordData("RecordOfflineData", "t", "x"));
  EXPECT_FALSE(Call("RecordMetric", [](dbus::MessageWriter* writer) {
    writer->AppendString("only a name");
  }));
  EXPECT_TRUE(logcourier_.IsRunning());
  EXPECT_THAT(Requests("/v2/"), IsEmpty());
}

// Unusable start-up input stops the daemon with a clear message instead of
// a timer that spins.
TEST_F(LogcourierTest, UnusableConfigurationStopsTheDaemon) {
  for (const char* interval : {"0", "-5", "soon"}) {
    SCOPED_TRACE(interval);
    WriteConfiguration(interval);
    ASSERT_TRUE(logcourier_.Start(
        {"/bin/sh", "-c",
         std::string("exec '") + AP_LOGCOURIER_PATH + "' 2>>'" +
             root_->Resolve("/logcourier.log") + "'"}));
    int status = logcourier_.Wait();
    EXPECT_NE(0, status);
    EXPECT_THAT(Log(), HasSubstr("Failed to read configuration"));
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
