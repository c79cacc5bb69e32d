#include <arpa/inet.h>
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/base/test_message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/property.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/netlink_socket.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_nl80211.h"
#include "testing/fakes/fake_pktgen.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes/fake_upstart.h"
#include "testing/fakes/fake_upstream_dns.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace aptest {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string NetworkNamespaceOf(const std::string& pid) {
  char target[64] = {};
  const ssize_t size = readlink(("/proc/" + pid + "/ns/net").c_str(), target,
                                sizeof(target) - 1);
  return size > 0 ? std::string(target, size) : "";
}

// Every test process runs on a network of its own that holds only
// loopback (see test_main.cc), so nothing a test starts can send to this
// machine's network; where no such network could be made, a test starts
// nothing at all.
TEST(TestNetworkTest, NothingATestStartsReachesThisMachinesNetwork) {
  const char* network = getenv("AP_TEST_NETWORK");
  ASSERT_NE(nullptr, network);
  if (strcmp(network, "host") == 0) {
    ChildProcess child;
    EXPECT_FALSE(child.Start({"/bin/true"}));
    if (PrivilegedTestsRequired()) FAIL() << "no network namespace for tests";
    return;
  }
  ASSERT_STREQ("isolated", network);

  struct if_nameindex* interfaces = if_nameindex();
  ASSERT_NE(nullptr, interfaces);
  std::vector<std::string> names;
  for (struct if_nameindex* i = interfaces; i->if_index != 0; ++i) {
    names.push_back(i->if_name);
  }
  if_freenameindex(interfaces);
  EXPECT_EQ(std::vector<std::string>{"lo"}, names);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in beyond = {};
  beyond.sin_family = AF_INET;
  beyond.sin_port = htons(9);
  ASSERT_EQ(1, inet_pton(AF_INET, "192.0.2.1", &beyond.sin_addr));
  EXPECT_EQ(-1, connect(fd, reinterpret_cast<sockaddr*>(&beyond),
                        sizeof(beyond)));
  EXPECT_EQ(ENETUNREACH, errno);
  close(fd);

  // Not the network of the process that started the test (ctest, a shell).
  const std::string own = NetworkNamespaceOf("self");
  ASSERT_FALSE(own.empty());
  const std::string parent = NetworkNamespaceOf(std::to_string(getppid()));
  if (!parent.empty()) EXPECT_NE(parent, own);
}

