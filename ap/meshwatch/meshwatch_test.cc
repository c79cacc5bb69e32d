#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ap/dbus/connection.h"
#include "ap/dbus/service.h"
#include "ap/meshwatch/broadcast.h"
#include "ap/meshwatch/monitor.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "ap/vix/sync.h"
#include "platform/metrics/metrics_library.h"
#include "testing/child_process.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace meshwatch {
namespace {

using broadcast::Broadcast;
using broadcast::Configuration;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits (in real time, for another task) until |done| holds: checked every
// millisecond for the first 100 ms, then every 10 ms.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  auto start = std::chrono::steady_clock::now();
  auto end = start + seconds(10);
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now > end) return false;
    std::this_thread::sleep_for(
        now - start < milliseconds(100) ? milliseconds(1) : milliseconds(10));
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

#ifdef AP_MESHWATCH_PATH

// Output of a shell command.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ToHex(const std::string& bytes) {
  std::string hex = Hex(bytes);
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  return hex;
}

// One emulated node: a filesystem root with its release file and a syslog
// socket, a private bus with the fake controller, and its meshwatch.
class Node {
 public:
  Node(const std::string& version, const std::string& group,
       const std::string& gateway) {
    root_ = aptest::MakeShortTempDir("mw");
    Shell("mkdir -p " + root_ + "/etc " + root_ + "/dev " + root_ +
          "/var/lib/ap/metrics");
    std::ofstream(root_ + "/etc/lsb-release")
        << "QUORVANE_RELEASE_NAME=Quorvane\nQUORVANE_RELEASE_VERSION="
        << version << "\n";
    syslog_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = root_ + "/dev/log";
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bind(syslog_, reinterpret_cast<sockaddr*>(&address), sizeof(address));

    std::string config_dir = root_ + "/bus";
    Shell("mkdir -p " + config_dir);
    std::string config = aptest::WritePrivateBusConfig(config_dir);
    bus_ok_ = !config.empty() &&
              bus_.Start({"/usr/bin/dbus-daemon", "--config-file=" + config,
                          "--nofork", "--nosyslog"});
    address_ = "unix:path=" + config_dir + "/bus";
    bus_ok_ = bus_ok_ && WaitUntil([&] {
                return aptest::BusListensAt(config_dir + "/bus");
              });

    DeviceConfiguration configuration;
    if (!group.empty()) configuration.mutable_group()->set_id(group);
    RuntimeState state;
    if (!gateway.empty()) state.set_wan_ipv4_gateway(gateway);
    fakes_.Start({"/bin/sh", "-c",
                  "exec env DBUS_SYSTEM_BUS_ADDRESS=" + address_ + " " +
                      aptest::FakesProgramPath() + " --fakes=controller 2>>" +
                      root_ + "/fakes.log"});
    // The fakes take their control name last: a set value means ready.
    fakes_ok_ = WaitUntil([&] {
      return SetFakeValue("device_configuration",
                          ToHex(configuration.SerializeAsString())) &&
             SetFakeValue("runtime_state", ToHex(state.SerializeAsString()));
    });
  }
  ~Node() {
    meshwatch_.Terminate();
    fakes_.Terminate();
    bus_.Terminate();
    if (syslog_ >= 0) close(syslog_);
    aptest::RemoveRecursively(root_);
  }

  bool ready() const { return bus_ok_ && fakes_ok_; }

  // Starts meshwatch in the calling thread's network namespace.
  bool StartMeshwatch(const std::vector<std::string>& flags) {
    std::string command = "exec env DBUS_SYSTEM_BUS_ADDRESS=" + address_ +
                          " AP_FILESYSTEM_ROOT=" + root_ + " " +
                          AP_MESHWATCH_PATH;
    for (const std::string& flag : flags) command += " " + flag;
    command += " 2>>" + root_ + "/meshwatch.log";
    return meshwatch_.Start({"/bin/sh", "-c", command});
  }
  void StopMeshwatch() { meshwatch_.Terminate(); }

