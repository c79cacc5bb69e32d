#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ap/dbus/connection.h"
#include "ap/dbus/service.h"
#include "ap/meshwatch/broadcast.h"
#include "ap/meshwatch/monitor.h"
#include "ap/vix/sync.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"

namespace quorvane {
namespace ap {
namespace meshwatch {
namespace {

using broadcast::Broadcast;
using broadcast::Configuration;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits (in real time, for another task) until |done| holds.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  auto end = std::chrono::steady_clock::now() + seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string EncodedResponse(const std::string& cookie,
                            const std::string& version,
                            const std::string& group) {
  packet::Response response;
  response.set_cookie(cookie);
  if (!version.empty()) response.set_software_version(version);
  if (!group.empty()) response.set_group_id(group);
  return response.SerializeAsString();
}

TEST(PacketTest, RequestAndResponseBytesOnTheWire) {
  Broadcast protocol;
  auto [request, err] = protocol.GenerateRequest();
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(Hex(request), "0a 0a 71 70 2d 72 65 71 75 65 73 74");

  // Nothing configured: the cookie alone.
  auto [bare, bare_err] = protocol.GenerateResponse();
  ASSERT_FALSE(bare_err) << bare_err;
  EXPECT_EQ(Hex(bare), "0a 09 71 75 69 6c 6c 70 61 6e 65");

  // The gateway never travels.
  protocol.Configure({"1.2", "192.168.86.1", "g1"});
  auto [full, full_err] = protocol.GenerateResponse();
  ASSERT_FALSE(full_err) << full_err;
  EXPECT_EQ(Hex(full),
            "0a 09 71 75 69 6c 6c 70 61 6e 65 12 03 31 2e 32 1a 02 67 31");
}

TEST(PacketTest, RequestsNeedTheRequestCookie) {
  Broadcast protocol;
  EXPECT_FALSE(
      protocol.ProcessRequest(protocol.GenerateRequest().first).second);
  // A response sent as a request names the cookie it carried.
  EXPECT_EQ(protocol.ProcessRequest(EncodedResponse("quillpane", "", ""))
                .second.message(),
            "Wrong cookie: quillpane");
  EXPECT_THAT(protocol.ProcessRequest("\xff\xff\xff").second.message(),
              testing::StartsWith("Unable to decode request: "));
}

TEST(PacketTest, ResponsesAreCheckedForCookieAndGroup) {
  struct Case {
    std::string own_group;
    std::string bytes;
    std::string error;  // Empty: accepted.
  } cases[] = {
      {"g1", EncodedResponse("quillpane", "1.0", "g2"),
       "Wrong GroupID: g2, expected: g1"},
      {"", EncodedResponse("quillpane", "1.0", "g2"), ""},
      {"g1", EncodedResponse("quillpane", "1.0", ""), ""},
      {"g1", EncodedResponse("quillpane", "1.0", "g1"), ""},
      {"g1", EncodedResponse("qp-request", "1.0", "g1"),
       "Wrong cookie: qp-request"},
      {"", "\x0a\x09quill", "Unable to decode response: "},
  };
  for (const Case& c : cases) {
    Broadcast protocol;
    protocol.Configure({"", "", c.own_group});
    auto [response, err] = protocol.ProcessResponse(c.bytes);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(response.software_version(), "1.0");
    } else {
      EXPECT_THAT(err.message(), testing::StartsWith(c.error));
    }
  }
}

// Records what the state machine publishes and samples, in order.
class Recorder : public Publisher {
 public:
  bool GetConnectedToRoot() override {
    std::lock_guard<std::mutex> lock(mu_);
    return connected_;
  }
  bool GetLost() override {
    std::lock_guard<std::mutex> lock(mu_);
    return lost_;
  }
  void SetConnectedToRoot(bool value) override {
    std::lock_guard<std::mutex> lock(mu_);
    connected_ = value;
    events_.push_back(std::string("ConnectedToRoot ") +
                      (value ? "true" : "false"));
  }
  void SetLost(bool value) override {
    std::lock_guard<std::mutex> lock(mu_);
    lost_ = value;
    events_.push_back(std::string("Lost ") + (value ? "true" : "false"));
  }
  void SetRootSoftwareVersion(const std::string& value) override {
    Add("RootSoftwareVersion \"" + value + "\"");
  }
  MetricSender Metric() {
    return [this](int sample) { Add("metric " + std::to_string(sample)); };
  }
  // The events since the last call, once there are |count| of them.
  std::vector<std::string> Take(size_t count) {
    WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return events_.size() >= count;
    });
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
  }
  std::mutex mu_;
  bool connected_ = false;
  bool lost_ = false;
  std::vector<std::string> events_;
};

class StateMachineTest : public testing::Test {
 protected:
  void SetUp() override {
    done_.Add(1);
    vix::StartTask([this] {
      StateMachine machine(&recorder_, answers_, seconds(20), seconds(60),
                           recorder_.Metric(), &clock_);
      while (machine.Step()) {
      }
      done_.Done();
    });
  }
  void TearDown() override {
    answers_.Close();
    done_.Wait();
  }