TEST(TempFilesystemRootTest, ExportsRootAndCleansUp) {
  std::string path;
  {
    TempFilesystemRoot root;
    path = root.path();
    ASSERT_FALSE(path.empty());
    // Short enough for socket paths well below it, also under the
    // suite's own TMPDIR.
    EXPECT_LT(path.size(), ShortTempBase().size() + 20u);
    EXPECT_LE(ShortTempBase().size(), 16u);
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
  EXPECT_EQ(0u, address.find("unix:path=" + ShortTempBase() + "/apbus"))
      << address;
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
    dbus::MethodCall call(*upstart_, FakeUpstart::kInterface, "EmitEvent");
    dbus::MessageWriter writer(&call);
    writer.AppendString(event);
    writer.AppendArrayOfStrings(env);
    writer.AppendBool(true);
    return upstart_->CallMethodAndBlockWithErrorDetails(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, error);
  }

  dbus::ObjectPath GetJob(const std::string& job,
                          dbus::ScopedDBusError* error) {
    dbus::MethodCall call(*upstart_, FakeUpstart::kInterface, "GetJobByName");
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
    dbus::MethodCall call(*job_proxy, FakeUpstart::kJobInterface, "Start");
    dbus::MessageWriter writer(&call);
    writer.AppendArrayOfStrings({});
    writer.AppendBool(true);
    ASSERT_TRUE(job_proxy->CallMethodAndBlock(&call, -1));
  }
  std::vector<dbus::ObjectPath> instances;
  {
    dbus::MethodCall call(*job_proxy, FakeUpstart::kJobInterface,
                          "GetAllInstances");
    auto response = job_proxy->CallMethodAndBlock(&call, -1);
    ASSERT_TRUE(response);
    ASSERT_TRUE(
        dbus::MessageReader(response.get()).PopArrayOfObjectPaths(&instances));
    ASSERT_EQ(1u, instances.size());
  }
  {
    dbus::ObjectProxy* instance =
        bus_.GetObjectProxy(FakeUpstart::kService, instances[0]);
    dbus::MethodCall call(*instance, FakeUpstart::kInstanceInterface, "Stop");
    dbus::MessageWriter(&call).AppendBool(true);
    ASSERT_TRUE(instance->CallMethodAndBlock(&call, -1));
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
  dbus::MethodCall call(*upstart_, FakeUpstart::kInterface, "EmitEvent");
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
    dbus::MethodCall call(*manager_, FakeTessaly::kManagerInterface,
                          "UpdateState");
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
    return manager_->CallMethodAndBlock(&call, -1) != nullptr;
  }

  // The object paths the object manager lists.
  std::vector<std::string> ManagedObjects() {
    dbus::ObjectProxy* object_manager =
        bus_.GetObjectProxy(FakeTessaly::kService,
                            dbus::ObjectPath(FakeTessaly::kObjectManagerPath));
    dbus::MethodCall call(*object_manager, dbus::kObjectManagerInterface,
                          dbus::kObjectManagerGetManagedObjects);
    std::unique_ptr<dbus::Response> response =
        object_manager->CallMethodAndBlock(&call, -1);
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

// A node left running is sent pushes without end: only the newest are kept.
TEST_F(FakeTessalyTest, KeepsTheNewestStateDictionaries) {
  const int kPushes = static_cast<int>(FakeHost::kMaxRecordedValues) + 10;
  for (int i = 0; i < kPushes; ++i) ASSERT_TRUE(UpdateState({{"_a._n", i}}));
  std::vector<stavro::Any> values =
      control_.GetRecordedValues(FakeTessaly::kName);
  ASSERT_EQ(FakeHost::kMaxRecordedValues, values.size());
  EXPECT_EQ((stavro::VariantDictionary{{"_a._n", int32_t{10}}}),
            values.front().TryGet<stavro::VariantDictionary>());
  EXPECT_EQ((stavro::VariantDictionary{{"_a._n", int32_t{kPushes - 1}}}),
            values.back().TryGet<stavro::VariantDictionary>());
}

// A flood of calls (DNS queries from the LAN, say) costs the log a few
// hundred lines a second and one summary, and the record its newest lines.
TEST(FakeHostTest, LogsASummaryUnderLoadAndKeepsTheNewestRecord) {
  base::TestMessageLoop loop;
  FakeHost host(nullptr);
  logging::ScopedLogCapture log;
  const int kCalls = 3 * static_cast<int>(FakeHost::kMaxRecordLines);
  for (int i = 0; i < kCalls; ++i) host.Record("flood", "A " + std::to_string(i));
  host.Record("quiet", "one");
  auto logged = [&](const std::string& fake) {
    int lines = 0;
    for (const logging::LogRecord& record : log.records()) {
      lines += record.message.rfind(fake + ": ", 0) == 0;
    }
    return lines;
  };
  EXPECT_EQ(FakeHost::kLoggedLinesPerSecond, logged("flood"));
  EXPECT_EQ(1, logged("quiet"));
  // The summary comes once the second is over, with nothing else called.
  loop.FastForwardBy(base::TimeDelta::Seconds(1));
  const std::string summary =
      "flood: " + std::to_string(kCalls - FakeHost::kLoggedLinesPerSecond) +
      " more calls not logged";
  EXPECT_TRUE(log.Contains(summary)) << summary;
  // A new second logs again.
  host.Record("flood", "A again");
  EXPECT_TRUE(log.Contains("flood: A again"));
  EXPECT_EQ(FakeHost::kLoggedLinesPerSecond + 2, logged("flood"));

  const std::vector<std::string> record = host.GetRecord("flood");
  ASSERT_GE(record.size(), FakeHost::kMaxRecordLines);
  ASSERT_LE(record.size(), 2 * FakeHost::kMaxRecordLines);
  EXPECT_EQ("A again", record.back());
  EXPECT_EQ("A " + std::to_string(kCalls - 1), record[record.size() - 2]);
  EXPECT_EQ(std::vector<std::string>{"one"}, host.GetRecord("quiet"));
}

// Each push replaces its keys and keeps the others, also of a state the
// test set in between.
TEST_F(FakeTessalyTest, UpdateStateReplacesItsKeysOnly) {
  auto state = [&]() {
    dbus::MethodCall call(*manager_, FakeTessaly::kManagerInterface,
                          "GetState");
    std::unique_ptr<dbus::Response> response =
        manager_->CallMethodAndBlock(&call, -1);
    std::string text;
    if (response) dbus::MessageReader(response.get()).PopString(&text);
    return nlohmann::json::parse(text, nullptr, false);
  };
  ASSERT_TRUE(UpdateState({{"_a._x", 1}, {"_a._y", 2}}));
  ASSERT_TRUE(UpdateState({{"_a._y", 3}, {"_b._z", 4}}));
  EXPECT_EQ(nlohmann::json::parse(R"({"_a":{"_x":1,"_y":3},"_b":{"_z":4}})"),
            state());

  ASSERT_TRUE(control_.CallFakeMethod(
      FakeTessaly::kControlPath, FakeTessaly::kControlInterface,
      "SetProperty", {"State", R"({"_c":{"_w":5}})"}));
  ASSERT_TRUE(UpdateState({{"_c._v", 6}}));
  EXPECT_EQ(nlohmann::json::parse(R"({"_c":{"_v":6,"_w":5}})"), state());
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

// Under a filesystem root the registration lives in the daemon's file: it
// outlasts the fake's restart, and a start of the daemon's job after the
// file was deleted (what a factory reset does) leaves the device
// unregistered, as the restarted daemon would be.
class FakeTessalyRegistrationTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    PrivateBusTest::SetUp();
    ASSERT_TRUE(bus_.Connect());
    StartProgram();
  }
  void TearDown() override {
    bus_.ShutdownAndBlock();
    fakes_.Terminate();
    PrivateBusTest::TearDown();
  }

  void StartProgram() {
    ASSERT_TRUE(
        StartFakes(&fakes_, &bus_, {FakeTessaly::kName, FakeUpstart::kName}));
  }

  // CheckDeviceRegistered's answer, which the DeviceId property must show
  // and the Status property follow.
  std::string DeviceId() {
    dbus::ObjectProxy* manager = bus_.GetObjectProxy(
        FakeTessaly::kService, dbus::ObjectPath(FakeTessaly::kManagerPath));
    dbus::MethodCall check(*manager, FakeTessaly::kManagerInterface,
                           "CheckDeviceRegistered");
    std::unique_ptr<dbus::Response> response =
        manager->CallMethodAndBlock(&check, -1);
    std::string checked = "(no answer)";
    if (response) dbus::MessageReader(response.get()).PopString(&checked);
    EXPECT_EQ(checked, Property(manager, "DeviceId"));
    EXPECT_EQ(checked.empty() ? "unconfigured" : "connected",
              Property(manager, "Status"));
    return checked;
  }

  std::string Property(dbus::ObjectProxy* manager, const std::string& name) {
    dbus::MethodCall get(*manager, dbus::kPropertiesInterface,
                         dbus::kPropertiesGet);
    dbus::MessageWriter writer(&get);
    writer.AppendString(FakeTessaly::kManagerInterface);
    writer.AppendString(name);
    std::unique_ptr<dbus::Response> response =
        manager->CallMethodAndBlock(&get, -1);
    std::string value = "(no answer)";
    if (response)
      dbus::MessageReader(response.get()).PopVariantOfString(&value);
    return value;
  }

  bool Register() {
    dbus::ObjectProxy* manager = bus_.GetObjectProxy(
        FakeTessaly::kService, dbus::ObjectPath(FakeTessaly::kManagerPath));
    dbus::MethodCall call(*manager, FakeTessaly::kManagerInterface,
                          "RegisterDevice");
    dbus::MessageWriter(&call).AppendString("ticket");
    return manager->CallMethodAndBlock(&call, -1) != nullptr;
  }

  // Starts the Upstart job |job|, as setwright does.
  bool StartJob(const std::string& job) {
    dbus::ObjectProxy* upstart = bus_.GetObjectProxy(
        FakeUpstart::kService, dbus::ObjectPath(FakeUpstart::kPath));
    dbus::MethodCall get(*upstart, FakeUpstart::kInterface, "GetJobByName");
    dbus::MessageWriter(&get).AppendString(job);
    if (!upstart->CallMethodAndBlock(&get, -1)) return false;
    dbus::ObjectProxy* proxy = bus_.GetObjectProxy(
        FakeUpstart::kService, dbus::ObjectPath(FakeUpstart::JobPath(job)));
    dbus::MethodCall start(*proxy, FakeUpstart::kJobInterface, "Start");
    dbus::MessageWriter writer(&start);
    writer.AppendArrayOfStrings({});
    writer.AppendBool(true);
    return proxy->CallMethodAndBlock(&start, -1) != nullptr;
  }

  TempFilesystemRoot root_;
  base::MessageLoop loop_;
  dbus::Bus bus_;
  ChildProcess fakes_;
};

TEST_F(FakeTessalyRegistrationTest, FactoryResetUnregisters) {
  const std::string file = root_.Resolve("/var/lib/tessaly/device_reg_info");
  EXPECT_EQ("", DeviceId());
  ASSERT_TRUE(Register());
  EXPECT_EQ("fake-device-id", DeviceId());
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // A restart of the job or of the whole program keeps it.
  ASSERT_TRUE(StartJob("tessaly"));
  EXPECT_EQ("fake-device-id", DeviceId());
  fakes_.Terminate();
  StartProgram();
  EXPECT_EQ("fake-device-id", DeviceId());

  // Another job's start does not touch it; the daemon's own start after the
  // file is gone does.
  ASSERT_EQ(0, unlink(file.c_str()));
  ASSERT_TRUE(StartJob("logcourier"));
  EXPECT_EQ("fake-device-id", DeviceId());
  ASSERT_TRUE(StartJob("tessaly"));
  EXPECT_EQ("", DeviceId());
  ASSERT_TRUE(Register());
  EXPECT_EQ("fake-device-id", DeviceId());
}

// The fakes program with its packet generator, on a private bus, over a
// temp filesystem root.
class FakePktgenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(private_bus_.Start());
    ASSERT_TRUE(bus_.Connect());
    ASSERT_TRUE(StartFakes(&fakes_, &bus_, {FakePktgen::kName}));
    control_ = std::make_unique<FakesClient>(&bus_);
  }
  void TearDown() override {
    bus_.ShutdownAndBlock();
    fakes_.Terminate();
  }

  base::MessageLoop loop_;
  TempFilesystemRoot root_;
  PrivateBus private_bus_;
  dbus::Bus bus_;
  ChildProcess fakes_;
  std::unique_ptr<FakesClient> control_;
};