  // The property's value as dbus-send prints it ("boolean true",
  // "string \"1.2\"").
  std::string Property(const std::string& name) {
    DrainSyslog();
    std::string out =
        Bus("--print-reply --dest=org.salvetto.ap.GroupMonitor "
            "/org/salvetto/ap/GroupMonitor org.freedesktop.DBus.Properties.Get "
            "string:org.salvetto.ap.GroupMonitor string:" +
            name);
    size_t at = out.find("variant");
    at = at == std::string::npos ? at : out.find("variant", at + 7);
    if (at == std::string::npos) return "";
    std::string value = out.substr(at + 7);
    value.erase(0, value.find_first_not_of(" \n"));
    value.erase(value.find_last_not_of(" \n") + 1);
    return value;
  }
  std::string Log() {
    DrainSyslog();
    return ReadFile(root_ + "/meshwatch.log");
  }
  bool LogContains(const std::string& text) {
    return Log().find(text) != std::string::npos;
  }
  std::vector<int> ConnectionStateSamples() {
    std::vector<metrics::MetricSample> samples;
    metrics::ReadMetricsEvents(
        base::FilePath(root_ + metrics::kMetricsEventsPath), &samples);
    std::vector<int> values;
    for (const metrics::MetricSample& sample : samples) {
      if (sample.name == kConnectionStateMetric) {
        EXPECT_EQ(sample.max, kConnectionStateMax);
        values.push_back(sample.sample);
      }
    }
    return values;
  }

 private:
  std::string Bus(const std::string& arguments) {
    return Shell("DBUS_SYSTEM_BUS_ADDRESS=" + address_ +
                 " dbus-send --system " + arguments + " 2>&1");
  }
  bool SetFakeValue(const std::string& key, const std::string& value) {
    return Bus("--print-reply --dest=org.quorvane.ap.Testing.Fakes "
               "/org/quorvane/ap/Testing/Fakes "
               "org.quorvane.ap.Testing.Fakes.SetValue string:controller "
               "string:" +
               key + " string:" + value)
               .find("method return") != std::string::npos;
  }
  // Syslog lines go to standard error too; keep the socket from filling.
  void DrainSyslog() {
    char buffer[2048];
    while (recv(syslog_, buffer, sizeof(buffer), 0) > 0) {
    }
  }

  std::string root_;
  std::string address_;
  int syslog_ = -1;
  bool bus_ok_ = false;
  bool fakes_ok_ = false;
  aptest::ChildProcess bus_;
  aptest::ChildProcess fakes_;
  aptest::ChildProcess meshwatch_;
};

// A UDP socket of the test, bound in the calling thread's namespace.
class Udp {
 public:
  explicit Udp(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  }
  ~Udp() { close(fd_); }
  void SendTo(const std::string& address, uint16_t port,
              const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof(to));
  }
  // The next datagram within |wait|, or nothing.
  std::optional<std::string> Receive(milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) != 1) return {};
    char buffer[2048];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

