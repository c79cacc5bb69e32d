#include "ap-daemons/flockwarden/crypto_process.h"
#include "ap-daemons/flockwarden/group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ap-daemons/common/station_map.h"
#include "ap-daemons/flockwarden/mesh_key_manager.h"
#include "ap-daemons/flockwarden/mesh_test_support.h"
#include "ap-daemons/flockwarden/time_provider.h"
#include "platform/base/base64.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/base/test_message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_controller.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes_client.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeController;

// A node with its own key file, salt and configuration, on a bus with the
// controller's fake and the connection manager's.
struct Node {
  Node(std::shared_ptr<dbus::Bus> bus, LoopbackLan* lan, char salt_byte)
      : monitor(bus), kestro(bus) {
    CHECK(
        base::WriteFile(base::FilePath(dir.path()) / StationMap::kSaltFileName,
                        std::string(16, salt_byte)));
    station_map = std::make_unique<StationMap>(dir.path());
    monitor.configuration.mutable_wireless_network()
        ->add_channel_5000mhz()
        ->set_number(149);
    MeshKeyManagerOptions options;
    options.key_file_path = dir.path() + "/configuration";
    options.rekey_port = 0;
    options.network_interfaces = lan;
    keys = std::make_unique<MeshKeyManager>(bus, nullptr, station_map.get(),
                                            &clock, nullptr, &monitor, &kestro,
                                            &salts, options);
    keys->Init();
    // The configuration names the node's own mesh: its credentials are
    // stored and nothing is written.
    MeshNetwork* mesh = monitor.configuration.mutable_mesh_network();
    mesh->set_ssid(keys->mesh_configuration().mesh_id());
    mesh->set_psk(base::HexEncode(
        keys->mesh_configuration().current_key().key().value()));
    keys->OnConfigurationChanged(monitor.configuration);
    group = std::make_unique<Group>(bus, &monitor, &kestro, keys.get(), &salts);
  }

  std::string KeyFile() {
    std::string contents;
    base::ReadFileToString(base::FilePath(dir.path() + "/configuration"),
                           &contents);
    return contents;
  }

  aptest::ScopedTempDir dir;
  TimeProvider clock;
  RecordingMonitorClient salts;
  FixedConfigurationMonitor monitor;
  StubKestroClient kestro;
  std::unique_ptr<StationMap> station_map;
  std::unique_ptr<MeshKeyManager> keys;
  std::unique_ptr<Group> group;
};