// The packet generator's files, written as the throughput probe writes
// them (one command per open and close) while the fakes program is stopped,
// so it reads them all behind the writes: its record keeps the order of the
// writes over every file, and its own status line in a device file is no
// command.
TEST_F(FakePktgenTest, TakesCommandsInTheOrderWrittenWhenItLagsBehind) {
  const std::string pktgen = root_.Resolve("/proc/net/pktgen/");
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"pgctrl", "reset"},
      {"kpktgend_1", "add_device wlan-5000mhz"},
      {"wlan-5000mhz", "count 10"},
      {"wlan-5000mhz", "dst_mac 0a:1b:2c:3d:4e:5f"},
      {"pgctrl", "start"},
      {"wlan-5000mhz", "pkt_size 100"},
      {"pgctrl", "reset"},
      {"kpktgend_1", "add_device mesh-5000mhz"},
  };
  std::vector<std::string> expected;
  ASSERT_EQ(kill(fakes_.pid(), SIGSTOP), 0);
  for (const auto& [file, command] : writes) {
    EXPECT_TRUE(
        base::AppendToFile(base::FilePath(pktgen + file), command + "\n"));
    expected.push_back(file + " " + command);
  }
  ASSERT_EQ(kill(fakes_.pid(), SIGCONT), 0);
  EXPECT_EQ(control_->GetRecord(FakePktgen::kName), expected);

  // The start came after the device's commands, so it started and its
  // station's counter moves; the status line it appended is passed over.
  std::string status;
  ASSERT_TRUE(
      base::ReadFileToString(base::FilePath(pktgen + "wlan-5000mhz"), &status));
  EXPECT_NE(status.find("Result: Starting"), std::string::npos) << status;
  EXPECT_TRUE(base::AppendToFile(base::FilePath(pktgen + "wlan-5000mhz"),
                                 "count 20\n"));
  expected.push_back("wlan-5000mhz count 20");
  EXPECT_EQ(control_->GetRecord(FakePktgen::kName), expected);
  EXPECT_TRUE(base::PathExists(base::FilePath(root_.Resolve(
      "/sys/kernel/debug/ieee80211/phy1/netdev:wlan-5000mhz/stations/"
      "0a:1b:2c:3d:4e:5f/tx_success_bytes"))));
}

