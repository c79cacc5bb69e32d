// The real flockwarden behind the real web router, with the real helmsman
// and fakes of the cloud-registration daemon and the connection manager,
// on a private bus under a temporary filesystem root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes_client.h"
#include "testing/http_client.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/web_router_process.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeTessaly;
using aptest::HttpRequest;
using aptest::HttpResult;

constexpr char kKeyFile[] = "/var/lib/ap/group-manager/configuration";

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
                           {"tessaly", "plovenix", "bluez", "audio-visual"}))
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
    dbus::MethodCall call("org.bluez.GattCharacteristic1", "ReadValue");
    dbus::MessageWriter writer(&call);
    dbus::MessageWriter options(nullptr);
    writer.OpenArray("{sv}", &options);
    writer.CloseContainer(&options);
    std::unique_ptr<dbus::Response> response =
        bus_->GetObjectProxy(
                "org.salvetto.ap.GroupManager",
                dbus::ObjectPath(
                    "/org/salvetto/ap/GroupManager/Ble/SetupService/" + name))
            ->CallMethodAndBlock(&call, -1);
    return response &&
           dbus::MessageReader(response.get()).PopArrayOfBytesAsVector(value);
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  aptest::WebRouterProcess router_;
  std::unique_ptr<aptest::ControllerNode> controller_;
  aptest::ChildProcess flockwarden_;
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

  flockwarden_.Terminate();
  ASSERT_NO_FATAL_FAILURE(StartFlockwarden());
  EXPECT_EQ(first.SerializeAsString(), KeyFile().SerializeAsString());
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
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
