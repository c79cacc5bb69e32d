#include "ap/configuration/configuration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ap/dbus/connection.h"
#include "ap/syslog/log.h"
#include "ap/vix/clock.h"
#include "ap/vix/sync.h"
#include "testing/controller_node.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace configuration {
namespace {

using std::chrono::seconds;

bus::Value ConfigurationWithSsid(const std::string& ssid) {
  DeviceConfiguration configuration;
  configuration.mutable_wireless_network()->set_ssid(ssid);
  return bus::Value::Bytes(configuration.SerializeAsString());
}

bus::Value StateWithWan(const std::string& interface) {
  RuntimeState state;
  state.set_wan_interface(interface);
  return bus::Value::Bytes(state.SerializeAsString());
}

// Hands |value| to the watcher's task; false when it is not taken in time
// (the task is stuck delivering).
bool Feed(const vix::Queue<bus::Value>& queue, bus::Value value) {
  return vix::Select(vix::Send(queue, std::move(value)),
                     vix::Recv(vix::After(seconds(5)))) == 0;
}

std::optional<Data> Next(const vix::Queue<Data>& updates) {
  std::optional<Data> data;
  vix::Select(vix::Recv(updates, &data), vix::Recv(vix::After(seconds(5))));
  return data;
}

class SendUpdatesTest : public testing::Test {
 protected:
  SendUpdatesTest() {
    group_.Add(1);
    vix::StartTask([this] {
      SendUpdates(configurations_, states_, out_);
      group_.Done();
    });
  }
  ~SendUpdatesTest() override {
    configurations_.Close();
    states_.Close();
    group_.Wait();
  }

  // Unbuffered, so that a value fed is a value the task has handled once
  // the next one is taken.
  vix::Queue<bus::Value> configurations_{0}, states_{0};
  vix::Queue<Data> out_{0};
  vix::WaitGroup group_;
};

TEST_F(SendUpdatesTest, NothingUntilBothArriveThenEveryChangeOnce) {
  syslog::LogCapture log;
  ASSERT_TRUE(Feed(states_, StateWithWan("wan0")));
  // A string where bytes belong is logged and skipped.
  ASSERT_TRUE(Feed(configurations_, bus::Value::String("oops")));
  ASSERT_TRUE(Feed(states_, StateWithWan("wan1")));
  EXPECT_TRUE(log.Contains(
      "Failed to unmarshal configuration: invalid data type string"));
  EXPECT_EQ(out_.TryReceive(), std::nullopt);

  ASSERT_TRUE(Feed(configurations_, ConfigurationWithSsid("A")));
  std::optional<Data> data = Next(out_);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->wireless_network().ssid(), "A");
  EXPECT_EQ(data->wan_interface(), "wan1");
  // Getters of unset fields give the schema defaults.
  EXPECT_EQ(data->access_point_scan_interval_seconds(), 300);
  EXPECT_TRUE(data->enable_mesh_stats());

  // Two changes in a row: two deliveries, each with the latest state; the
  // same value again is still a change.
  for (const char* ssid : {"B", "C", "C"}) {
    ASSERT_TRUE(Feed(configurations_, ConfigurationWithSsid(ssid)));
    data = Next(out_);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->wireless_network().ssid(), ssid);
    EXPECT_EQ(data->wan_interface(), "wan1");
  }
  ASSERT_TRUE(Feed(states_, StateWithWan("wan2")));
  data = Next(out_);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->wireless_network().ssid(), "C");
  EXPECT_EQ(data->wan_interface(), "wan2");

  ASSERT_TRUE(Feed(states_, bus::Value::Bytes("\xff\xff")));
  // Nothing was delivered for it: the task takes the next value at once.
  ASSERT_TRUE(Feed(configurations_, ConfigurationWithSsid("D")));
  EXPECT_TRUE(log.Contains("Failed to unmarshal runtime state: "));
  data = Next(out_);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->wireless_network().ssid(), "D");
}

TEST_F(SendUpdatesTest, EndsWhenBothPropertyWatchesEnd) {
  configurations_.Close();
  ASSERT_TRUE(Feed(states_, StateWithWan("wan0")));
  states_.Close();
  EXPECT_EQ(out_.Receive(), std::nullopt);
}

#ifdef AP_HELMSMAN_PATH

// The watcher against the real controller.
class WatchTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    node_ = std::make_unique<aptest::ControllerNode>(root_.get());
    ASSERT_TRUE(node_->Start(AP_HELMSMAN_PATH, AP_CONTROLLER_DEFAULTS_PBF))
        << node_->error();
    auto [connection, err] = bus::Connection::Open(bus_daemon_.address());
    ASSERT_FALSE(err) << err;
    connection_ = connection;
  }
  void TearDown() override {
    if (connection_) connection_->Close();
    node_.reset();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  vix::Error SetSsid(const std::string& ssid) {
    auto [got, err] = connection_->Call(kControllerService, kControllerPath,
                                        "org.salvetto.ap.Controller."
                                        "Configuration",
                                        "Get", {});
    if (err) return err;
    DeviceConfiguration configuration;
    configuration.ParseFromString(got.at(0).text());
    configuration.mutable_wireless_network()->set_ssid(ssid);
    return connection_
        ->Call(kControllerService, kControllerPath,
               "org.salvetto.ap.Controller.Configuration", "Set",
               {bus::Value::Bytes(configuration.SerializeAsString())})
        .second;
  }

  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::unique_ptr<aptest::ControllerNode> node_;
  std::shared_ptr<bus::Connection> connection_;
};

TEST_F(WatchTest, FirstTheCurrentValuesThenEachAppliedChangeInOrder) {
  auto [updates, err] = Watch(connection_);
  ASSERT_FALSE(err) << err;
  // The controller's values as they are now.
  ASSERT_TRUE(Next(updates));

  // Each Set is applied before it answers; the watcher's task delivers on
  // its own while this task calls.
  std::vector<std::string> seen;
  vix::WaitGroup reader;
  reader.Add(1);
  vix::StartTask([&, updates = updates] {
    while (seen.empty() || seen.back() != "Second") {
      std::optional<Data> data = Next(updates);
      if (!data) break;
      if (seen.empty() || seen.back() != data->wireless_network().ssid())
        seen.push_back(data->wireless_network().ssid());
    }
    reader.Done();
  });
  ASSERT_FALSE(SetSsid("First")) << node_->StderrText();
  ASSERT_FALSE(SetSsid("Second")) << node_->StderrText();
  reader.Wait();
  // Old values may repeat while the second property catches up, but never
  // come back after a newer one.
  auto first = std::find(seen.begin(), seen.end(), "First");
  ASSERT_NE(first, seen.end());
  EXPECT_EQ(std::vector<std::string>(first, seen.end()),
            (std::vector<std::string>{"First", "Second"}));
}

#endif  // AP_HELMSMAN_PATH

}  // namespace
}  // namespace configuration
}  // namespace ap
}  // namespace quorvane