// A device's run ends when its count is sent, at its packet rate, or at
// the next reset: its result line is what the writer of "start" waits
// for, and the station's counter stops at the count's bytes.
TEST_F(FakePktgenTest, ARunEndsWithItsCountOrAReset) {
  // 10 packets of 100 bytes at 100 kB/s: 10 ms.
  ASSERT_TRUE(
      control_->SetValue(FakePktgen::kName, "tx_bytes_per_second", "100000"));
  const std::string pktgen = root_.Resolve("/proc/net/pktgen/");
  const std::string station = root_.Resolve(
      "/sys/kernel/debug/ieee80211/phy1/netdev:wlan-5000mhz/stations/"
      "0a:1b:2c:3d:4e:5f/tx_success_bytes");
  const auto write = [&](const std::string& file, const std::string& command) {
    return base::AppendToFile(base::FilePath(pktgen + file), command + "\n");
  };
  const auto read = [&](const std::string& path) {
    std::string text;
    base::ReadFileToString(base::FilePath(path), &text);
    return text;
  };
  const auto result_lines = [&](const std::string& device) {
    std::vector<std::string> lines;
    for (const std::string& line :
         base::SplitString(read(pktgen + device), "\n", base::TRIM_WHITESPACE,
                           base::SPLIT_WANT_NONEMPTY)) {
      if (base::StartsWith(line, "Result: OK: ")) lines.push_back(line);
    }
    return lines;
  };
  for (const auto& [file, command] :
       std::vector<std::pair<std::string, std::string>>{
           {"pgctrl", "reset"},
           {"kpktgend_1", "add_device wlan-5000mhz"},
           {"kpktgend_1", "add_device mesh-5000mhz"},
           {"wlan-5000mhz", "count 10"},
           {"wlan-5000mhz", "pkt_size 100"},
           {"wlan-5000mhz", "dst_mac 0a:1b:2c:3d:4e:5f"},
           {"mesh-5000mhz", "count 0"},
           {"mesh-5000mhz", "pkt_size 100"},
           {"pgctrl", "start"}}) {
    ASSERT_TRUE(write(file, command));
  }
  ASSERT_TRUE(
      RunLoopUntil([&] { return !result_lines("wlan-5000mhz").empty(); }));
  EXPECT_THAT(result_lines("wlan-5000mhz"),
              ::testing::ElementsAre(::testing::MatchesRegex(
                  "Result: OK: [0-9]+\\(c[0-9]+\\+d0\\) "
                  "usec, 10 \\(100byte,0frags\\)")));
  // Its counter's last moves stop at what it sent.
  ASSERT_TRUE(RunLoopUntil([&] { return read(station) == "1000\n"; }))
      << read(station);
  // A count of 0 runs until the reset.
  EXPECT_THAT(result_lines("mesh-5000mhz"), ::testing::IsEmpty());
  ASSERT_TRUE(write("pgctrl", "reset"));
  ASSERT_TRUE(
      RunLoopUntil([&] { return !result_lines("mesh-5000mhz").empty(); }));
  EXPECT_THAT(result_lines("wlan-5000mhz"), ::testing::SizeIs(1));
  // The result lines are no commands.
  EXPECT_THAT(
      control_->GetRecord(FakePktgen::kName),
      ::testing::Not(::testing::Contains(::testing::HasSubstr("Result"))));
}