  // Waits until the machine waits with a time limit.
  void AwaitTimer() {
    ASSERT_TRUE(WaitUntil([this] { return clock_.PendingTimers() == 1; }));
  }
  void Answer(const std::string& version) {
    packet::Response response;
    response.set_cookie("quillpane");
    if (!version.empty()) response.set_software_version(version);
    ASSERT_TRUE(answers_.Send(response));
  }

  vix::FakeClock clock_;
  vix::Queue<packet::Response> answers_{0};
  Recorder recorder_;
  vix::WaitGroup done_;
};

TEST_F(StateMachineTest, NoAnswerAtAllMakesANewChildLostOnce) {
  AwaitTimer();
  clock_.Advance(seconds(60) - milliseconds(1));
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(recorder_.Take(2),
            (std::vector<std::string>{"Lost true", "metric 2"}));
  // Lost waits for an answer without a time limit.
  EXPECT_TRUE(WaitUntil([this] { return clock_.PendingTimers() == 0; }));
  clock_.Advance(std::chrono::hours(5));
  EXPECT_TRUE(recorder_.Take(0).empty());
}

TEST_F(StateMachineTest, ConnectedDisconnectedLostAndBack) {
  // The first answer connects a new child.
  AwaitTimer();
  Answer("1.0");
  EXPECT_EQ(recorder_.Take(4), (std::vector<std::string>{
                                   "Lost false", "ConnectedToRoot true",
                                   "metric 0", "RootSoftwareVersion \"1.0\""}));

  // Every answer restarts the wait, without a log or a sample. (The timer
  // of a wait is gone once the answer's version is published.)
  AwaitTimer();
  clock_.Advance(seconds(19));
  Answer("1.0");
  EXPECT_EQ(recorder_.Take(1),
            (std::vector<std::string>{"RootSoftwareVersion \"1.0\""}));
  AwaitTimer();
  clock_.Advance(seconds(19));

  clock_.Advance(seconds(1));
  EXPECT_EQ(recorder_.Take(2),
            (std::vector<std::string>{"ConnectedToRoot false", "metric 1"}));
  AwaitTimer();
  clock_.Advance(seconds(60));
  EXPECT_EQ(recorder_.Take(2),
            (std::vector<std::string>{"Lost true", "metric 2"}));

  // One answer while lost: connected again; an answer without a version
  // publishes the empty version.
  Answer("");
  EXPECT_EQ(recorder_.Take(4),
            (std::vector<std::string>{"Lost false", "ConnectedToRoot true",
                                      "metric 0", "RootSoftwareVersion \"\""}));
}

TEST_F(StateMachineTest, AnAnswerWhileDisconnectedReconnects) {
  AwaitTimer();
  Answer("1.0");
  recorder_.Take(4);
  AwaitTimer();
  clock_.Advance(seconds(20));
  recorder_.Take(2);
  AwaitTimer();
  Answer("2.0");
  EXPECT_EQ(recorder_.Take(4), (std::vector<std::string>{
                                   "Lost false", "ConnectedToRoot true",
                                   "metric 0", "RootSoftwareVersion \"2.0\""}));
}

// The service on a private bus, as the controller and other readers see it.
class ServiceTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    auto [server, server_err] = bus::Connection::Open(bus_daemon_.address());
    ASSERT_FALSE(server_err) << server_err;
    server_ = server;
    auto [client, client_err] = bus::Connection::Open(bus_daemon_.address());
    ASSERT_FALSE(client_err) << client_err;
    client_ = client;
    ASSERT_FALSE(client_->AddMatch(
        "type='signal',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged'"));
    auto [inbox, err] = client_->Subscribe(
        "org.freedesktop.DBus.Properties.PropertiesChanged", kServiceName);
    ASSERT_FALSE(err) << err;
    inbox_ = inbox;
  }
  void TearDown() override {
    if (client_) client_->Close();
    if (server_) server_->Close();
    aptest::PrivateBusTest::TearDown();
  }

  // The next change announced: "Name=value".
  std::string NextChange() {
    std::optional<bus::Signal> signal = inbox_->Pop();
    if (!signal || signal->body.size() != 3 || !signal->body[1].is_dict() ||
        signal->body[1].dict_size() != 1) {
      return "malformed";
    }
    EXPECT_EQ(signal->path, "/org/salvetto/ap/GroupMonitor");
    EXPECT_EQ(signal->body[0].text(), kServiceName);
    return signal->body[1].dict_key(0).text() + "=" +
           signal->body[1].dict_value(0).ToString();
  }
  std::pair<std::vector<bus::Value>, vix::Error> Properties(
      const std::string& method, std::vector<bus::Value> args) {
    args.insert(args.begin(), bus::Value::String(kServiceName));
    return client_->Call(kServiceName, "/org/salvetto/ap/GroupMonitor",
                         "org.freedesktop.DBus.Properties", method, args);
  }

  std::shared_ptr<bus::Connection> server_;
  std::shared_ptr<bus::Connection> client_;
  std::shared_ptr<bus::SignalInbox> inbox_;
};

