// The real flockwarden behind the real web router, with the real helmsman
// and fakes of the cloud-registration daemon and the connection manager,
// on a private bus under a temporary filesystem root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap-daemons/common/setup_network.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "testing/ble_phone.h"
#include "testing/child_process.h"
#include "testing/controller_node.h"
#include "testing/fakes/fake_ostrel.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes/fake_update_manager.h"
#include "testing/fakes_client.h"
#include "testing/http_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"
#include "testing/tool_run.h"
#include "testing/web_router_process.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::Bytes;
using aptest::FakeTessaly;
using aptest::HttpRequest;
using aptest::HttpResult;

constexpr char kKeyFile[] = "/var/lib/ap/group-manager/configuration";

// The sealed characteristics of the requests and the status.
constexpr char kStatus[] = "FF0C3832-19B0-447F-B444-9E20CA1254C9";
constexpr char kDhcp[] = "0A68DA69-C87A-4461-A68D-FB0DAE115060";
constexpr char kPppoeUsername[] = "70012FC8-1A6E-4FA1-B300-552528906093";
constexpr char kPppoePassword[] = "658648BB-DAB5-4D4D-8E1F-0A7E0A180403";
constexpr char kStaticIp[] = "7452D29F-5B88-4709-8776-6F4509D543B5";
constexpr char kStaticNetmask[] = "F0C3B13F-6AED-46EA-BEAA-0C7A11B1F02D";
constexpr char kStaticGateway[] = "F098507F-3ED2-45B5-84F9-824FAD00BA40";
constexpr char kStationModeSsid[] = "D6702109-2173-4478-B05F-A80DA60ABDF8";
constexpr char kStationModePsk[] = "4AA05ED0-59A5-4D12-8E42-F9736F9AC089";
constexpr char kStationModeStatus[] = "33DD4A5E-C0AB-4EC6-B11A-651A009AF2AD";
constexpr char kRegisterDevice[] = "A42DFAC5-2086-493B-B992-B7965BF9C15F";
constexpr char kRegisterDeviceStatus[] = "925DB52B-047D-4CD4-B5E4-8C5E0BD57368";
constexpr char kDeviceId[] = "F1CACD13-1FED-4A9D-87B7-FB4CFC526F3B";
constexpr char kOstrel[] = "08C2AECD-FDFF-4BA1-BEC4-CF3CA65CD1AD";
constexpr char kPrepareForSetup[] = "9FF50B39-76B6-499F-BEBF-CC04B0CE8C18";

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

class FlockwardenTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    // The monitor's salt, which the group bundle carries.
    ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_id_salt",
                                 std::string(16, 's')));
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    ASSERT_TRUE(
        router_.Start(AP_WEBROUTER_PATH, root_->Resolve("/webrouter.log")));
    controller_ = std::make_unique<aptest::ControllerNode>(root_.get());
    ASSERT_TRUE(
        controller_->Start(AP_HELMSMAN_PATH, AP_CONTROLLER_DEFAULTS_PBF,
                           {"tessaly", "plovenix", "bluez", "audio-visual",
                            "update-engine", "update-manager", "ostrel"}))
        << controller_->error();
  }

  void TearDown() override {
    flockwarden_.Terminate();
    router_.Stop();
    controller_.reset();
    if (bus_) bus_->ShutdownAndBlock();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  // Starts flockwarden and waits until the router hands it requests.
  void StartFlockwarden() {
    log_start_ = Log().size();
    ASSERT_TRUE(flockwarden_.Start(
        {"/bin/sh", "-c",
         std::string("exec '") + AP_FLOCKWARDEN_PATH + "' 2>>'" +
             root_->Resolve("/flockwarden.log") + "'"}));
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(flockwarden_.IsRunning()) << Log();
      if (Post("prepare-for-setup", false).status != 404) return;
      usleep(20000);
    }
    FAIL() << "flockwarden did not register: " << Log();
  }

  std::string Log() const {
    std::string log;
    base::ReadFileToString(root_->Resolve("/flockwarden.log"), &log);
    return log;
  }

  // Without the XSRF header a registered handler answers 403.
  HttpResult Post(const std::string& path, bool xsrf = true) {
    HttpRequest request;
    request.method = "POST";
    request.url = router_.Url("http") + "/api/v1/" + path;
    request.headers = {"Host: localhost"};
    if (xsrf) request.headers.push_back("X-XSRF-Protection: 1");
    request.body = "{}";
    return aptest::HttpFetch(request);
  }

  MeshConfiguration KeyFile() {
    std::string contents;
    MeshConfiguration keys;
    if (base::ReadFileToString(root_->Resolve(kKeyFile), &contents))
      keys.ParseFromString(contents);
    return keys;
  }

  DeviceConfiguration Stored() {
    org::salvetto::ap::Controller::ConfigurationProxy proxy(bus_.get());
    std::vector<uint8_t> bytes;
    stavro::ErrorPtr error;
    EXPECT_TRUE(proxy.Get(&bytes, &error));
    DeviceConfiguration configuration;
    EXPECT_TRUE(configuration.ParseFromArray(bytes.data(), bytes.size()));
    return configuration;
  }

  bool Store(const DeviceConfiguration& configuration) {
    org::salvetto::ap::Controller::ConfigurationProxy proxy(bus_.get());
    const std::string bytes = configuration.SerializeAsString();
    stavro::ErrorPtr error;
    return proxy.Set(std::vector<uint8_t>(bytes.begin(), bytes.end()), &error);
  }

  // Polls |condition| for up to |seconds|.
  bool Eventually(const std::function<bool()>& condition, int seconds = 10) {
    for (int i = 0; i < seconds * 50; ++i) {
      if (condition()) return true;
      usleep(20000);
    }
    return condition();
  }

  // The configuration names the key file's mesh.
  bool MeshWritten() {
    const MeshConfiguration keys = KeyFile();
    const DeviceConfiguration configuration = Stored();
    return !keys.mesh_id().empty() &&
           configuration.mesh_network().ssid() == keys.mesh_id() &&
           configuration.mesh_network().psk() ==
               base::HexEncode(keys.current_key().key().value());
  }

  bool Recorded(const std::string& prefix,
                const std::string& fake = FakeTessaly::kName) {
    return Count(prefix, fake) > 0;
  }
  size_t Count(const std::string& prefix, const std::string& fake) {
    size_t count = 0;
    for (const std::string& line : fakes_->GetRecord(fake))
      count += line.rfind(prefix, 0) == 0;
    return count;
  }

  // A read of a plain characteristic straight from flockwarden, as BlueZ
  // makes it.
  bool ReadDirectly(const std::string& name, std::vector<uint8_t>* value) {
    dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
        "org.salvetto.ap.GroupManager",
        dbus::ObjectPath("/org/salvetto/ap/GroupManager/Ble/SetupService/" +
                         name));
    dbus::MethodCall call(*proxy, "org.bluez.GattCharacteristic1", "ReadValue");
    dbus::MessageWriter writer(&call);
    dbus::MessageWriter options(nullptr);
    writer.OpenArray("{sv}", &options);
    writer.CloseContainer(&options);
    std::unique_ptr<dbus::Response> response =
        proxy->CallMethodAndBlock(&call, -1);
    return response &&
           dbus::MessageReader(response.get()).PopArrayOfBytesAsVector(value);
  }

  // Whether the running daemon has libcrypto mapped.
  bool MapsCryptoLibrary() {
    std::string maps;
    EXPECT_TRUE(base::ReadFileToString(
        base::FilePath("/proc/" + std::to_string(flockwarden_.pid()) + "/maps"),
        &maps));
    return maps.find("/libcrypto.so") != std::string::npos;
  }

  // The service reaches BlueZ ten seconds after the start; BlueZ knows its
  // characteristics once it has answered the registration, which the
  // daemon logs.
  void WaitForService() {
    ASSERT_TRUE(Eventually(
        [this] {
          return Log().find(
                     "GATT application "
                     "/org/salvetto/ap/GroupManager/Ble registered",
                     log_start_) != std::string::npos;
        },
        20))
        << Log();
  }

  // BlueZ answers the registration once it has read the application's
  // objects; until then the phone finds no characteristic.
  void WaitForCharacteristics(aptest::BlePhone* phone) {
    ASSERT_TRUE(Eventually([phone] {
      return !phone->Characteristics().empty();
    })) << Log();
  }

  // Waits for the service to reach BlueZ and runs the handshake with the
  // set-up passphrase.
  void ConnectPhone(aptest::BlePhone* phone) {
    ASSERT_NO_FATAL_FAILURE(WaitForService());
    ASSERT_NO_FATAL_FAILURE(WaitForCharacteristics(phone));
    std::string ssid, passphrase, error;
    GetSetupNetworkCredentials(root_->Resolve("/var/cache/ap/setup-network"),
                               &ssid, &passphrase);
    ASSERT_TRUE(phone->RunHandshake(passphrase, &error)) << error << Log();
  }

  bool Write(aptest::BlePhone* phone, const std::string& uuid,
             const std::string& value) {
    return phone->WriteSealed(uuid, Text(value));
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  aptest::WebRouterProcess router_;
  std::unique_ptr<aptest::ControllerNode> controller_;
  aptest::ChildProcess flockwarden_;
  // Where the log of the daemon's latest start begins.
  size_t log_start_ = 0;
};