// The fakes program's nl80211 kernel, reached as a daemon reaches it: a
// NetlinkManager on its socket.
class FakeNl80211ProgramTest : public aptest::PrivateBusTest {
 protected:
  // What one request came to.
  struct Outcome {
    std::vector<kestro::Nl80211Message> replies;
    std::optional<kestro::NetlinkManager::AuxiliaryMessageType> end;
    uint32_t error = 0;
  };

  void SetUp() override {
    PrivateBusTest::SetUp();
    ASSERT_TRUE(bus_.Connect());
    ASSERT_TRUE(StartFakes(&fakes_, &bus_, {FakeNl80211::kName}));
    ASSERT_TRUE(manager_.Init(
        kestro::ConnectFakeNetlinkSocket(FakeNl80211SocketPath())));
    manager_.Start();
    manager_.set_response_timeout(base::TimeDelta::Milliseconds(300));
  }
  void TearDown() override {
    kestro::Nl80211Message::SetMessageType(
        kestro::NetlinkMessage::kIllegalMessageType);
    manager_.Reset();
    bus_.ShutdownAndBlock();
    fakes_.Terminate();
    PrivateBusTest::TearDown();
  }

  uint16_t ResolveFamily() {
    uint16_t family =
        manager_.GetFamily(kestro::Nl80211Message::kMessageTypeString,
                           &kestro::Nl80211Message::CreateMessage);
    kestro::Nl80211Message::SetMessageType(family);
    return family;
  }

  // Sends |command| (on |interface_index| when not 0) and waits for its end:
  // the end of a dump, an error, a time-out, or a single request's reply.
  // |station|, when not empty, names the one station asked for.
  Outcome Request(uint8_t command, uint32_t interface_index, bool dump,
                  const kestro::ByteString& station = kestro::ByteString()) {
    kestro::Nl80211Message request(command);
    if (interface_index) {
      request.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                 interface_index);
    }
    if (!station.IsEmpty()) {
      EXPECT_TRUE(request.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC,
                                                             station));
    }
    if (dump) request.AddFlag(NLM_F_DUMP);
    auto outcome = std::make_shared<Outcome>();
    EXPECT_TRUE(manager_.SendNl80211Message(
        &request,
        [outcome](const kestro::Nl80211Message& reply) {
          outcome->replies.push_back(reply);
        },
        &kestro::NetlinkManager::OnAckDoNothing,
        [outcome](kestro::NetlinkManager::AuxiliaryMessageType type,
                  const kestro::NetlinkMessage* raw) {
          outcome->end = type;
          if (type == kestro::NetlinkManager::kErrorFromKernel && raw) {
            outcome->error =
                static_cast<const kestro::ErrorAckMessage*>(raw)->error();
          }
        }));
    EXPECT_TRUE(RunLoopUntil([&]() {
      return outcome->end.has_value() || (!dump && !outcome->replies.empty());
    }));
    return *outcome;
  }

  static std::string Country(const kestro::Nl80211Message& reply) {
    std::string country;
    reply.const_attributes()->GetStringAttributeValue(NL80211_ATTR_REG_ALPHA2,
                                                      &country);
    return country;
  }

  base::MessageLoop loop_;
  TempFilesystemRoot root_;
  dbus::Bus bus_;
  ChildProcess fakes_;
  kestro::NetlinkManager manager_;
  FakesClient control_{&bus_};
};