template <typename Loop>
class GroupTestBase : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    // The daemon is single-threaded when it forks its cryptography
    // process; this test serves the root's bundle from a thread of its own
    // that uses libcrypto, which a forked child could find locked.
    RunCryptoWorkInThisProcess();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(
        &fakes_process_, bus_.get(),
        {FakeController::kName, aptest::FakePlovenix::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    root_ = std::make_unique<Node>(bus_, &lan_, 'r');
    root_->monitor.configuration.mutable_wireless_network()->set_ssid("home");
    root_->monitor.configuration.mutable_wireless_network()->set_primary_psk(
        "secret");
    root_->monitor.configuration.mutable_mesh_network()->set_root_node(true);
    child_ = std::make_unique<Node>(bus_, &lan_, 'c');
    ASSERT_TRUE(server_.Start());
    ServeBundleOf(root_.get());
  }

  void TearDown() override {
    child_.reset();
    root_.reset();
    server_.Stop();
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  void ServeBundleOf(Node* node) {
    std::string bundle;
    ASSERT_TRUE(node->group->GetGroupConfiguration(&bundle));
    server_.SetReply("/api/v1/get-group-configuration",
                     {200, "application/json",
                      "{\"groupConfiguration\":\"" + bundle + "\"}"});
  }

  std::string Kek(Node* node) {
    return base::Base64Encode(
        node->keys->mesh_configuration().current_key().bundle_kek());
  }
  std::string Mac(Node* node) {
    return base::Base64Encode(
        node->keys->mesh_configuration().current_key().bundle_mac());
  }
  std::string Bundle(Node* node) {
    std::string bundle;
    EXPECT_TRUE(node->group->GetGroupConfiguration(&bundle));
    return bundle;
  }

  // Starts a join of the child with |root|'s credentials; the result lands
  // in |result|.
  void StartJoin(Node* root, std::optional<JoinResult>* result) {
    child_->group->Join(Kek(root), Mac(root), Bundle(root),
                        [result](JoinResult r) { *result = r; });
  }

  std::string Gateway() {
    return "127.0.0.1:" + std::to_string(server_.port());
  }

  logging::ScopedLogCapture log_;
  Loop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  LoopbackLan lan_;
  aptest::HttpStubServer server_;
  std::unique_ptr<Node> root_;
  std::unique_ptr<Node> child_;
};

using GroupTest = GroupTestBase<base::MessageLoop>;
// The 30-second limit, in virtual time.
using GroupTimeoutTest = GroupTestBase<base::TestMessageLoop>;

TEST_F(GroupTest, JoinAdoptsTheGroupAndTakesTheRootsSalt) {
  std::optional<JoinResult> result, second;
  StartJoin(root_.get(), &result);
  EXPECT_FALSE(result);
  // The configuration written: a mesh node of the root's group on its
  // channel.
  std::vector<std::string> sets = fakes_->GetRecord(FakeController::kName);
  ASSERT_EQ(1u, sets.size());
  DeviceConfiguration expected = child_->monitor.configuration;
  MeshNetwork* mesh = expected.mutable_mesh_network();
  mesh->set_enabled(true);
  mesh->set_root_node(false);
  mesh->set_ssid(root_->keys->mesh_configuration().mesh_id());
  mesh->set_psk(base::HexEncode(
      root_->keys->mesh_configuration().current_key().key().value()));
  EXPECT_EQ(FakeController::SetRecordLine(expected.SerializeAsString()),
            sets[0]);
  EXPECT_EQ(root_->keys->mesh_configuration().mesh_id(),
            child_->keys->mesh_configuration().mesh_id());

  // A second join of the same object waits for nothing.
  StartJoin(root_.get(), &second);
  EXPECT_EQ(kJoinInProgress, second);

  child_->kestro.GoOnline(Gateway());
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return result.has_value(); }));
  EXPECT_EQ(kJoinSucceeded, result);
  ASSERT_EQ(1u, child_->salts.salts.size());
  EXPECT_EQ(Bytes(16, 'r'), child_->salts.salts[0]);
}

TEST_F(GroupTest, AnotherGroupsGatewayFailsValidation) {
  Node stranger(bus_, &lan_, 's');
  ServeBundleOf(&stranger);
  std::optional<JoinResult> result;
  StartJoin(root_.get(), &result);
  child_->kestro.GoOnline(Gateway());
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return result.has_value(); }));
  EXPECT_EQ(kJoinValidationFailed, result);
  EXPECT_TRUE(child_->salts.salts.empty());
}

// The node runs the group's mesh by the time the salt is refused: a join
// reported as failed puts back the mesh, the channels and the keys of
// before.
TEST_F(GroupTest, RefusedSaltFailsTheJoinAndUndoesIt) {
  const std::string key_file = child_->KeyFile();
  const DeviceConfiguration before = child_->monitor.configuration;
  child_->salts.refuse = true;
  std::optional<JoinResult> result;
  StartJoin(root_.get(), &result);
  ASSERT_EQ(1u, fakes_->GetRecord(FakeController::kName).size());
  ASSERT_NE(key_file, child_->KeyFile());
  // The controller took the join; meanwhile another field changed.
  std::string bytes;
  ASSERT_TRUE(base::HexDecode(
      fakes_->GetRecord(FakeController::kName)[0].substr(4), &bytes));
  DeviceConfiguration joined;
  ASSERT_TRUE(joined.ParseFromString(bytes));
  joined.mutable_wan()->add_name_server("192.0.2.53");
  child_->monitor.configuration = joined;
  child_->kestro.GoOnline(Gateway());
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return result.has_value(); }));
  EXPECT_EQ(kJoinApplyFailed, result);
  EXPECT_EQ(key_file, child_->KeyFile());
  DeviceConfiguration expected = before;
  expected.mutable_wan()->add_name_server("192.0.2.53");
  const std::vector<std::string> sets =
      fakes_->GetRecord(FakeController::kName);
  ASSERT_EQ(2u, sets.size());
  EXPECT_EQ(FakeController::SetRecordLine(expected.SerializeAsString()),
            sets[1]);
}