// Two nodes in network namespaces of their own, joined by the root's LAN
// bridge, and a third namespace that is another LAN host, a guest and the
// root's WAN side:
//
//   child br-lan 192.168.86.2 --+
//                               +-- root br-lan 192.168.86.1   wan0 10.9.0.1
//   other lan0  192.168.86.3 ---+                                   |
//   other wan0  10.9.0.2 -------------------------------------------+
//   other guest0 192.168.87.50 ------ root br-guest 192.168.87.1
class MeshTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) AP_SKIP_WITHOUT_PRIVILEGE("needs root for namespaces");
  }

  // Builds the network; leaves the thread in the other host's namespace.
  void BuildNetwork() {
    root_ns_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    ASSERT_TRUE(root_ns_->entered()) << root_ns_->error();
    child_ns_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    ASSERT_TRUE(child_ns_->entered()) << child_ns_->error();
    other_ns_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    ASSERT_TRUE(other_ns_->entered()) << other_ns_->error();
    const aptest::ScopedNetworkNamespace& r = *root_ns_;
    const aptest::ScopedNetworkNamespace& c = *child_ns_;
    const aptest::ScopedNetworkNamespace& o = *other_ns_;
    std::vector<std::pair<const aptest::ScopedNetworkNamespace*,
                          std::vector<std::string>>>
        steps = {
            {&r,
             {"link", "add", "br-lan", "type", "bridge", "mcast_snooping",
              "0"}},
            {&r, {"addr", "add", "192.168.86.1/24", "dev", "br-lan"}},
            {&r, {"link", "set", "br-lan", "up"}},
            {&r, {"link", "add", "c0", "type", "veth", "peer", "name", "c1"}},
            {&r, {"link", "set", "c1", "netns", c.path()}},
            {&r, {"link", "set", "c0", "master", "br-lan", "up"}},
            {&c, {"link", "set", "c1", "name", "br-lan"}},
            {&c, {"addr", "add", "192.168.86.2/24", "dev", "br-lan"}},
            {&c, {"link", "set", "br-lan", "up"}},
            {&r, {"link", "add", "o0", "type", "veth", "peer", "name", "lan0"}},
            {&r, {"link", "set", "lan0", "netns", o.path()}},
            {&r, {"link", "set", "o0", "master", "br-lan", "up"}},
            {&o, {"addr", "add", "192.168.86.3/24", "dev", "lan0"}},
            {&o, {"link", "set", "lan0", "up"}},
            {&o, {"route", "add", "224.0.0.0/4", "dev", "lan0"}},
            {&r, {"link", "add", "wan0", "type", "veth", "peer", "name", "w1"}},
            {&r, {"link", "set", "w1", "netns", o.path()}},
            {&r, {"addr", "add", "10.9.0.1/24", "dev", "wan0"}},
            {&r, {"link", "set", "wan0", "up"}},
            {&o, {"link", "set", "w1", "name", "wan0"}},
            {&o, {"addr", "add", "10.9.0.2/24", "dev", "wan0"}},
            {&o, {"link", "set", "wan0", "up"}},
            {&r, {"link", "add", "br-guest", "type", "bridge"}},
            {&r, {"addr", "add", "192.168.87.1/24", "dev", "br-guest"}},
            {&r, {"link", "set", "br-guest", "up"}},
            {&r, {"link", "add", "g0", "type", "veth", "peer", "name", "guest0"}},
            {&r, {"link", "set", "guest0", "netns", o.path()}},
            {&r, {"link", "set", "g0", "master", "br-guest", "up"}},
            {&o, {"addr", "add", "192.168.87.50/24", "dev", "guest0"}},
            {&o, {"link", "set", "guest0", "up"}},
        };
    for (const auto& [ns, arguments] : steps) {
      std::string text;
      for (const std::string& a : arguments) text += a + " ";
      ASSERT_TRUE(ns->Ip(arguments)) << "ip " << text;
    }
  }
  void TearDown() override {
    // Processes first (the nodes), then the namespaces, innermost first.
    child_.reset();
    root_.reset();
    other_ns_.reset();
    child_ns_.reset();
    root_ns_.reset();
  }

  void StartNodes(const std::string& root_group,
                  const std::string& child_group) {
    root_ = std::make_unique<Node>("1.2.3", root_group, "");
    child_ = std::make_unique<Node>("1.2.0", child_group, "192.168.86.1");
    ASSERT_TRUE(root_->ready() && child_->ready());
    ASSERT_TRUE(root_ns_->Enter());
    ASSERT_TRUE(root_->StartMeshwatch({"--root", "-interval=200ms"}));
    ASSERT_TRUE(child_ns_->Enter());
    ASSERT_TRUE(child_->StartMeshwatch(
        {"--interval=200ms", "--connectionTimeout=1s", "--lostTimeout=2s"}));
    ASSERT_TRUE(other_ns_->Enter());
  }

  std::unique_ptr<aptest::ScopedNetworkNamespace> root_ns_, child_ns_,
      other_ns_;
  std::unique_ptr<Node> root_, child_;
};