TEST_F(ServiceTest, AnnouncesEachPropertyAtStartAndEachChangeOnce) {
  GroupMonitorService service(/*is_root=*/false);
  ASSERT_FALSE(bus::Export(server_, &service));
  service.InitializeProperties();
  std::vector<std::string> initial;
  for (int i = 0; i < 4; ++i) initial.push_back(NextChange());
  EXPECT_THAT(initial, testing::UnorderedElementsAre(
                           "IsRoot=false", "ConnectedToRoot=false",
                           "Lost=false", "RootSoftwareVersion="));

  service.SetLost(true);
  service.SetLost(true);
  service.SetRootSoftwareVersion("1.2");
  service.SetRootSoftwareVersion("1.2");
  service.SetConnectedToRoot(false);  // Unchanged.
  service.SetConnectedToRoot(true);
  EXPECT_EQ(NextChange(), "Lost=true");
  EXPECT_EQ(NextChange(), "RootSoftwareVersion=1.2");
  EXPECT_EQ(NextChange(), "ConnectedToRoot=true");
}

TEST_F(ServiceTest, ReadersFindTheValueInsideAVariantAndCannotSetIt) {
  GroupMonitorService service(/*is_root=*/true);
  ASSERT_FALSE(bus::Export(server_, &service));
  service.InitializeProperties();

  auto [got, err] = Properties("Get", {bus::Value::String("IsRoot")});
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            bus::Value::Variant(bus::Value::Variant(bus::Value::Bool(true))));

  // Nobody but the daemon changes what it publishes.
  for (const char* name : {kIsRoot, kConnectedToRoot, kLost}) {
    auto [reply, set_err] = Properties(
        "Set",
        {bus::Value::String(name),
         bus::Value::Variant(bus::Value::Variant(bus::Value::Bool(false)))});
    EXPECT_THAT(set_err.message(),
                testing::StartsWith("org.freedesktop.DBus.Error."
                                    "PropertyReadOnly"));
  }
  auto [all, all_err] = Properties("GetAll", {});
  ASSERT_FALSE(all_err) << all_err;
  ASSERT_EQ(all.size(), 1u);
  const bus::Value* is_root = all[0].DictFind("IsRoot");
  ASSERT_TRUE(is_root);
  EXPECT_EQ(*is_root,
            bus::Value::Variant(bus::Value::Variant(bus::Value::Bool(true))));
  EXPECT_EQ(all[0].dict_size(), 4u);
}

}  // namespace
}  // namespace meshwatch
}  // namespace ap
}  // namespace quorvane