TEST_F(FlockwardenTest, FirstStartMakesTheMeshCredentialsARestartKeepsThem) {
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  ASSERT_TRUE(Eventually([this] { return MeshWritten(); })) << Log();
  struct stat info = {};
  ASSERT_EQ(0, stat(root_->Resolve(kKeyFile).c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  const MeshConfiguration first = KeyFile();
  EXPECT_EQ(62u, Stored().mesh_network().psk().size());
  EXPECT_TRUE(Eventually(
      [this] { return Recorded("UpdateState _apGroup._currentMeshKey"); }));
  // The credentials were made (and sealed into the key bundle) in
  // cryptography processes: the daemon itself never maps the library.
  EXPECT_FALSE(MapsCryptoLibrary()) << Log();

  flockwarden_.Terminate();
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  EXPECT_EQ(first.SerializeAsString(), KeyFile().SerializeAsString());
  // Nor for a phone's handshake.
  ASSERT_NO_FATAL_FAILURE(WaitForService());
  aptest::BlePhone phone(bus_.get());
  ASSERT_NO_FATAL_FAILURE(ConnectPhone(&phone));
  EXPECT_FALSE(MapsCryptoLibrary()) << Log();
}

TEST_F(FlockwardenTest, PrepareForSetupOnlyDuringSetup) {
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  ASSERT_TRUE(Eventually([this] { return MeshWritten(); })) << Log();
  const std::string first = KeyFile().mesh_id();
  EXPECT_EQ(200, Post("prepare-for-setup").status);
  const std::string second = KeyFile().mesh_id();
  EXPECT_NE(first, second);
  EXPECT_EQ(second, Stored().mesh_network().ssid());

  DeviceConfiguration configured = Stored();
  configured.mutable_wireless_network()->set_ssid("home");
  configured.mutable_wireless_network()->set_primary_psk("my-passphrase");
  ASSERT_TRUE(Store(configured));
  ASSERT_TRUE(
      Eventually([this] { return Post("prepare-for-setup").status == 403; }));
  EXPECT_EQ(second, KeyFile().mesh_id());

  // Nor over BLE, for anyone who knows the set-up passphrase: the mesh id
  // and passphrase stay as they are.
  const std::string keys = KeyFile().SerializeAsString();
  const std::string mesh = Stored().mesh_network().SerializeAsString();
  aptest::BlePhone stranger(bus_.get(), "DE:AD:BE:EF:00:01");
  ASSERT_NO_FATAL_FAILURE(ConnectPhone(&stranger));
  std::string error;
  EXPECT_FALSE(stranger.WriteSealed(kPrepareForSetup, {1}, &error));
  EXPECT_EQ("Write failed", error);
  EXPECT_EQ(keys, KeyFile().SerializeAsString());
  EXPECT_EQ(mesh, Stored().mesh_network().SerializeAsString());
  EXPECT_EQ(second, Stored().mesh_network().ssid());
  EXPECT_NE(std::string::npos,
            Log().find("PrepareForSetup refused: the node is set up"))
      << Log();
}

// With "stable" unreadable the controller falls back to an older stored
// configuration, which names the mesh of before a key change: the current
// key's mesh is written over it, so the radios run the mesh whose key the
// node serves.
TEST_F(FlockwardenTest, AFallbackToAnOlderConfigurationTakesTheCurrentMesh) {
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  ASSERT_TRUE(Eventually([this] { return MeshWritten(); })) << Log();
  const std::string old_mesh = KeyFile().mesh_id();
  ASSERT_EQ(200, Post("prepare-for-setup").status);
  ASSERT_TRUE(Eventually([this] { return MeshWritten(); })) << Log();
  const MeshConfiguration keys = KeyFile();
  ASSERT_NE(old_mesh, keys.mesh_id());

  ASSERT_TRUE(base::WriteFile(
      base::FilePath(
          root_->Resolve(std::string(aptest::ControllerNode::kStatefulRoot) +
                         "/stable/device-configuration")),
      "\xff\xff\xff"));
  ASSERT_TRUE(controller_->RestartHelmsman()) << controller_->error();
  EXPECT_TRUE(Eventually([this] {
    return controller_->StderrText().find("Failed to load stable") !=
           std::string::npos;
  })) << controller_->StderrText();
  EXPECT_TRUE(Eventually([this] {
    return Log().find("The configuration names another mesh", log_start_) !=
           std::string::npos;
  })) << Log();
  EXPECT_TRUE(Eventually([this] { return MeshWritten(); }))
      << Log() << controller_->StderrText();
  EXPECT_EQ(keys.SerializeAsString(), KeyFile().SerializeAsString());
}

TEST_F(FlockwardenTest, TakesMeshKeyCommandsInQueuedOrInProgressOnly) {
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  ASSERT_TRUE(Eventually([this] { return MeshWritten(); })) << Log();
  ASSERT_TRUE(fakes_->AddTessalyCommand("done1", "_apGroup._generateNewMeshKey",
                                        "done", {}));
  ASSERT_TRUE(fakes_->AddTessalyCommand("gen", "_apGroup._generateNewMeshKey",
                                        "queued", {}));
  ASSERT_TRUE(Eventually([this] { return Recorded("Complete gen "); }))
      << Log();
  EXPECT_EQ(44u, KeyFile().new_key().bundle_kek().size());
  const std::string first_kek = KeyFile().new_key().bundle_kek();
  ASSERT_TRUE(fakes_->AddTessalyCommand("again", "_apGroup._generateNewMeshKey",
                                        "inProgress", {}));
  ASSERT_TRUE(Eventually([this] { return Recorded("Complete again "); }))
      << Log();
  EXPECT_NE(first_kek, KeyFile().new_key().bundle_kek());
  EXPECT_FALSE(Recorded("Complete done1"));
  EXPECT_FALSE(Recorded("Abort done1"));
}

// A phone sets the node up over BLE: the service comes up ten seconds after
// start with the set-up network's name, the node advertises while it is
// unconfigured, and the set-up passphrase opens the sealed characteristics.
TEST_F(FlockwardenTest, APhoneSetsTheNodeUpOverBle) {
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  std::vector<uint8_t> setup_id;
  ASSERT_TRUE(ReadDirectly("SetupId", &setup_id));
  EXPECT_TRUE(setup_id.empty());
  ASSERT_TRUE(Eventually(
      [this] {
        return Recorded("RegisterApplication /org/salvetto/ap/GroupManager/Ble",
                        "bluez");
      },
      20))
      << Log();
  std::string ssid, passphrase;
  GetSetupNetworkCredentials(root_->Resolve("/var/cache/ap/setup-network"),
                             &ssid, &passphrase);
  ASSERT_TRUE(ReadDirectly("SetupId", &setup_id));
  EXPECT_EQ(ssid, std::string(setup_id.begin(), setup_id.end()));
  EXPECT_TRUE(
      Eventually([this] { return Recorded("SetDiscoverable true", "bluez"); }));
  EXPECT_EQ(1u, Count("EmitEvent ap-start-ble-beaconing", "upstart"));

  aptest::BlePhone phone(bus_.get());
  ASSERT_NO_FATAL_FAILURE(WaitForCharacteristics(&phone));
  std::string error;
  ASSERT_TRUE(phone.RunHandshake(passphrase, &error)) << error << Log();
  aptest::Bytes status;
  ASSERT_TRUE(
      phone.ReadSealed("D0B57A39-D41D-4A0B-AD5B-44702AE39449", &status, &error))
      << error;
  EXPECT_EQ(1u, status.size());
  ASSERT_TRUE(Eventually([this] { return MeshWritten(); })) << Log();
  const std::string mesh_id = KeyFile().mesh_id();
  ASSERT_TRUE(
      phone.WriteSealed("9FF50B39-76B6-499F-BEBF-CC04B0CE8C18", {1}, &error))
      << error;
  EXPECT_NE(mesh_id, KeyFile().mesh_id());
  // Timed light states: a category and a number of seconds.
  struct Led {
    std::string value;
    bool accepted;
  };
  const Led leds[] = {
      {"setup_activity:30", true},    {" setup_activity :: 30 ", true},
      {"setup_activity", false},      {"setup_activity:30:1", false},
      {"setup_activity:soon", false}, {"disco:30", false}};
  for (const Led& led : leds) {
    SCOPED_TRACE(led.value);
    EXPECT_EQ(led.accepted,
              phone.WriteSealed(
                  "49F3226A-F77A-447C-B3D4-735CE835DA00",
                  aptest::Bytes(led.value.begin(), led.value.end()), &error));
  }
  EXPECT_EQ(2u, Count("SetLedState setup_activity  30", "audio-visual"));
  EXPECT_EQ(1u, Count("SetLedState disco", "audio-visual"));

  // A value captured from the phone's session, written again through the
  // phone's own address, is not carried out a second time.
  const aptest::Bytes sealed = aptest::PhoneCrypto::Seal(
      phone.Key("49F3226A-F77A-447C-B3D4-735CE835DA00", false),
      aptest::Bytes{'s', 'e', 't', 'u', 'p', '_', 'a', 'c', 't', 'i', 'v', 'i',
                    't', 'y', ':', '5'});
  ASSERT_TRUE(
      phone.Write("49F3226A-F77A-447C-B3D4-735CE835DA00", sealed, &error))
      << error;
  EXPECT_FALSE(
      phone.Write("49F3226A-F77A-447C-B3D4-735CE835DA00", sealed, &error));
  EXPECT_EQ("Value already written", error);
  EXPECT_EQ(1u, Count("SetLedState setup_activity  5", "audio-visual"));

  // blephone, the same phone again, more often in a row than the limits
  // let failed handshakes start over: each run finds the last one's
  // session and starts over once, without a warning or a wait.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const aptest::ToolRun blephone = aptest::RunTool(
        {AP_BLEPHONE_PATH, "read", "DeprecatedStatus"}, root_->path());
    EXPECT_TRUE(blephone.succeeded()) << blephone.err << Log();
    EXPECT_NE(std::string::npos, blephone.out.find("DeprecatedStatus: "))
        << blephone.out;
    EXPECT_EQ(std::string::npos, blephone.err.find("holds new handshakes"))
        << blephone.err;
  }
  const std::string log = Log();
  EXPECT_EQ(std::string::npos, log.find("Shared master key already exists"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("Too many handshake restarts")) << log;
}

// The status value follows the connection manager, the update engine, the
// update manager and the LAN port, read afresh on every read.
// Devices in range come and go on addresses of their own, as phones that
// rotate theirs do, and BlueZ withdraws each a little after it left: the
// phone's handshakes go through beside them.
TEST_F(FlockwardenTest, APhoneGetsInBesideDevicesThatComeAndGo) {
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  dbus::ObjectProxy* control = bus_->GetObjectProxy(
      "org.bluez", dbus::ObjectPath("/org/quorvane/ap/Testing/Bluez"));
  auto call = [control](const std::string& method, const std::string& address,
                        bool connected) {
    dbus::MethodCall call(*control, "org.quorvane.ap.Testing.Bluez", method);
    dbus::MessageWriter writer(&call);
    writer.AppendString(address);
    writer.AppendBool(connected);
    return control->CallMethodAndBlock(&call, -1) != nullptr;
  };
  {
    dbus::MethodCall timeout(*control, "org.quorvane.ap.Testing.Bluez",
                             "SetTemporaryDeviceTimeout");
    dbus::MessageWriter(&timeout).AppendUint32(20);
    ASSERT_TRUE(control->CallMethodAndBlock(&timeout, -1));
  }
  constexpr int kCrowd = 200;
  auto crowd = [&call](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      char address[18];
      snprintf(address, sizeof(address), "DE:AD:00:00:%02X:%02X", i >> 8,
               i & 255);
      if (!call("AddDevice", address, true) ||
          !call("SetDeviceConnected", address, false)) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(crowd(0, kCrowd / 2));
  aptest::BlePhone phone(bus_.get());
  ASSERT_NO_FATAL_FAILURE(ConnectPhone(&phone));
  ASSERT_TRUE(crowd(kCrowd / 2, kCrowd / 2));
  EXPECT_TRUE(Eventually([this] {
    return Count("Withdrawn ", "bluez") == static_cast<size_t>(kCrowd);
  })) << Count("Withdrawn ", "bluez");
  // And again once they are gone.
  std::string ssid, passphrase, error;
  GetSetupNetworkCredentials(root_->Resolve("/var/cache/ap/setup-network"),
                             &ssid, &passphrase);
  EXPECT_TRUE(phone.RunHandshake(passphrase, &error)) << error << Log();
}

TEST_F(FlockwardenTest, TheStatusValueFollowsTheServices) {
  aptest::PlovenixControl plovenix(bus_.get());
  ASSERT_TRUE(plovenix.AddWan("192.168.1.2", "192.168.1.1"));
  ASSERT_TRUE(plovenix.SetProperty("/device/wan0", "Ethernet.PPPoE", true));
  ASSERT_TRUE(
      plovenix.SetProperty("/service/wan", "State", std::string("failure")));
  ASSERT_TRUE(plovenix.SetProperty("/service/wan", "Error",
                                   std::string("ppp-auth-failed")));
  ASSERT_TRUE(fakes_->SetValue("update-engine", "last_checked", "1700000000"));
  ASSERT_TRUE(fakes_->SetValue("update-engine", "operation",
                               "UPDATE_STATUS_DOWNLOADING"));
  ASSERT_TRUE(fakes_->SetValue("update-engine", "progress", "0.125"));
  ASSERT_TRUE(root_->WriteFile("/sys/class/net/lan0/carrier", "1\n"));
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  aptest::BlePhone phone(bus_.get());
  ASSERT_NO_FATAL_FAILURE(ConnectPhone(&phone));
  Bytes status;
  ASSERT_TRUE(phone.ReadSealed(kStatus, &status)) << Log();
  // Online, link up, no PPPoE server answered, PPPoE login failed, no
  // update required, downloading, 13 %, LAN carrier, 192.168.1.2.
  EXPECT_EQ((Bytes{2, 2, 1, 2, 1, 4, 13, 2, 0xC0, 0xA8, 0x01, 0x02}), status);

  auto read = [&phone](Bytes* value) {
    value->clear();
    return phone.ReadSealed(kStatus, value);
  };
  // The update manager's UpdateRequired sets byte 4.
  ASSERT_TRUE(
      fakes_->CallFakeMethod(aptest::FakeUpdateManager::kControlPath,
                             aptest::FakeUpdateManager::kControlInterface,
                             "SetUpdateRequired", {"true"}));
  EXPECT_TRUE(Eventually([&] { return read(&status) && status[4] == 2; }));
  ASSERT_TRUE(
      fakes_->CallFakeMethod(aptest::FakeUpdateManager::kControlPath,
                             aptest::FakeUpdateManager::kControlInterface,
                             "SetUpdateRequired", {"false"}));
  EXPECT_TRUE(Eventually([&] { return read(&status) && status[4] == 1; }));

  // The progress byte stays within 0..100 whatever the engine says.
  struct Progress {
    const char* fraction;
    uint8_t percent;
  };
  for (const Progress& progress : {Progress{"0.5", 50}, Progress{"0.004", 0},
                                   Progress{"1.7", 100}, Progress{"-0.3", 0}}) {
    SCOPED_TRACE(progress.fraction);
    ASSERT_TRUE(
        fakes_->SetValue("update-engine", "progress", progress.fraction));
    ASSERT_TRUE(read(&status));
    EXPECT_EQ(progress.percent, status[6]);
  }

  // The same failure without PPPoE on the device is no PPPoE failure; a
  // link going down is shown at once.
  ASSERT_TRUE(plovenix.SetProperty("/device/wan0", "Ethernet.PPPoE", false));
  ASSERT_TRUE(plovenix.SetProperty("/device/wan0", "Ethernet.LinkUp", false));
  EXPECT_TRUE(Eventually([&] { return read(&status) && status[1] == 1; }));
  EXPECT_EQ(1, status[2]);
  EXPECT_EQ(1, status[3]);

  // Without an IP configuration the address is 0.0.0.0; without the update
  // engine the read fails.
  ASSERT_TRUE(plovenix.RemoveProperty("/service/wan", "IPConfig"));
  ASSERT_TRUE(read(&status));
  ASSERT_EQ(12u, status.size());
  EXPECT_EQ((Bytes{0, 0, 0, 0}), Bytes(status.begin() + 8, status.end()));
  ASSERT_TRUE(fakes_->Script("update-engine", "GetStatus",
                             "error:org.freedesktop.DBus.Error.ServiceUnknown:"
                             "gone"));
  EXPECT_FALSE(read(&status));
}

// The WAN settings come in several writes; a write of another type
// discards what was collected.
TEST_F(FlockwardenTest, WanWritesReachTheController) {
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  aptest::BlePhone phone(bus_.get());
  ASSERT_NO_FATAL_FAILURE(ConnectPhone(&phone));

  EXPECT_TRUE(phone.WriteSealed(kDhcp, Bytes()));
  EXPECT_EQ(Wan::CONNECTION_TYPE_DHCP, Stored().wan().connection_type());

  EXPECT_TRUE(Write(&phone, kStaticIp, "198.51.100.9"));
  EXPECT_TRUE(Write(&phone, kPppoeUsername, "user"));
  EXPECT_TRUE(Write(&phone, kStaticNetmask, "255.255.255.0"));
  EXPECT_TRUE(Write(&phone, kStaticGateway, "198.51.100.1"));
  EXPECT_EQ(Wan::CONNECTION_TYPE_DHCP, Stored().wan().connection_type());
  EXPECT_FALSE(Write(&phone, kStaticIp, ""));
  EXPECT_TRUE(Write(&phone, kStaticIp, "198.51.100.9"));
  DeviceConfiguration stored = Stored();
  EXPECT_EQ(Wan::CONNECTION_TYPE_STATIC, stored.wan().connection_type());
  EXPECT_EQ("198.51.100.9", stored.wan().static_configuration().ip_address());
  EXPECT_EQ("198.51.100.1", stored.wan().static_configuration().gateway());

  EXPECT_TRUE(Write(&phone, kPppoeUsername, "user"));
  EXPECT_EQ(Wan::CONNECTION_TYPE_STATIC, Stored().wan().connection_type());
  EXPECT_TRUE(Write(&phone, kPppoePassword, "first"));
  EXPECT_EQ("first", Stored().wan().pppoe_configuration().password());
  EXPECT_TRUE(Write(&phone, kPppoePassword, "second"));
  stored = Stored();
  EXPECT_EQ(Wan::CONNECTION_TYPE_PPPOE, stored.wan().connection_type());
  EXPECT_EQ("user", stored.wan().pppoe_configuration().username());
  EXPECT_EQ("second", stored.wan().pppoe_configuration().password());

  // Refused while online: the write that completes the request fails.
  aptest::PlovenixControl plovenix(bus_.get());
  ASSERT_TRUE(plovenix.SetProperty("/", "ConnectionState",
                                   std::string("online"), false));
  EXPECT_FALSE(phone.WriteSealed(kDhcp, Bytes()));
  EXPECT_EQ(Wan::CONNECTION_TYPE_PPPOE, Stored().wan().connection_type());
}

// Station mode and the cloud registration report through their status
// characteristics; the device identifier follows the cloud daemon.
TEST_F(FlockwardenTest, StationModeAndRegistrationNotifyTheirStatus) {
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  aptest::BlePhone phone(bus_.get());
  ASSERT_NO_FATAL_FAILURE(ConnectPhone(&phone));
  for (const char* uuid :
       {kStationModeStatus, kRegisterDeviceStatus, kDeviceId}) {
    ASSERT_TRUE(phone.StartNotify(uuid)) << uuid;
  }
  Bytes value;
  ASSERT_TRUE(phone.ReadSealed(kStationModeStatus, &value));
  EXPECT_TRUE(value.empty());

  EXPECT_FALSE(Write(&phone, kStationModeSsid, ""));
  EXPECT_TRUE(Write(&phone, kStationModeSsid, "upstairs"));
  ASSERT_TRUE(phone.WaitForOpenedNotification(kStationModeStatus, {0}));
  EXPECT_TRUE(Write(&phone, kStationModePsk, "upstairs-passphrase"));
  ASSERT_TRUE(phone.WaitForOpenedNotification(kStationModeStatus, {2}))
      << Log();
  // Each part is published as 0 before the whole request is applied.
  EXPECT_EQ((std::vector<Bytes>{{0}, {0}, {1}, {2}}),
            phone.OpenedNotifications(kStationModeStatus));
  EXPECT_EQ("upstairs", Stored().group_setup_network().ssid());

  // Outside setup station mode is refused.
  DeviceConfiguration configured = Stored();
  configured.mutable_wireless_network()->set_ssid("home");
  configured.mutable_wireless_network()->set_primary_psk("my-passphrase");
  ASSERT_TRUE(Store(configured));
  ASSERT_TRUE(Eventually(
      [this] { return Recorded("EmitEvent ap-stop-ble", "upstart"); }));
  phone.ClearNotifications();
  EXPECT_TRUE(Write(&phone, kStationModeSsid, "other"));
  EXPECT_TRUE(Write(&phone, kStationModePsk, "other-passphrase"));
  ASSERT_TRUE(phone.WaitForOpenedNotification(kStationModeStatus, {3}))
      << Log();

  // Registration waits for network time, then registers; the cloud
  // daemon's new identifier is notified.
  ASSERT_TRUE(fakes_->SetValue("tlsdate", "source", "network"));
  EXPECT_FALSE(Write(&phone, kRegisterDevice, ""));
  EXPECT_TRUE(Write(&phone, kRegisterDevice, "ticket-1"));
  ASSERT_TRUE(phone.WaitForOpenedNotification(kRegisterDeviceStatus, {2}))
      << Log();
  EXPECT_EQ((std::vector<Bytes>{{1}, {2}}),
            phone.OpenedNotifications(kRegisterDeviceStatus));
  EXPECT_TRUE(Recorded("RegisterDevice ticket-1"));
  ASSERT_TRUE(
      phone.WaitForOpenedNotification(kDeviceId, Text("fake-device-id")))
      << Log();
  ASSERT_TRUE(phone.ReadSealed(kDeviceId, &value));
  EXPECT_EQ(Text("fake-device-id"), value);

  // Once registered, a second ticket is not sent.
  phone.ClearNotifications();
  EXPECT_TRUE(Write(&phone, kRegisterDevice, "ticket-2"));
  ASSERT_TRUE(phone.WaitForOpenedNotification(kRegisterDeviceStatus, {3}));
  EXPECT_FALSE(Recorded("RegisterDevice ticket-2"));

  // Only a new identifier is notified.
  ASSERT_TRUE(fakes_->CallFakeMethod(FakeTessaly::kControlPath,
                                     FakeTessaly::kControlInterface,
                                     "SetProperty", {"DeviceId", "device-9"}));
  ASSERT_TRUE(phone.WaitForOpenedNotification(kDeviceId, Text("device-9")));
  ASSERT_TRUE(fakes_->CallFakeMethod(FakeTessaly::kControlPath,
                                     FakeTessaly::kControlInterface,
                                     "SetProperty", {"DeviceId", "device-9"}));
  ASSERT_TRUE(fakes_->CallFakeMethod(FakeTessaly::kControlPath,
                                     FakeTessaly::kControlInterface,
                                     "SetProperty", {"Location", "hall"}));
  aptest::RunLoopUntil([] { return false; }, base::TimeDelta::Seconds(1));
  EXPECT_EQ(1u, phone.OpenedNotifications(kDeviceId).size());

  // blephone names a failed request in words, and fails.
  const aptest::ToolRun blephone =
      aptest::RunTool({AP_BLEPHONE_PATH, "read", "StationModeStatus", "read",
                       "RegisterDeviceStatus"},
                      root_->path());
  EXPECT_FALSE(blephone.succeeded());
  EXPECT_NE(std::string::npos,
            blephone.out.find(
                "StationModeStatus: 03 (the station-mode request failed)"))
      << blephone.out << blephone.err;
  EXPECT_NE(std::string::npos,
            blephone.out.find("RegisterDeviceStatus: 03 (the device is "
                              "already registered)"))
      << blephone.out;
  EXPECT_NE(std::string::npos,
            blephone.err.find("blephone: StationModeStatus says the request "
                              "failed: the station-mode request failed"))
      << blephone.err;
}

// Without network time the registration gives up after 30 seconds.
TEST_F(FlockwardenTest, RegistrationTimesOutWithoutNetworkTime) {
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  aptest::BlePhone phone(bus_.get());
  ASSERT_NO_FATAL_FAILURE(ConnectPhone(&phone));
  ASSERT_TRUE(phone.StartNotify(kRegisterDeviceStatus));
  EXPECT_TRUE(Write(&phone, kRegisterDevice, "ticket-1"));
  ASSERT_TRUE(phone.WaitForOpenedNotification(kRegisterDeviceStatus, {1}));
  EXPECT_FALSE(phone.WaitForOpenedNotification(kRegisterDeviceStatus, {4},
                                               base::TimeDelta::Seconds(25)));
  ASSERT_TRUE(phone.WaitForOpenedNotification(kRegisterDeviceStatus, {4},
                                              base::TimeDelta::Seconds(15)))
      << Log();
  EXPECT_FALSE(Recorded("RegisterDevice"));
}

// The Ostrel characteristic is plain: it needs no handshake, only the
// sibling daemon.
TEST_F(FlockwardenTest, OstrelWritesReachTheSibling) {
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  ASSERT_NO_FATAL_FAILURE(WaitForService());
  aptest::BlePhone phone(bus_.get());
  // BlueZ reads the application's characteristics after registering it.
  ASSERT_TRUE(Eventually([&phone] {
    for (const auto& characteristic : phone.Characteristics()) {
      if (characteristic.uuid == kOstrel) return true;
    }
    return false;
  }));
  std::string error;
  EXPECT_TRUE(phone.Write(kOstrel, {1}, &error)) << error << Log();
  EXPECT_EQ(1u, Count("TriggerOstrel", "ostrel"));
}

// The platform's set-up network file, replaced while the group manager
// starts (as a factory reset's boot jobs do): the service waits for it and
// opens once it is back, and the daemon runs on meanwhile.
TEST_F(FlockwardenTest, TheBleServiceWaitsForTheSetupNetworkFile) {
  const std::string file = root_->Resolve("/var/cache/ap/setup-network");
  ASSERT_EQ(0, rename(file.c_str(), (file + ".away").c_str()));
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  ASSERT_TRUE(Eventually(
      [this] {
        return Log().find("waits for the set-up network's file", log_start_) !=
               std::string::npos;
      },
      30))
      << Log();
  EXPECT_TRUE(flockwarden_.IsRunning());
  EXPECT_FALSE(Recorded("RegisterApplication", "bluez"));
  ASSERT_EQ(0, rename((file + ".away").c_str(), file.c_str()));
  ASSERT_NO_FATAL_FAILURE(WaitForService());
  aptest::BlePhone phone(bus_.get());
  ASSERT_NO_FATAL_FAILURE(WaitForCharacteristics(&phone));
}

// When the group manager goes, BlueZ drops its service: the phone finds it
// closed (not a call to a name that left the bus) until the next start
// opens it again.
TEST_F(FlockwardenTest, APhoneFindsTheServiceClosedWhileTheGroupManagerIsGone) {
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  ASSERT_NO_FATAL_FAILURE(WaitForService());
  aptest::BlePhone phone(bus_.get());
  ASSERT_NO_FATAL_FAILURE(WaitForCharacteristics(&phone));
  std::string setup_id;
  for (const auto& characteristic : phone.Characteristics()) {
    const std::string& path = characteristic.path;
    if (path.size() > 8 && path.compare(path.size() - 8, 8, "/SetupId") == 0)
      setup_id = characteristic.uuid;
  }
  ASSERT_FALSE(setup_id.empty());
  Bytes value;
  std::string error;
  ASSERT_TRUE(phone.Read(setup_id, &value, &error)) << error;
  EXPECT_FALSE(phone.service_closed());

  flockwarden_.Terminate();
  ASSERT_TRUE(Eventually([&phone] { return phone.Characteristics().empty(); }));
  EXPECT_FALSE(phone.Read(setup_id, &value, &error));
  EXPECT_TRUE(phone.service_closed()) << error;

  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  ASSERT_NO_FATAL_FAILURE(WaitForService());
  ASSERT_NO_FATAL_FAILURE(WaitForCharacteristics(&phone));
  EXPECT_TRUE(phone.Read(setup_id, &value, &error)) << error;
  EXPECT_FALSE(phone.service_closed());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
