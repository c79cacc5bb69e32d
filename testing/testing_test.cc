#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes/fake_upstart.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace aptest {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(TempFilesystemRootTest, ExportsRootAndCleansUp) {
  std::string path;
  {
    TempFilesystemRoot root;
    path = root.path();
    ASSERT_FALSE(path.empty());
    // Short enough for socket paths well below it.
    EXPECT_LT(path.size(), 24u);
    ASSERT_NE(nullptr, getenv("AP_FILESYSTEM_ROOT"));
    EXPECT_EQ(path, getenv("AP_FILESYSTEM_ROOT"));
    EXPECT_EQ(path + "/var/lib/ap/x", root.Resolve("/var/lib/ap/x"));
    ASSERT_TRUE(root.WriteFile("/var/lib/ap/monitor/salt", "abc"));
    std::ifstream in(root.Resolve("/var/lib/ap/monitor/salt"));
    std::string contents;
    in >> contents;
    EXPECT_EQ("abc", contents);
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(nullptr, getenv("AP_FILESYSTEM_ROOT"));
}

TEST(PrivateBusTest, ExportsAddressAndRestoresIt) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  {
    PrivateBus bus_daemon;
    ASSERT_TRUE(bus_daemon.Start());
    EXPECT_EQ(bus_daemon.address(), getenv("DBUS_SYSTEM_BUS_ADDRESS"));
    base::MessageLoop loop;
    dbus::Bus bus;
    ASSERT_TRUE(bus.Connect());
    EXPECT_EQ(':', bus.GetUniqueName()[0]);
    EXPECT_TRUE(bus.RequestOwnershipAndBlock("org.quorvane.ap.AnyName"));
    bus.ShutdownAndBlock();
  }
  EXPECT_STREQ("unix:path=/nonexistent", getenv("DBUS_SYSTEM_BUS_ADDRESS"));
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(WithPrivateBusTest, RunsCommandOnItsOwnBus) {
  ScopedTempDir out_dir;
  std::string out = out_dir.path() + "/out";
  ChildProcess script;
  ASSERT_TRUE(script.Start(
      {"/bin/bash", AP_WITH_PRIVATE_BUS, "--root", "/bin/bash", "-c",
       "echo \"$DBUS_SYSTEM_BUS_ADDRESS\" > " + out +
           " && test -d \"$AP_FILESYSTEM_ROOT\" && "
           "dbus-send --system --print-reply --dest=org.freedesktop.DBus "
           "/org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null && "
           "exit 7"}));
  int status = script.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(7, WEXITSTATUS(status));
  std::ifstream in(out);
  std::string address;
  in >> address;
  EXPECT_EQ(0u, address.find("unix:path=/tmp/apbus")) << address;
}

class FakeUpstartTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    PrivateBusTest::SetUp();
    ASSERT_TRUE(bus_.Connect());
    ASSERT_TRUE(StartFakes(&fakes_, &bus_, {"upstart"}));
    upstart_ = bus_.GetObjectProxy(FakeUpstart::kService,
                                   dbus::ObjectPath(FakeUpstart::kPath));
  }
  void TearDown() override {
    bus_.ShutdownAndBlock();
    fakes_.Terminate();
    PrivateBusTest::TearDown();
  }

  std::unique_ptr<dbus::Response> EmitEvent(const std::string& event,
                                            const std::vector<std::string>& env,
                                            dbus::ScopedDBusError* error) {
    dbus::MethodCall call(FakeUpstart::kInterface, "EmitEvent");
    dbus::MessageWriter writer(&call);
    writer.AppendString(event);
    writer.AppendArrayOfStrings(env);
    writer.AppendBool(true);
    return upstart_->CallMethodAndBlockWithErrorDetails(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, error);
  }

  dbus::ObjectPath GetJob(const std::string& job,
                          dbus::ScopedDBusError* error) {
    dbus::MethodCall call(FakeUpstart::kInterface, "GetJobByName");
    dbus::MessageWriter(&call).AppendString(job);
    std::unique_ptr<dbus::Response> response =
        upstart_->CallMethodAndBlockWithErrorDetails(
            &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, error);
    dbus::ObjectPath path;
    if (response) dbus::MessageReader(response.get()).PopObjectPath(&path);
    return path;
  }

  base::MessageLoop loop_;
  dbus::Bus bus_;
  ChildProcess fakes_;
  dbus::ObjectProxy* upstart_ = nullptr;
  FakesClient control_{&bus_};
};

