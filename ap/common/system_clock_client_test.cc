#include "ap/common/system_clock_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_tlsdate.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A tlsdate fake in its own process; the test process watches TimeUpdated
// itself too, so that it knows when the client has seen a signal.
class SystemClockClientTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(&fakes_process_, bus_.get(),
                                   {aptest::FakeTlsdate::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    tlsdate_ =
        bus_->GetObjectProxy(aptest::FakeTlsdate::kService,
                             dbus::ObjectPath(aptest::FakeTlsdate::kPath));
    bool connected = false;
    tlsdate_->ConnectToSignal(
        aptest::FakeTlsdate::kInterface, "TimeUpdated",
        [this](dbus::Signal*) { ++signals_seen_; },
        [&connected](const std::string&, const std::string&, bool success) {
          connected = success;
        });
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return connected; }));
    client_ = std::make_unique<SystemClockClient>(bus_);
  }

  void TearDown() override {
    client_.reset();
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  void SetSource(const std::string& source) {
    ASSERT_TRUE(fakes_->SetValue(aptest::FakeTlsdate::kName, "source", source));
  }

  // Has the fake send TimeUpdated and waits until it has been delivered.
  void EmitTimeUpdated(const std::string& source) {
    const int before = signals_seen_;
    dbus::MethodCall call(*tlsdate_, aptest::FakeTlsdate::kControlInterface,
                          "EmitTimeUpdated");
    dbus::MessageWriter(&call).AppendString(source);
    ASSERT_TRUE(tlsdate_->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT));
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return signals_seen_ > before; }));
  }

  std::vector<std::string> Record() {
    return fakes_->GetRecord(aptest::FakeTlsdate::kName);
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  dbus::ObjectProxy* tlsdate_ = nullptr;
  int signals_seen_ = 0;
  std::unique_ptr<SystemClockClient> client_;
};

TEST_F(SystemClockClientTest, GetLastSyncInfoReadsTheReply) {
  SetSource("network");
  ASSERT_TRUE(
      fakes_->SetValue(aptest::FakeTlsdate::kName, "synchronized", "true"));
  ASSERT_TRUE(
      fakes_->SetValue(aptest::FakeTlsdate::kName, "time", "1700000000"));
  bool synchronized = false;
  std::string source;
  base::Time time;
  ASSERT_TRUE(client_->GetLastSyncInfo(&synchronized, &source, &time));
  EXPECT_TRUE(synchronized);
  EXPECT_EQ(source, "network");
  EXPECT_EQ(time, base::Time::FromTimeT(1700000000));
}

TEST_F(SystemClockClientTest, FailedCallLeavesOutsAndNetworkTimeAlone) {
  SetSource("network");
  ASSERT_TRUE(fakes_->Script(aptest::FakeTlsdate::kName, "LastSyncInfo",
                             "error:org.freedesktop.DBus.Error.Failed:down"));
  bool synchronized = true;
  std::string source = "untouched";
  base::Time time = base::Time::FromTimeT(42);
  EXPECT_FALSE(client_->GetLastSyncInfo(&synchronized, &source, &time));
  EXPECT_TRUE(synchronized);
  EXPECT_EQ(source, "untouched");
  EXPECT_EQ(time, base::Time::FromTimeT(42));
  EXPECT_FALSE(client_->HasNetworkTime());
}

TEST_F(SystemClockClientTest, ClockAlreadyFromNetworkRunsCallbackOnce) {
  SetSource("network");
  int runs = 0;
  client_->RegisterNetworkTimeCallback([&runs] { ++runs; });
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return runs > 0; }));
  EXPECT_EQ(runs, 1);

  // Known now: no more questions to tlsdate, and later updates run nothing.
  ASSERT_TRUE(fakes_->ClearRecord(aptest::FakeTlsdate::kName));
  EXPECT_TRUE(client_->HasNetworkTime());
  EXPECT_THAT(Record(), IsEmpty());
  EmitTimeUpdated("network");
  EXPECT_EQ(runs, 1);

  // Once it ran, another callback may be registered; it runs at once.
  int second_runs = 0;
  client_->RegisterNetworkTimeCallback([&second_runs] { ++second_runs; });
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return second_runs > 0; }));
  EXPECT_EQ(runs, 1);
  EXPECT_THAT(Record(), IsEmpty());
}

TEST_F(SystemClockClientTest, OnlyANetworkUpdateRunsTheCallback) {
  SetSource("host");
  int runs = 0;
  client_->RegisterNetworkTimeCallback([&runs] { ++runs; });
  // The connection asks tlsdate once, which answers "host".
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return Record() == std::vector<std::string>{"LastSyncInfo"}; }));
  EXPECT_EQ(runs, 0);

  EmitTimeUpdated("host");
  EmitTimeUpdated("rtc");
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(client_->HasNetworkTime());

  EmitTimeUpdated("network");
  EXPECT_EQ(runs, 1);
  EmitTimeUpdated("network");
  EXPECT_EQ(runs, 1);
  // The signal alone sets the flag; tlsdate is not asked again.
  ASSERT_TRUE(fakes_->ClearRecord(aptest::FakeTlsdate::kName));
  EXPECT_TRUE(client_->HasNetworkTime());
  EXPECT_THAT(Record(), IsEmpty());
}

TEST_F(SystemClockClientTest, DestroyedClientIgnoresLaterUpdates) {
  SetSource("host");
  int runs = 0;
  client_->RegisterNetworkTimeCallback([&runs] { ++runs; });
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return !Record().empty(); }));
  client_.reset();
  EmitTimeUpdated("network");
  EXPECT_EQ(runs, 0);
}

TEST_F(SystemClockClientTest, SecondPendingRegistrationIsAProgrammingError) {
  SetSource("host");
  client_->RegisterNetworkTimeCallback([] {});
  EXPECT_DEATH(client_->RegisterNetworkTimeCallback([] {}),
               "network_time_callback_.is_null()");
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