TEST_F(MeshTest, ChildFollowsTheRootAndNobodyElse) {
  ASSERT_NO_FATAL_FAILURE(BuildNetwork());
  ASSERT_NO_FATAL_FAILURE(StartNodes("g1", "g1"));

  // The state machine publishes the connection before the version it came
  // with, so a reader may see the first alone for a moment.
  ASSERT_TRUE(WaitUntil([&] {
    return child_->Property("ConnectedToRoot") == "boolean true" &&
           child_->Property("RootSoftwareVersion") == "string \"1.2.3\"";
  })) << child_->Log();
  EXPECT_EQ(child_->Property("IsRoot"), "boolean false");
  EXPECT_EQ(root_->Property("IsRoot"), "boolean true");
  EXPECT_EQ(root_->Property("ConnectedToRoot"), "boolean false");
  EXPECT_EQ(root_->Property("RootSoftwareVersion"), "string \"\"");

  Broadcast protocol;
  std::string request = protocol.GenerateRequest().first;
  {
    // A LAN host is answered; the same request from the WAN side is not.
    Udp lan("192.168.86.3");
    lan.SendTo("192.168.86.1", 2002, request);
    std::optional<std::string> answer = lan.Receive(milliseconds(2000));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, EncodedResponse("quillpane", "1.2.3", "g1"));
    Udp wan("10.9.0.2");
    wan.SendTo("10.9.0.1", 2002, request);
    EXPECT_FALSE(wan.Receive(milliseconds(500)));
    // A request with the wrong cookie is ignored.
    lan.SendTo("192.168.86.1", 2002, EncodedResponse("quillpane", "", ""));
    EXPECT_FALSE(lan.Receive(milliseconds(500)));
    EXPECT_TRUE(root_->LogContains("Wrong cookie: quillpane"));
  }
  {
    // A guest sending from a LAN host's address is not answered, or the
    // answer would go to that host; the host's own request is.
    Udp forged("192.168.86.3");
    forged.SendTo("192.168.87.1", 2002, request);
    EXPECT_TRUE(WaitUntil([&] {
      return root_->LogContains(
          "Error processing request: sender 192.168.86.3:");
    })) << root_->Log();
    forged.SendTo("192.168.86.1", 2002, request);
    EXPECT_TRUE(forged.Receive(milliseconds(2000)));
    EXPECT_FALSE(forged.Receive(milliseconds(300)));
  }
  {
    // A LAN host that is not the gateway cannot speak for the root, to the
    // child's port nor to its multicast group.
    Udp spoofer("192.168.86.3");
    spoofer.SendTo("192.168.86.2", 2002,
                   EncodedResponse("quillpane", "6.6.6", "g1"));
    spoofer.SendTo("239.1.1.86", 2002,
                   EncodedResponse("quillpane", "6.6.6", "g1"));
    EXPECT_TRUE(WaitUntil([&] {
      return child_->LogContains("Response from wrong IP: 192.168.86.3:");
    })) << child_->Log();
    EXPECT_EQ(child_->Property("RootSoftwareVersion"), "string \"1.2.3\"");
  }

  // The root goes: Disconnected, then Lost. How long each takes is the
  // state machine's test, on a clock of its own; here it would measure the
  // machine's load as much as the time-outs.
  root_->StopMeshwatch();
  ASSERT_TRUE(WaitUntil(
      [&] { return child_->Property("ConnectedToRoot") == "boolean false"; }));
  ASSERT_TRUE(
      WaitUntil([&] { return child_->Property("Lost") == "boolean true"; }));
  // The state is published before its sample is written.
  EXPECT_TRUE(WaitUntil([&] {
    return child_->ConnectionStateSamples() == std::vector<int>{0, 1, 2};
  })) << ::testing::PrintToString(child_->ConnectionStateSamples());
  std::string log = child_->Log();
  EXPECT_THAT(log, testing::HasSubstr("Node is Connected"));
  EXPECT_THAT(log, testing::HasSubstr("Node is Disconnected"));
  EXPECT_THAT(log, testing::HasSubstr("Node is Lost"));
}