TEST_F(FakeUpstartTest, RecordsEventsAndJobCalls) {
  dbus::ScopedDBusError error;
  ASSERT_TRUE(EmitEvent("stop-ap-services", {"SETTING_A_CHANGED=true"}, &error))
      << error.message();
  ASSERT_TRUE(EmitEvent("start-ap-services", {}, &error));

  dbus::ObjectPath job = GetJob("logcourier", &error);
  ASSERT_EQ(FakeUpstart::JobPath("logcourier"), job.value());
  dbus::ObjectProxy* job_proxy =
      bus_.GetObjectProxy(FakeUpstart::kService, job);
  {
    dbus::MethodCall call(FakeUpstart::kJobInterface, "Start");
    dbus::MessageWriter writer(&call);
    writer.AppendArrayOfStrings({});
    writer.AppendBool(true);
    ASSERT_TRUE(job_proxy->CallMethodAndBlock(&call, -1));
  }
  std::vector<dbus::ObjectPath> instances;
  {
    dbus::MethodCall call(FakeUpstart::kJobInterface, "GetAllInstances");
    auto response = job_proxy->CallMethodAndBlock(&call, -1);
    ASSERT_TRUE(response);
    ASSERT_TRUE(
        dbus::MessageReader(response.get()).PopArrayOfObjectPaths(&instances));
    ASSERT_EQ(1u, instances.size());
  }
  {
    dbus::MethodCall call(FakeUpstart::kInstanceInterface, "Stop");
    dbus::MessageWriter(&call).AppendBool(true);
    ASSERT_TRUE(bus_.GetObjectProxy(FakeUpstart::kService, instances[0])
                    ->CallMethodAndBlock(&call, -1));
  }
  EXPECT_EQ(std::vector<std::string>(
                {"EmitEvent stop-ap-services SETTING_A_CHANGED=true wait=true",
                 "EmitEvent start-ap-services wait=true",
                 "GetJobByName logcourier", "Start logcourier wait=true",
                 "GetAllInstances logcourier", "Stop logcourier wait=true"}),
            control_.GetRecord("upstart"));
  ASSERT_TRUE(control_.ClearRecord("upstart"));
  EXPECT_TRUE(control_.GetRecord("upstart").empty());
}

TEST_F(FakeUpstartTest, AnswersAsScripted) {
  ASSERT_TRUE(control_.SetValue("upstart", "jobs", "known"));
  ASSERT_TRUE(control_.Script("upstart", "EmitEvent:start-ap-services",
                              "error:com.ubuntu.Upstart0_6.Error.JobFailed:"
                              "job failed"));
  dbus::ScopedDBusError error;
  EXPECT_TRUE(EmitEvent("stop-ap-services", {}, &error));
  EXPECT_FALSE(EmitEvent("start-ap-services", {}, &error));
  EXPECT_EQ("com.ubuntu.Upstart0_6.Error.JobFailed", error.name());
  EXPECT_EQ("job failed", error.message());

  error.Reset();
  EXPECT_TRUE(GetJob("unknown", &error).value().empty());
  EXPECT_EQ(FakeUpstart::kUnknownJobError, error.name());

  // A delayed answer still comes, later; "noreply" never does.
  ASSERT_TRUE(control_.Script("upstart", "EmitEvent", "delay:50"));
  error.Reset();
  EXPECT_TRUE(EmitEvent("other", {}, &error)) << error.message();
  ASSERT_TRUE(control_.Script("upstart", "EmitEvent", "noreply"));
  dbus::MethodCall call(FakeUpstart::kInterface, "EmitEvent");
  dbus::MessageWriter writer(&call);
  writer.AppendString("silent");
  writer.AppendArrayOfStrings({});
  writer.AppendBool(true);
  error.Reset();
  EXPECT_FALSE(
      upstart_->CallMethodAndBlockWithErrorDetails(&call, 200, &error));
  EXPECT_EQ(DBUS_ERROR_NO_REPLY, error.name());
}

class FakeTessalyTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    PrivateBusTest::SetUp();
    ASSERT_TRUE(bus_.Connect());
    ASSERT_TRUE(StartFakes(&fakes_, &bus_, {FakeTessaly::kName}));
    manager_ = bus_.GetObjectProxy(FakeTessaly::kService,
                                   dbus::ObjectPath(FakeTessaly::kManagerPath));
  }
  void TearDown() override {
    bus_.ShutdownAndBlock();
    fakes_.Terminate();
    PrivateBusTest::TearDown();
  }

  bool UpdateState(const std::vector<std::pair<std::string, int32_t>>& keys) {
    dbus::MethodCall call(FakeTessaly::kManagerInterface, "UpdateState");
    dbus::MessageWriter writer(&call);
    dbus::MessageWriter array(nullptr);
    writer.OpenArray("{sv}", &array);
    for (const auto& [key, value] : keys) {
      dbus::MessageWriter entry(nullptr);
      array.OpenDictEntry(&entry);
      entry.AppendString(key);
      entry.AppendVariantOfInt32(value);
      array.CloseContainer(&entry);
    }
    writer.CloseContainer(&array);
    return manager_->CallMethodAndBlock(&call, 1000) != nullptr;
  }

  // The object paths the object manager lists.
  std::vector<std::string> ManagedObjects() {
    dbus::MethodCall call(dbus::kObjectManagerInterface,
                          dbus::kObjectManagerGetManagedObjects);
    std::unique_ptr<dbus::Response> response =
        bus_.GetObjectProxy(FakeTessaly::kService,
                            dbus::ObjectPath(FakeTessaly::kObjectManagerPath))
            ->CallMethodAndBlock(&call, 1000);
    std::vector<std::string> paths;
    if (!response) return paths;
    dbus::MessageReader reader(response.get());
    dbus::MessageReader array(nullptr);
    reader.PopArray(&array);
    while (array.HasMoreData()) {
      dbus::MessageReader entry(nullptr);
      dbus::ObjectPath path;
      array.PopDictEntry(&entry);
      entry.PopObjectPath(&path);
      paths.push_back(path.value());
    }
    return paths;
  }

  bool Control(const std::string& method) {
    return control_.CallFakeMethod(FakeTessaly::kControlPath,
                                   FakeTessaly::kControlInterface, method);
  }

  base::MessageLoop loop_;
  dbus::Bus bus_;
  ChildProcess fakes_;
  dbus::ObjectProxy* manager_ = nullptr;
  FakesClient control_{&bus_};
};

TEST_F(FakeTessalyTest, RecordsEveryStateDictionaryInOrder) {
  ASSERT_TRUE(UpdateState({{"_b._second", 2}, {"_a._first", 1}}));
  ASSERT_TRUE(UpdateState({}));
  EXPECT_EQ(std::vector<std::string>(
                {"UpdateState _b._second _a._first", "UpdateState"}),
            control_.GetRecord(FakeTessaly::kName));
  std::vector<stavro::Any> values =
      control_.GetRecordedValues(FakeTessaly::kName);
  ASSERT_EQ(2u, values.size());
  EXPECT_EQ((stavro::VariantDictionary{{"_a._first", int32_t{1}},
                                       {"_b._second", int32_t{2}}}),
            values[0].TryGet<stavro::VariantDictionary>());
  EXPECT_TRUE(values[1].TryGet<stavro::VariantDictionary>().empty());

  ASSERT_TRUE(control_.ClearRecord(FakeTessaly::kName));
  EXPECT_TRUE(control_.GetRecordedValues(FakeTessaly::kName).empty());
}

TEST_F(FakeTessalyTest, WithdrawsAndExportsTheManager) {
  EXPECT_EQ(std::vector<std::string>({FakeTessaly::kManagerPath}),
            ManagedObjects());
  ASSERT_TRUE(Control("WithdrawManager"));
  EXPECT_TRUE(ManagedObjects().empty());
  EXPECT_FALSE(UpdateState({{"_a._lost", 1}}));

  ASSERT_TRUE(Control("ExportManager"));
  EXPECT_EQ(std::vector<std::string>({FakeTessaly::kManagerPath}),
            ManagedObjects());
  EXPECT_TRUE(UpdateState({{"_a._kept", 1}}));
  EXPECT_EQ(std::vector<std::string>({"UpdateState _a._kept"}),
            control_.GetRecord(FakeTessaly::kName));
}

}  // namespace
}  // namespace aptest
