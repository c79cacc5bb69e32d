#include "ap/common/cloud_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap/common/cloud_state.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeTessaly;
using ::testing::ElementsAre;

// The cloud-registration daemon runs as a fake in its own process on a
// private bus; every operation blocks on it as on the real one.
class CloudDeviceTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    ASSERT_TRUE(bus_.Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, &bus_, {FakeTessaly::kName}));
    object_manager_ =
        std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(&bus_);
    device_ = std::make_unique<CloudDevice>(object_manager_.get());
    ASSERT_TRUE(WaitForManager(true));
  }

  void TearDown() override {
    device_.reset();
    object_manager_.reset();
    bus_.ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  bool WaitForManager(bool present) {
    return aptest::RunLoopUntil([&] {
      return (object_manager_->GetManagerProxy() != nullptr) == present;
    });
  }

  bool Control(const std::string& method,
               const std::vector<std::string>& args = {}) {
    return fakes_.CallFakeMethod(FakeTessaly::kControlPath,
                                 FakeTessaly::kControlInterface, method, args);
  }

  // Sets a Manager property in the fake and waits until the proxy has it.
  void SetProperty(const std::string& name, const std::string& value,
                   std::function<std::string()> cached) {
    ASSERT_TRUE(Control("SetProperty", {name, value}));
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return cached() == value; }));
  }

  base::MessageLoop loop_;
  dbus::Bus bus_;
  aptest::ChildProcess fakes_process_;
  aptest::FakesClient fakes_{&bus_};
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy> object_manager_;
  std::unique_ptr<CloudDevice> device_;
};

TEST_F(CloudDeviceTest, RegistersAndReportsTheDevice) {
  ASSERT_TRUE(fakes_.SetValue(FakeTessaly::kName, "device_id", "device-42"));
  stavro::ErrorPtr error;
  std::string device_id = "stale";
  ASSERT_TRUE(device_->CheckDeviceRegistered(&device_id, &error));
  EXPECT_EQ("", device_id);

  ASSERT_TRUE(device_->RegisterDevice("ticket-7", &device_id, &error));
  EXPECT_EQ("device-42", device_id);
  device_id.clear();
  ASSERT_TRUE(device_->CheckDeviceRegistered(&device_id, &error));
  EXPECT_EQ("device-42", device_id);

  std::string model_id;
  ASSERT_TRUE(device_->GetModelId(&model_id, &error));
  EXPECT_EQ("fake-model", model_id);
  EXPECT_FALSE(error);
  EXPECT_THAT(fakes_.GetRecord(FakeTessaly::kName),
              ElementsAre("CheckDeviceRegistered", "RegisterDevice ticket-7",
                          "CheckDeviceRegistered"));
}

TEST_F(CloudDeviceTest, RenamingKeepsDescriptionAndLocation) {
  auto* manager = object_manager_->GetManagerProxy();
  SetProperty("Description", "Hall router",
              [manager] { return manager->description(); });
  SetProperty("Location", "Upstairs",
              [manager] { return manager->location(); });
  stavro::ErrorPtr error;
  ASSERT_TRUE(device_->SetName("Home", &error));
  EXPECT_THAT(fakes_.GetRecord(FakeTessaly::kName),
              ElementsAre("UpdateDeviceInfo Home|Hall router|Upstairs"));
}

// Withdrawn Manager, daemon gone from the bus: every operation fails the
// same way without a call.
TEST_F(CloudDeviceTest, EveryOperationFailsWhileTheDaemonIsAbsent) {
  const std::vector<
      std::pair<const char*, std::function<bool(stavro::ErrorPtr*)>>>
      operations = {
          {"RegisterDevice",
           [this](stavro::ErrorPtr* e) {
             std::string id;
             return device_->RegisterDevice("ticket", &id, e);
           }},
          {"SetName",
           [this](stavro::ErrorPtr* e) { return device_->SetName("x", e); }},
          {"CheckDeviceRegistered",
           [this](stavro::ErrorPtr* e) {
             std::string id;
             return device_->CheckDeviceRegistered(&id, e);
           }},
          {"GetModelId",
           [this](stavro::ErrorPtr* e) {
             std::string model;
             return device_->GetModelId(&model, e);
           }},
      };
  auto expect_unavailable = [&](const std::string& situation) {
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(situation + ": " + name);
      stavro::ErrorPtr error;
      EXPECT_FALSE(operation(&error));
      ASSERT_TRUE(error);
      EXPECT_EQ("ap", error->GetDomain());
      EXPECT_EQ("service_unavailable", error->GetCode());
      EXPECT_EQ("Tessaly is not available", error->GetMessage());
    }
  };

  ASSERT_TRUE(Control("WithdrawManager"));
  ASSERT_TRUE(WaitForManager(false));
  expect_unavailable("withdrawn");

  ASSERT_TRUE(Control("ExportManager"));
  ASSERT_TRUE(WaitForManager(true));
  fakes_process_.Terminate();
  ASSERT_TRUE(WaitForManager(false));
  expect_unavailable("gone");
}

TEST_F(CloudDeviceTest, PassesDBusErrorsThrough) {
  const char* const methods[] = {"RegisterDevice", "UpdateDeviceInfo",
                                 "CheckDeviceRegistered"};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(fakes_.Script(FakeTessaly::kName, method,
                              "once:error:org.salvetto.Tessaly.Error.Refused:"
                              "not now"));
    stavro::ErrorPtr error;
    std::string id;
    bool ok = std::string(method) == "RegisterDevice"
                  ? device_->RegisterDevice("t", &id, &error)
              : std::string(method) == "UpdateDeviceInfo"
                  ? device_->SetName("n", &error)
                  : device_->CheckDeviceRegistered(&id, &error);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(error);
    EXPECT_EQ("dbus", error->GetDomain());
    EXPECT_EQ("org.salvetto.Tessaly.Error.Refused", error->GetCode());
    EXPECT_EQ("not now", error->GetMessage());
  }
}

// The state goes out in the order its keys were first set; setting a key
// again changes its value, not its place.
TEST_F(CloudDeviceTest, StateKeepsTheOrderOfItsKeys) {
  CloudState state;
  state.Set("_b._first", int32_t{1});
  state.Set("_a._second", std::string("two"));
  state.Set("_b._first", true);
  state.Set("_c._list", std::vector<stavro::VariantDictionary>{
                            {{"_id", std::string("x")}}});
  stavro::ErrorPtr error;
  ASSERT_TRUE(object_manager_->GetManagerProxy()->UpdateState(state, &error));
  EXPECT_THAT(fakes_.GetRecord(FakeTessaly::kName),
              ElementsAre("UpdateState _b._first _a._second _c._list"));
  std::vector<stavro::Any> values =
      fakes_.GetRecordedValues(FakeTessaly::kName);
  ASSERT_EQ(1u, values.size());
  stavro::VariantDictionary expected{
      {"_b._first", true},
      {"_a._second", std::string("two")},
      {"_c._list",
       std::vector<stavro::VariantDictionary>{{{"_id", std::string("x")}}}}};
  EXPECT_EQ(expected, values[0].TryGet<stavro::VariantDictionary>());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
