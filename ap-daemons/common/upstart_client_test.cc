#include "ap-daemons/common/upstart_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/base/time.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/object_proxy.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_upstart.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeUpstart;
using ::testing::ElementsAre;

// The fake Upstart runs in its own process, as the real one does: the
// client's calls block this thread until it answers.
class UpstartClientTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, bus_.get(), {FakeUpstart::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }

  void TearDown() override {
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  std::vector<std::string> Record() {
    return fakes_->GetRecord(FakeUpstart::kName);
  }
  void SetValue(const std::string& key, const std::string& value) {
    ASSERT_TRUE(fakes_->SetValue(FakeUpstart::kName, key, value));
  }
  void Script(const std::string& key, const std::string& action) {
    ASSERT_TRUE(fakes_->Script(FakeUpstart::kName, key, action));
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
};

TEST_F(UpstartClientTest, EmitEventSendsNameEnvironmentAndWait) {
  UpstartClient client;
  EXPECT_TRUE(client.EmitEvent("stop-ap-services",
                               {"SETTING_LAN_DISABLED_CHANGED=true",
                                "SETTING_WAN_INTERFACE_CHANGED=true"},
                               true));
  EXPECT_TRUE(client.EmitEvent("ap-wan-online", {}, false));
  EXPECT_THAT(Record(),
              ElementsAre("EmitEvent stop-ap-services "
                          "SETTING_LAN_DISABLED_CHANGED=true "
                          "SETTING_WAN_INTERFACE_CHANGED=true wait=true",
                          "EmitEvent ap-wan-online wait=false"));
}

TEST_F(UpstartClientTest, EmitEventErrorReplyFails) {
  Script("EmitEvent:start-ap-services",
         "error:com.ubuntu.Upstart0_6.Error.JobFailed:failed");
  UpstartClient client;
  EXPECT_FALSE(client.EmitEvent("start-ap-services", {}, true));
  EXPECT_TRUE(client.EmitEvent("stop-ap-services", {}, true));
}

TEST_F(UpstartClientTest, StartJobFindsTheJobThenStartsIt) {
  SetValue("jobs", "tessaly,logcourier");
  UpstartClient client;
  EXPECT_TRUE(client.StartJob("tessaly", true));
  EXPECT_THAT(Record(),
              ElementsAre("GetJobByName tessaly", "Start tessaly wait=true"));
}

TEST_F(UpstartClientTest, UnknownJobFails) {
  SetValue("jobs", "tessaly");
  UpstartClient client;
  EXPECT_FALSE(client.StartJob("nosuchjob", true));
  EXPECT_FALSE(client.StopJob("nosuchjob", true));
  EXPECT_THAT(Record(),
              ElementsAre("GetJobByName nosuchjob", "GetJobByName nosuchjob"));

  stavro::ErrorPtr error;
  EXPECT_EQ(client.GetJobByName("nosuchjob", &error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetDomain(), stavro::errors::kDBusDomain);
  EXPECT_EQ(error->GetCode(), FakeUpstart::kUnknownJobError);

  std::vector<dbus::ObjectProxy*> instances;
  error.reset();
  EXPECT_FALSE(client.GetAllInstances("nosuchjob", &error, &instances));
  EXPECT_TRUE(error);
  EXPECT_TRUE(instances.empty());
}

TEST_F(UpstartClientTest, StopJobWithoutInstancesSendsNoStop) {
  UpstartClient client;
  EXPECT_TRUE(client.StopJob("logcourier", true));
  EXPECT_THAT(Record(), ElementsAre("GetJobByName logcourier",
                                    "GetAllInstances logcourier"));
}

TEST_F(UpstartClientTest, StopJobStopsEveryInstanceInOrder) {
  SetValue("instances:logcourier", "first,second,third");
  UpstartClient client;
  std::vector<dbus::ObjectProxy*> instances;
  ASSERT_TRUE(client.GetAllInstances("logcourier", nullptr, &instances));
  ASSERT_EQ(instances.size(), 3u);
  EXPECT_EQ(instances[0]->object_path().value(),
            "/com/ubuntu/Upstart/jobs/logcourier/first");

  ASSERT_TRUE(fakes_->ClearRecord(FakeUpstart::kName));
  EXPECT_TRUE(client.StopJob("logcourier", true));
  EXPECT_THAT(Record(), ElementsAre("GetJobByName logcourier",
                                    "GetAllInstances logcourier",
                                    "Stop logcourier/first wait=true",
                                    "Stop logcourier/second wait=true",
                                    "Stop logcourier/third wait=true"));
}

TEST_F(UpstartClientTest, StopJobGivesUpAtTheFirstFailure) {
  SetValue("instances:logcourier", "first,second,third");
  Script("Stop:logcourier/second",
         "error:com.ubuntu.Upstart0_6.Error.JobFailed:refused");
  UpstartClient client;
  EXPECT_FALSE(client.StopJob("logcourier", false));
  EXPECT_THAT(Record(), ElementsAre("GetJobByName logcourier",
                                    "GetAllInstances logcourier",
                                    "Stop logcourier/first wait=false",
                                    "Stop logcourier/second wait=false"));
}

TEST_F(UpstartClientTest, HungUpstartFailsAfterTheTimeout) {
  Script("EmitEvent", "noreply");
  Script("GetJobByName", "noreply");
  UpstartClient client(/*timeout_ms=*/200);
  const base::TimeTicks start = base::TimeTicks::Now();
  EXPECT_FALSE(client.EmitEvent("start-ap-services", {}, true));
  EXPECT_FALSE(client.StartJob("tessaly", true));
  EXPECT_FALSE(client.StopJob("tessaly", true));
  EXPECT_LT(base::TimeTicks::Now() - start, base::TimeDelta::Seconds(10));
}

TEST_F(UpstartClientTest, MissingUpstartFails) {
  fakes_process_.Terminate();
  UpstartClient client;
  EXPECT_FALSE(client.EmitEvent("start-ap-services", {}, true));
  EXPECT_FALSE(client.StartJob("tessaly", true));
  EXPECT_FALSE(client.StopJob("tessaly", true));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