// Refusals end at once and change neither the key file nor the
// configuration.
TEST_F(GroupTest, BadInputIsRefusedAtOnce) {
  const std::string key_file = child_->KeyFile();
  const std::string kek = Kek(root_.get());
  const std::string short_kek = base::Base64Encode(
      root_->keys->mesh_configuration().current_key().bundle_kek().substr(1));
  struct Case {
    const char* name;
    std::string kek, mac, bundle;
    const char* log;
  };
  const Case cases[] = {
      {"KEK not Base64", "*", Mac(root_.get()), Bundle(root_.get()),
       "Failed to base 64 decode KEK"},
      {"MAC not Base64", kek, "*", Bundle(root_.get()),
       "Failed to base 64 decode MAC"},
      {"bundle not Base64", kek, Mac(root_.get()), "*",
       "Failed to decode mesh bundle"},
      {"KEK of 43 bytes", short_kek, Mac(root_.get()), Bundle(root_.get()),
       "Failed to extract mesh configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<JoinResult> result;
    child_->group->Join(c.kek, c.mac, c.bundle,
                        [&result](JoinResult r) { result = r; });
    EXPECT_EQ(kJoinInvalidInput, result);
    EXPECT_TRUE(log_.Contains(c.log));
  }
  std::optional<JoinResult> result;
  auto join = [&] {
    result.reset();
    StartJoin(root_.get(), &result);
  };
  child_->monitor.configuration.mutable_wireless_network()->set_ssid("home");
  child_->monitor.configuration.mutable_wireless_network()->set_primary_psk(
      "x");
  join();
  EXPECT_EQ(kJoinInvalidInput, result);
  EXPECT_TRUE(log_.Contains("Forbidden outside setup"));
  child_->monitor.configuration.mutable_wireless_network()->clear_ssid();
  child_->monitor.configuration.mutable_mesh_network()->set_root_node(true);
  join();
  EXPECT_EQ(kJoinInvalidInput, result);
  child_->monitor.held = false;
  join();
  EXPECT_EQ(kJoinConfigurationUnavailable, result);
  EXPECT_EQ(key_file, child_->KeyFile());
  EXPECT_TRUE(fakes_->GetRecord(FakeController::kName).empty());

  child_->monitor.held = true;
  child_->monitor.configuration.mutable_mesh_network()->set_root_node(false);
  ASSERT_TRUE(fakes_->Script(FakeController::kName, "Set",
                             "error:org.freedesktop.DBus.Error.Failed:no"));
  join();
  EXPECT_EQ(kJoinApplyFailed, result);
  // The configuration follows the key file: a key left there would bring
  // the group's mesh in with the next change.
  EXPECT_EQ(key_file, child_->KeyFile());
}

// A mesh that never comes up ends the join after 30 seconds; what was
// adopted stays.
TEST_F(GroupTimeoutTest, AMeshThatNeverComesUpTimesOut) {
  std::optional<JoinResult> result;
  StartJoin(root_.get(), &result);
  loop_.FastForwardBy(base::TimeDelta::Seconds(29));
  EXPECT_FALSE(result);
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  EXPECT_EQ(kJoinMeshTimeout, result);
  EXPECT_TRUE(log_.Contains("Timed out waiting to connect to mesh"));
  EXPECT_EQ(root_->keys->mesh_configuration().mesh_id(),
            child_->keys->mesh_configuration().mesh_id());
  EXPECT_EQ(1u, fakes_->GetRecord(FakeController::kName).size());
  EXPECT_TRUE(child_->salts.salts.empty());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