TEST_F(FakeNl80211ProgramTest, DefaultScriptIsAnAccessPointRadio) {
  ASSERT_EQ(kestro::FakeNetlinkKernel::kNl80211FamilyId, ResolveFamily());
  ASSERT_TRUE(
      manager_.SubscribeToEvents(kestro::Nl80211Message::kMessageTypeString,
                                 kestro::NetlinkManager::kEventTypeMlme));

  Outcome regulatory = Request(NL80211_CMD_GET_REG, 0, false);
  ASSERT_EQ(1u, regulatory.replies.size());
  EXPECT_EQ("US", Country(regulatory.replies[0]));
  // Channel 149 (5745 MHz) lies inside one of the rules.
  kestro::AttributeListConstRefPtr rules;
  ASSERT_TRUE(
      regulatory.replies[0].const_attributes()->ConstGetNestedAttributeList(
          NL80211_ATTR_REG_RULES, &rules));
  bool channel_149 = false;
  for (int index = 0; index < 8; ++index) {
    kestro::AttributeListConstRefPtr rule;
    uint32_t start = 0, end = 0;
    if (rules->ConstGetNestedAttributeList(index, &rule) &&
        rule->GetU32AttributeValue(NL80211_ATTR_FREQ_RANGE_START, &start) &&
        rule->GetU32AttributeValue(NL80211_ATTR_FREQ_RANGE_END, &end)) {
      channel_149 |= start <= 5745000 && 5745000 <= end;
    }
  }
  EXPECT_TRUE(channel_149);

  Outcome interfaces = Request(NL80211_CMD_GET_INTERFACE, 0, true);
  EXPECT_EQ(kestro::NetlinkManager::kDone, interfaces.end);
  std::map<std::string, uint32_t> index_of;
  for (const kestro::Nl80211Message& reply : interfaces.replies) {
    std::string name;
    uint32_t index = 0;
    reply.const_attributes()->GetStringAttributeValue(NL80211_ATTR_IFNAME,
                                                      &name);
    reply.const_attributes()->GetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                   &index);
    index_of[name] = index;
  }
  ASSERT_EQ(4u, index_of.size());
  ASSERT_TRUE(index_of.count("wlan-5000mhz"));

  const uint32_t wlan_5000 = index_of["wlan-5000mhz"];
  Outcome stations = Request(NL80211_CMD_GET_STATION, wlan_5000, true);
  EXPECT_EQ(kestro::NetlinkManager::kDone, stations.end);
  EXPECT_EQ(2u, stations.replies.size());
  Outcome none =
      Request(NL80211_CMD_GET_STATION, index_of["mesh-2400mhz"], true);
  EXPECT_EQ(kestro::NetlinkManager::kDone, none.end);
  EXPECT_TRUE(none.replies.empty());

  EXPECT_EQ((std::vector<std::string>{
                "family nl80211", "join mlme", "NL80211_CMD_GET_REG",
                "NL80211_CMD_GET_INTERFACE dump",
                "NL80211_CMD_GET_STATION ifindex=" + std::to_string(wlan_5000) +
                    " dump",
                "NL80211_CMD_GET_STATION ifindex=" +
                    std::to_string(index_of["mesh-2400mhz"]) + " dump"}),
            control_.GetRecord(FakeNl80211::kName));
  std::vector<kestro::Nl80211Message> requests = control_.GetNl80211Requests();
  ASSERT_EQ(4u, requests.size());
  EXPECT_EQ(NL80211_CMD_GET_STATION, requests[2].command());
  EXPECT_TRUE(requests[2].is_dump());

  // The second station of the interface, asked for alone, answers alone,
  // and active: a throughput test of it can start.
  const unsigned char bytes[] = {0x02, 0, 0, 0, 0, 0x21};
  const kestro::ByteString second(bytes, sizeof(bytes));
  Outcome one = Request(NL80211_CMD_GET_STATION, wlan_5000, false, second);
  ASSERT_FALSE(one.replies.empty());
  kestro::ByteString mac;
  ASSERT_TRUE(one.replies[0].const_attributes()->GetRawAttributeValue(
      NL80211_ATTR_MAC, &mac));
  EXPECT_TRUE(mac.Equals(second));
  kestro::AttributeListConstRefPtr info;
  uint32_t inactive_ms = 1;
  ASSERT_TRUE(one.replies[0].const_attributes()->ConstGetNestedAttributeList(
      NL80211_ATTR_STA_INFO, &info));
  EXPECT_TRUE(
      info->GetU32AttributeValue(NL80211_STA_INFO_INACTIVE_TIME, &inactive_ms));
  EXPECT_EQ(0u, inactive_ms);
}