// One request attempt of a child, against answers the test scripts: the
// gateway 10.0.0.9 and another host 10.0.0.3 are local addresses of the
// namespace's br-lan.
TEST(RequestTest, OneAttemptTakesOnlyTheGatewaysAnswer) {
  if (geteuid() != 0) AP_SKIP_WITHOUT_PRIVILEGE("needs root for namespaces");
  std::unique_ptr<aptest::ScopedNetworkNamespace> ns =
      std::make_unique<aptest::ScopedNetworkNamespace>();
  ASSERT_TRUE(ns->entered()) << ns->error();
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{
           {"link", "add", "br-lan", "type", "bridge"},
           {"addr", "add", "10.0.0.2/24", "dev", "br-lan"},
           {"addr", "add", "10.0.0.9/24", "dev", "br-lan"},
           {"addr", "add", "10.0.0.3/24", "dev", "br-lan"},
           {"link", "set", "br-lan", "up"}}) {
    ASSERT_TRUE(ns->Ip(arguments));
  }

  Broadcast protocol;
  EXPECT_EQ(protocol.RequestOnce(2002, milliseconds(100)).second.message(),
            "No configured gateway");
  protocol.Configure({"", "10.0.0.9", "g1"});

  struct Case {
    const char* from;  // Who answers; null: nobody.
    std::string answer;
    std::string error;  // Empty: the answer is taken.
  } cases[] = {
      {"10.0.0.9", EncodedResponse("quillpane", "1.2", "g1"), ""},
      {"10.0.0.3", EncodedResponse("quillpane", "1.2", "g1"),
       "Response from wrong IP: 10.0.0.3:2002"},
      {"10.0.0.9", EncodedResponse("quillpane", "1.2", "g2"),
       "Error processing response: Wrong GroupID: g2, expected: g1"},
      {nullptr, "", "response timeout"},
  };
  for (const Case& c : cases) {
    // Each answers from port 2002, as the root does.
    int gateway_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int other_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto bind_to = [](int fd, const char* ip) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(2002);
      inet_pton(AF_INET, ip, &local.sin_addr);
      return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    };
    ASSERT_EQ(bind_to(gateway_fd, "10.0.0.9"), 0);
    ASSERT_EQ(bind_to(other_fd, "10.0.0.3"), 0);
    // The answers come from a process of their own: the namespace can only
    // be left by a process that has no other thread.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t responder = fork();
    ASSERT_GE(responder, 0);
    if (responder == 0) {
      char buffer[64];
      sockaddr_in child{};
      socklen_t length = sizeof(child);
      ssize_t n = recvfrom(gateway_fd, buffer, sizeof(buffer), 0,
                           reinterpret_cast<sockaddr*>(&child), &length);
      if (n > 0 && write(pipe_fds[1], buffer, static_cast<size_t>(n)) < 0)
        _exit(1);
      if (c.from) {
        int fd = std::string(c.from) == "10.0.0.9" ? gateway_fd : other_fd;
        sendto(fd, c.answer.data(), c.answer.size(), 0,
               reinterpret_cast<sockaddr*>(&child), length);
      }
      _exit(0);
    }
    close(pipe_fds[1]);
    auto [response, err] = protocol.RequestOnce(2002, milliseconds(300));
    int status = 0;
    waitpid(responder, &status, 0);
    char buffer[64];
    ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
    std::string request(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    close(pipe_fds[0]);
    close(gateway_fd);
    close(other_fd);
    EXPECT_EQ(Hex(request), "0a 0a 71 70 2d 72 65 71 75 65 73 74");
    EXPECT_EQ(err.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(response.software_version(), "1.2");
    }
  }
  ns.reset();
}

TEST_F(MeshTest, AnotherGroupsRootNeverConnects) {
  ASSERT_NO_FATAL_FAILURE(BuildNetwork());
  ASSERT_NO_FATAL_FAILURE(StartNodes("g1", "g2"));
  ASSERT_TRUE(WaitUntil([&] {
    return child_->LogContains("Wrong GroupID: g1, expected: g2");
  })) << child_->Log();
  ASSERT_TRUE(
      WaitUntil([&] { return child_->Property("Lost") == "boolean true"; }));
  EXPECT_EQ(child_->Property("ConnectedToRoot"), "boolean false");
  // A child that has not read its group yet takes the first root that
  // answers (on a loaded machine its first request can go out before its
  // configuration arrives); once it knows its group it ends lost.
  // The state is published before its sample is written.
  std::vector<int> samples;
  ASSERT_TRUE(WaitUntil([&] {
    samples = child_->ConnectionStateSamples();
    return !samples.empty() && samples.back() == 2;
  })) << ::testing::PrintToString(samples);
  if (samples.size() > 1) {
    EXPECT_EQ(samples, (std::vector<int>{0, 1, 2}));
  }
}

#endif  // AP_MESHWATCH_PATH

}  // namespace
}  // namespace meshwatch
}  // namespace ap
}  // namespace quorvane