TEST_F(FakeNl80211ProgramTest, AnswersAsScripted) {
  ASSERT_NE(kestro::NetlinkMessage::kIllegalMessageType, ResolveFamily());
  ASSERT_TRUE(control_.ScriptNl80211Replies(
      NL80211_CMD_GET_REG,
      {kestro::FakeNetlinkKernel::MakeRegulatory(
          "DE", NL80211_DFS_ETSI, {{5170000, 5330000, 80000, 2000, 0}})}));
  Outcome replaced = Request(NL80211_CMD_GET_REG, 0, false);
  ASSERT_EQ(1u, replaced.replies.size());
  EXPECT_EQ("DE", Country(replaced.replies[0]));

  // A script for one interface wins over the one for any interface.
  ASSERT_TRUE(
      control_.ScriptNl80211Error(NL80211_CMD_GET_STATION, EBUSY, "busy", 7));
  EXPECT_EQ(EBUSY, Request(NL80211_CMD_GET_STATION, 7, true).error);
  EXPECT_EQ(kestro::NetlinkManager::kDone,
            Request(NL80211_CMD_GET_STATION, 8, true).end);

  ASSERT_TRUE(control_.ScriptNl80211NoReply(NL80211_CMD_GET_REG));
  EXPECT_EQ(kestro::NetlinkManager::kTimeoutWaitingForResponse,
            Request(NL80211_CMD_GET_REG, 0, false).end);

  ASSERT_TRUE(control_.UnscriptNl80211(NL80211_CMD_GET_REG));
  EXPECT_EQ(EOPNOTSUPP, Request(NL80211_CMD_GET_REG, 0, false).error);

  // Refused scripts leave the old one in place.
  EXPECT_FALSE(control_.ScriptNl80211Error(NL80211_CMD_GET_STATION, 0));
  EXPECT_FALSE(control_.SendNl80211Broadcast(
      "nosuchgroup", kestro::Nl80211Message(NL80211_CMD_NEW_STATION)));
}

TEST_F(FakeNl80211ProgramTest, BroadcastsReachJoinedClientsAndFamilyCanVanish) {
  ASSERT_NE(kestro::NetlinkMessage::kIllegalMessageType, ResolveFamily());
  ASSERT_TRUE(
      manager_.SubscribeToEvents(kestro::Nl80211Message::kMessageTypeString,
                                 kestro::NetlinkManager::kEventTypeMlme));
  std::vector<uint8_t> commands;
  kestro::NetlinkMessageHandler handler(
      [&commands](const kestro::NetlinkMessage& message) {
        commands.push_back(
            static_cast<const kestro::Nl80211Message&>(message).command());
      });
  manager_.AddBroadcastHandler(handler);
  // Scan events go to no one here; the station event after them arrives.
  ASSERT_TRUE(control_.SendNl80211Broadcast(
      "scan", kestro::Nl80211Message(NL80211_CMD_NEW_SCAN_RESULTS)));
  ASSERT_TRUE(control_.SendNl80211Broadcast(
      "mlme",
      kestro::FakeNetlinkKernel::MakeStation(
          3, kestro::ByteString(std::string("\x02\0\0\0\0\x05", 6), false),
          {})));
  ASSERT_TRUE(RunLoopUntil([&]() { return !commands.empty(); }));
  EXPECT_EQ(std::vector<uint8_t>{NL80211_CMD_NEW_STATION}, commands);

  ASSERT_TRUE(control_.SetNl80211Available(false));
  kestro::NetlinkManager other;
  ASSERT_TRUE(
      other.Init(kestro::ConnectFakeNetlinkSocket(FakeNl80211SocketPath())));
  other.Start();
  EXPECT_EQ(kestro::NetlinkMessage::kIllegalMessageType,
            other.GetFamily(kestro::Nl80211Message::kMessageTypeString,
                            &kestro::Nl80211Message::CreateMessage));
}


// The node's upstream resolvers: answers from the fixed zone over UDP and
// TCP, NXDOMAIN beyond it, scripted failures, one record line per question.
class FakeUpstreamDnsTest : public aptest::PrivateBusTest {
 protected:
  struct Reply {
    int id = -1;
    int flags = 0;  // The second flags byte: RA and the response code.
    int answers = -1;
    std::vector<std::string> addresses;
  };

  void SetUp() override {
    PrivateBusTest::SetUp();
    ASSERT_TRUE(bus_.Connect());
    setenv(FakeUpstreamDns::kAddressesVariable, "127.0.0.2", 1);
    ASSERT_TRUE(StartFakes(&fakes_, &bus_, {FakeUpstreamDns::kName}));
  }
  void TearDown() override {
    unsetenv(FakeUpstreamDns::kAddressesVariable);
    bus_.ShutdownAndBlock();
    fakes_.Terminate();
    PrivateBusTest::TearDown();
  }

  static std::string Query(int id, const std::string& name, int type) {
    std::string query = {static_cast<char>(id >> 8), static_cast<char>(id),
                         1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start < name.size()) {
      size_t end = name.find('.', start);
      if (end == std::string::npos) end = name.size();
      query.push_back(static_cast<char>(end - start));
      query += name.substr(start, end - start);
      start = end + 1;
    }
    query += std::string{0, 0, static_cast<char>(type), 0, 1};
    return query;
  }

  // Asks 127.0.0.2:53 over |tcp| or UDP.
  static std::string Ask(const std::string& query, bool tcp) {
    const int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) |
                                       SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    // Only a fake that never answers meets this.
    timeval wait = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
      std::string message = query;
      if (tcp) {
        message = std::string{static_cast<char>(query.size() >> 8),
                              static_cast<char>(query.size())} + query;
      }
      char buffer[4096];
      ssize_t n = -1;
      if (send(fd, message.data(), message.size(), 0) ==
          static_cast<ssize_t>(message.size())) {
        n = recv(fd, buffer, sizeof(buffer), 0);
        if (tcp && n >= 2) {
          const size_t length = static_cast<uint8_t>(buffer[0]) << 8 |
                                static_cast<uint8_t>(buffer[1]);
          while (n >= 0 && static_cast<size_t>(n) < 2 + length) {
            const ssize_t more = recv(fd, buffer + n, sizeof(buffer) - n, 0);
            n = more > 0 ? n + more : -1;
          }
        }
      }
      if (n > 0) answer.assign(buffer + (tcp ? 2 : 0), n - (tcp ? 2 : 0));
    }
    close(fd);
    return answer;
  }

  static Reply Parse(const std::string& answer) {
    Reply reply;
    if (answer.size() < 12) return reply;
    auto byte = [&](size_t at) { return static_cast<uint8_t>(answer[at]); };
    reply.id = byte(0) << 8 | byte(1);
    reply.flags = byte(3);
    reply.answers = byte(6) << 8 | byte(7);
    size_t at = 12;
    while (at < answer.size() && byte(at) != 0) at += byte(at) + 1;
    at += 5;
    for (int i = 0; i < reply.answers && at + 12 <= answer.size(); ++i) {
      const size_t length = byte(at + 10) << 8 | byte(at + 11);
      at += 12;
      char text[INET6_ADDRSTRLEN] = {};
      if (at + length > answer.size() ||
          !inet_ntop(length == 16 ? AF_INET6 : AF_INET, answer.data() + at,
                     text, sizeof(text))) {
        break;
      }
      reply.addresses.push_back(text);
      at += length;
    }
    return reply;
  }

  base::MessageLoop loop_;
  dbus::Bus bus_;
  ChildProcess fakes_;
  FakesClient control_{&bus_};
};

TEST_F(FakeUpstreamDnsTest, AnswersFromItsZone) {
  const struct {
    const char* name;
    int type;
    bool tcp;
    int rcode;
    std::vector<std::string> addresses;
  } kCases[] = {
      {"www.example.com", 1, false, 0, {"203.0.113.10"}},
      {"Example.COM", 28, true, 0, {"2001:db8::10"}},
      {"example.net", 1, true, 0, {"203.0.113.20"}},
      {"example.com", 15, false, 0, {}},
      {"nowhere.example", 1, false, 3, {}},
      {"nowhere.example", 28, true, 3, {}},
  };
  int id = 0x4100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + (c.tcp ? " over TCP" : " over UDP"));
    const Reply reply = Parse(Ask(Query(++id, c.name, c.type), c.tcp));
    EXPECT_EQ(id, reply.id);
    EXPECT_EQ(0x80 | c.rcode, reply.flags);
    EXPECT_EQ(static_cast<int>(c.addresses.size()), reply.answers);
    EXPECT_EQ(c.addresses, reply.addresses);
  }
  EXPECT_EQ(std::vector<std::string>(
                {"A www.example.com", "AAAA example.com", "A example.net",
                 "MX example.com", "A nowhere.example", "AAAA nowhere.example"}),
            control_.GetRecord(FakeUpstreamDns::kName));
}

TEST_F(FakeUpstreamDnsTest, FailsAsScriptedAndRefusesWhatIsNoQuestion) {
  ASSERT_TRUE(control_.Script(FakeUpstreamDns::kName, "Query:example.net",
                              "once:rcode:2"));
  EXPECT_EQ(0x82, Parse(Ask(Query(7, "example.net", 1), false)).flags);
  EXPECT_EQ(std::vector<std::string>{"203.0.113.20"},
            Parse(Ask(Query(8, "example.net", 1), false)).addresses);

  std::string two_questions = Query(9, "example.com", 1);
  two_questions[5] = 2;
  const Reply refused = Parse(Ask(two_questions, true));
  EXPECT_EQ(9, refused.id);
  EXPECT_EQ(0x81, refused.flags);  // FORMERR
  EXPECT_EQ(0, refused.answers);
}

}  // namespace
}  // namespace aptest
