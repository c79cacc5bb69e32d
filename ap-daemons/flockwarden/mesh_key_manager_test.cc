#include "ap-daemons/flockwarden/mesh_key_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/station_map.h"
#include "ap-daemons/flockwarden/crypto_process.h"
#include "ap-daemons/flockwarden/mesh_test_support.h"
#include "ap-daemons/flockwarden/monitor_client.h"
#include "ap-daemons/flockwarden/time_provider.h"
#include "ap/common/network_interfaces.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/base64.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/base/test_message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/kestro/ip_address.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_controller.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes_client.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeController;
using aptest::FakeTessaly;

std::string Decode(const std::string& text) {
  std::string bytes;
  EXPECT_TRUE(base::Base64Decode(text, &bytes)) << text;
  return bytes;
}

Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// One node: its root directory, key file, salt and fakes of its peers. The
// controller fake answers Set; the test loop runs the 5-second switch timer
// in virtual time.
class MeshKeyManagerTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    // The daemon is single-threaded when it forks its cryptography
    // process; this test serves the root's bundle from a thread of its own
    // that uses libcrypto, which a forked child could find locked.
    RunCryptoWorkInThisProcess();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, bus_.get(),
                           {FakeController::kName, FakeTessaly::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    ASSERT_TRUE(
        base::WriteFile(base::FilePath(dir_.path()) / StationMap::kSaltFileName,
                        std::string(16, '\x5a')));
    station_map_ = std::make_unique<StationMap>(dir_.path());
    monitor_ = std::make_unique<FixedConfigurationMonitor>(bus_);
    WirelessNetwork::Channel* channel =
        monitor_->configuration.mutable_wireless_network()
            ->add_channel_5000mhz();
    channel->set_number(149);
    monitor_->configuration.mutable_wireless_network()
        ->add_channel_5000mhz()
        ->set_number(36);
  }

  void TearDown() override {
    FailCryptoProcessStartsForTesting(false);
    manager_.reset();
    cloud_.reset();
    monitor_.reset();
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  std::string KeyFile() const {
    return key_file_.empty() ? dir_.path() + "/configuration" : key_file_;
  }

  std::unique_ptr<MeshKeyManager> MakeManager(bool with_cloud = false) {
    if (with_cloud && !cloud_) {
      cloud_ = std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(
          bus_.get());
    }
    MeshKeyManagerOptions options;
    options.key_file_path = KeyFile();
    // A port of its own, so parallel tests do not hear each other.
    options.rekey_port = static_cast<uint16_t>(20000 + getpid() % 20000);
    options.network_interfaces = &lan_;
    auto manager = std::make_unique<MeshKeyManager>(
        bus_, with_cloud ? cloud_.get() : nullptr, station_map_.get(), &clock_,
        nullptr, monitor_.get(), nullptr, &salts_, options);
    manager->Init();
    return manager;
  }

  // A mesh root of its own, with its key file in |dir|.
  std::unique_ptr<MeshKeyManager> MakeRoot(const std::string& dir) {
    MeshKeyManagerOptions options;
    options.key_file_path = dir + "/configuration";
    options.rekey_port = 0;
    options.network_interfaces = &lan_;
    auto root = std::make_unique<MeshKeyManager>(
        bus_, nullptr, station_map_.get(), &clock_, nullptr, monitor_.get(),
        nullptr, nullptr, options);
    root->Init();
    return root;
  }

  // The first configuration, naming the mesh of the credentials made at
  // start: they are stored and nothing is written.
  void Settle(MeshKeyManager* manager) {
    MeshNetwork* mesh = monitor_->configuration.mutable_mesh_network();
    mesh->set_ssid(manager->mesh_configuration().mesh_id());
    mesh->set_psk(base::HexEncode(
        manager->mesh_configuration().current_key().key().value()));
    manager->OnConfigurationChanged(monitor_->configuration);
  }

  // The KEK and MAC of |root|'s current key, as a command carries them.
  static stavro::VariantDictionary CurrentKeyOf(const MeshKeyManager& root) {
    const auto& key = root.mesh_configuration().current_key();
    return {{"_bundleKek", base::Base64Encode(key.bundle_kek())},
            {"_bundleMac", base::Base64Encode(key.bundle_mac())}};
  }

  // |server| serves |response| as the root's group configuration, and
  // manager_ is a new settled node whose gateway is |server|.
  void ServeToNewManager(aptest::HttpStubServer* server,
                         const MeshConfigurationLocalApiResponse& response) {
    server->SetReply(
        "/api/v1/get-group-configuration",
        {200, "application/json",
         "{\"groupConfiguration\":\"" +
             base::Base64Encode(response.SerializeAsString()) + "\"}"});
    manager_ = MakeManager();
    Settle(manager_.get());
    manager_->SetGatewayAddress("127.0.0.1:" + std::to_string(server->port()));
  }

  // Runs the tasks already posted.
  void RunPending() { loop_.FastForwardBy(base::TimeDelta()); }

  MeshConfiguration ReadKeyFile() {
    std::string contents;
    MeshConfiguration configuration;
    EXPECT_TRUE(base::ReadFileToString(base::FilePath(KeyFile()), &contents));
    EXPECT_TRUE(configuration.ParseFromString(contents));
    return configuration;
  }

  std::vector<std::string> ControllerSets() {
    return fakes_->GetRecord(FakeController::kName);
  }

  logging::ScopedLogCapture log_;
  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  std::unique_ptr<StationMap> station_map_;
  std::unique_ptr<FixedConfigurationMonitor> monitor_;
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy> cloud_;
  LoopbackLan lan_;
  TimeProvider clock_;
  RecordingMonitorClient salts_;
  std::unique_ptr<MeshKeyManager> manager_;
  // Where the key file goes when not in dir_.
  std::string key_file_;
};

TEST_F(MeshKeyManagerTest, FirstStartMakesCredentialsAndARestartKeepsThem) {
  const int64_t now = base::Time::Now().ToTimeT();
  manager_ = MakeManager();
  // Stored once the configuration shows the node is no group's child.
  EXPECT_FALSE(base::PathExists(base::FilePath(KeyFile())));
  manager_->OnConfigurationChanged(monitor_->configuration);
  struct stat info = {};
  ASSERT_EQ(0, stat(KeyFile().c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  const MeshConfiguration stored = ReadKeyFile();
  ASSERT_TRUE(stored.has_current_key());
  EXPECT_FALSE(stored.has_new_key());
  const MeshKeyData& key = stored.current_key();
  EXPECT_EQ(31u, key.key().value().size());
  const int64_t expiry = key.key().expiration_time_in_seconds_since_epoch();
  EXPECT_GE(expiry, now + 180 * 86400);
  EXPECT_LE(expiry, now + 210 * 86400 + 60);
  EXPECT_EQ(44u, key.bundle_kek().size());
  EXPECT_EQ(17u, key.bundle_mac().size());
  EXPECT_THAT(stored.mesh_id(), ::testing::MatchesRegex("[0-9A-F]{8}"));
  // The stored encryption opens with the stored KEK and MAC.
  MeshKey opened;
  ASSERT_TRUE(MeshKeyManager::DecryptMeshKey(
      key.encrypted_key(), ToBytes(key.bundle_kek()), ToBytes(key.bundle_mac()),
      &opened));
  EXPECT_EQ(key.key().value(), opened.value());

  manager_ = MakeManager();
  EXPECT_EQ(stored.SerializeAsString(),
            manager_->mesh_configuration().SerializeAsString());
}

// A first start that cannot run the cryptography process (no process left
// to fork) keeps the daemon up without credentials, and makes them once it
// can.
TEST_F(MeshKeyManagerTest, AFirstStartWithoutAProcessMakesCredentialsLater) {
  FailCryptoProcessStartsForTesting(true);
  manager_ = MakeManager();
  manager_->OnConfigurationChanged(monitor_->configuration);
  RunPending();
  EXPECT_FALSE(manager_->mesh_configuration().has_current_key());
  EXPECT_FALSE(base::PathExists(base::FilePath(KeyFile())));
  EXPECT_TRUE(ControllerSets().empty());
  EXPECT_TRUE(log_.Contains(
      "Could not generate mesh credentials; trying again in 1 s"));
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  EXPECT_TRUE(log_.Contains(
      "Could not generate mesh credentials; trying again in 2 s"));

  FailCryptoProcessStartsForTesting(false);
  loop_.FastForwardBy(base::TimeDelta::Seconds(2));
  ASSERT_TRUE(manager_->mesh_configuration().has_current_key());
  RunPending();
  // The configuration that came before is settled with them.
  const MeshConfiguration stored = ReadKeyFile();
  EXPECT_EQ(manager_->mesh_configuration().SerializeAsString(),
            stored.SerializeAsString());
  ASSERT_EQ(1u, ControllerSets().size());
  EXPECT_FALSE(log_.Contains("trying again in 4 s"));
}

// A file cut short counts as no file: whole new credentials replace it.
TEST_F(MeshKeyManagerTest, ATornKeyFileIsReplacedWhole) {
  manager_ = MakeManager();
  Settle(manager_.get());
  const MeshConfiguration first = ReadKeyFile();
  manager_.reset();
  const std::string whole = first.SerializeAsString();
  ASSERT_TRUE(
      base::WriteFile(base::FilePath(KeyFile()), whole.substr(0, 40), 0600));
  manager_ = MakeManager();
  EXPECT_TRUE(log_.Contains("Unable to parse mesh key file"));
  manager_->OnConfigurationChanged(monitor_->configuration);
  const MeshConfiguration second = ReadKeyFile();
  EXPECT_NE(first.mesh_id(), second.mesh_id());
  EXPECT_EQ(31u, second.current_key().key().value().size());
  EXPECT_EQ(44u, second.current_key().bundle_kek().size());
}

// The configuration holds the mesh id and passphrase of the credentials the
// lost file held: the new ones replace them there, once.
TEST_F(MeshKeyManagerTest, NewCredentialsMadeAtStartGoIntoTheConfiguration) {
  manager_ = MakeManager();
  manager_->OnConfigurationChanged(monitor_->configuration);
  const MeshConfiguration first = ReadKeyFile();
  ASSERT_EQ(1u, ControllerSets().size());
  manager_.reset();
  MeshNetwork* mesh = monitor_->configuration.mutable_mesh_network();
  mesh->set_ssid(first.mesh_id());
  mesh->set_psk(base::HexEncode(first.current_key().key().value()));

  // A restart with the file whole changes nothing.
  manager_ = MakeManager();
  manager_->OnConfigurationChanged(monitor_->configuration);
  EXPECT_EQ(1u, ControllerSets().size());
  manager_.reset();

  ASSERT_TRUE(base::WriteFile(base::FilePath(KeyFile()), "\xff\xff", 0600));
  manager_ = MakeManager();
  EXPECT_TRUE(log_.Contains("Unable to parse mesh key file"));
  // The controller refuses the first try: the next configuration tries again.
  ASSERT_TRUE(
      fakes_->Script(FakeController::kName, "Set",
                     "once:error:org.freedesktop.DBus.Error.Failed:no"));
  manager_->OnConfigurationChanged(monitor_->configuration);
  const MeshConfiguration second = ReadKeyFile();
  ASSERT_NE(first.mesh_id(), second.mesh_id());
  RunPending();
  EXPECT_TRUE(
      log_.Contains("Failed to write mesh ID and psk to device configuration"));
  manager_->OnConfigurationChanged(monitor_->configuration);
  RunPending();
  DeviceConfiguration expected = monitor_->configuration;
  expected.mutable_mesh_network()->set_ssid(second.mesh_id());
  expected.mutable_mesh_network()->set_psk(
      base::HexEncode(second.current_key().key().value()));
  ASSERT_EQ(3u, ControllerSets().size());
  EXPECT_EQ(FakeController::SetRecordLine(expected.SerializeAsString()),
            ControllerSets().back());
  // Once they are there, nothing more is written.
  monitor_->configuration = expected;
  manager_->OnConfigurationChanged(expected);
  RunPending();
  EXPECT_EQ(3u, ControllerSets().size());
}

// Only a root or a node in no group makes new credentials for a key file
// it cannot read: a child keeps the mesh of its group, which its
// configuration holds, and stores it as its key.
TEST_F(MeshKeyManagerTest, AChildWithoutItsKeyFileKeepsItsGroupsMesh) {
  const std::string group_key(31, '\x4b');
  struct Case {
    const char* name;
    const char* key_file;  // Null: none.
    bool enabled, root;
    bool kept;
  };
  const Case cases[] = {
      {"child, corrupt file", "\xff\xff", true, false, true},
      {"child, no file", nullptr, true, false, true},
      {"root, corrupt file", "\xff\xff", true, true, false},
      {"no group, corrupt file", "\xff\xff", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    base::DeleteFile(base::FilePath(KeyFile()));
    if (c.key_file) {
      ASSERT_TRUE(base::WriteFile(base::FilePath(KeyFile()), c.key_file, 0600));
    }
    MeshNetwork* mesh = monitor_->configuration.mutable_mesh_network();
    mesh->set_enabled(c.enabled);
    mesh->set_root_node(c.root);
    mesh->set_ssid("GROUPMID");
    mesh->set_psk(base::HexEncode(group_key));
    const size_t sets = ControllerSets().size();
    log_.Clear();

    manager_ = MakeManager();
    manager_->OnConfigurationChanged(monitor_->configuration);
    RunPending();
    const MeshConfiguration stored = ReadKeyFile();
    if (c.kept) {
      EXPECT_EQ(sets, ControllerSets().size());
      EXPECT_TRUE(
          log_.Contains("No usable mesh key file on a node of a group"));
      EXPECT_EQ("GROUPMID", stored.mesh_id());
      EXPECT_EQ(group_key, stored.current_key().key().value());
      // A restart finds the group's mesh in the file.
      manager_ = MakeManager();
      manager_->OnConfigurationChanged(monitor_->configuration);
      RunPending();
      EXPECT_EQ(sets, ControllerSets().size());
      EXPECT_EQ(stored.SerializeAsString(),
                manager_->mesh_configuration().SerializeAsString());
    } else {
      EXPECT_NE("GROUPMID", stored.mesh_id());
      EXPECT_EQ(31u, stored.current_key().key().value().size());
      EXPECT_NE(group_key, stored.current_key().key().value());
      DeviceConfiguration expected = monitor_->configuration;
      expected.mutable_mesh_network()->set_ssid(stored.mesh_id());
      expected.mutable_mesh_network()->set_psk(
          base::HexEncode(stored.current_key().key().value()));
      ASSERT_EQ(sets + 1, ControllerSets().size());
      EXPECT_EQ(FakeController::SetRecordLine(expected.SerializeAsString()),
                ControllerSets().back());
    }
  }
}

// The configuration may come back with an older mesh (the controller fell
// back to a configuration stored before a key change): the current key's
// mesh is written over it. One that is followed by the current mesh before
// the check runs was only late.
TEST_F(MeshKeyManagerTest, TheConfigurationFollowsTheCurrentKey) {
  manager_ = MakeManager();
  Settle(manager_.get());
  const DeviceConfiguration current = monitor_->configuration;
  DeviceConfiguration older = current;
  older.mutable_mesh_network()->set_ssid("E0806BE1");
  older.mutable_mesh_network()->set_psk(
      base::HexEncode(std::string(31, '\x2d')));

  monitor_->configuration = older;
  manager_->OnConfigurationChanged(older);
  monitor_->configuration = current;
  manager_->OnConfigurationChanged(current);
  RunPending();
  EXPECT_TRUE(ControllerSets().empty());

  monitor_->configuration = older;
  manager_->OnConfigurationChanged(older);
  RunPending();
  ASSERT_EQ(1u, ControllerSets().size());
  EXPECT_EQ(FakeController::SetRecordLine(current.SerializeAsString()),
            ControllerSets()[0]);
  EXPECT_TRUE(
      log_.Contains("The configuration names another mesh than the current"));
}

// On a full disk nothing is reported that was not stored: the commands that
// change the keys are aborted and the keys in memory stay as they were.
TEST_F(MeshKeyManagerTest, AFullDiskAbortsWhatItCannotStore) {
  aptest::SmallDisk disk(base::FilePath(dir_.path()) / "disk");
  if (!disk.mounted()) AP_SKIP_WITHOUT_PRIVILEGE("needs root to mount a tmpfs");
  key_file_ = (disk.path() / "configuration").string();
  manager_ = MakeManager();
  FakeCommand first("_apGroup._generateNewMeshKey");
  ASSERT_TRUE(manager_->HandleCloudCommand(&first));
  ASSERT_EQ("done", first.state());
  const MeshConfiguration stored = ReadKeyFile();

  disk.Fill();
  FakeCommand generate("_apGroup._generateNewMeshKey");
  FakeCommand get("_apGroup._getMeshKeyBundle");
  for (FakeCommand* command : {&generate, &get}) {
    SCOPED_TRACE(command->name());
    log_.Clear();
    ASSERT_TRUE(manager_->HandleCloudCommand(command));
    EXPECT_EQ("aborted", command->state());
    EXPECT_TRUE(log_.Contains("Unable to write mesh key file"));
    EXPECT_EQ(stored.SerializeAsString(),
              manager_->mesh_configuration().SerializeAsString());
  }
  EXPECT_FALSE(manager_->RegenerateMeshCredentials());
  EXPECT_EQ(stored.SerializeAsString(),
            manager_->mesh_configuration().SerializeAsString());
  // A switch to the new key that cannot be stored does not happen.
  FakeCommand switch_command("_apGroup._switchToNewMeshKey");
  ASSERT_TRUE(manager_->HandleCloudCommand(&switch_command));
  loop_.FastForwardBy(base::TimeDelta::Seconds(6));
  EXPECT_TRUE(ControllerSets().empty());
  EXPECT_EQ(stored.SerializeAsString(),
            manager_->mesh_configuration().SerializeAsString());
  EXPECT_EQ(stored.SerializeAsString(), ReadKeyFile().SerializeAsString());

  disk.Free();
  ASSERT_TRUE(manager_->HandleCloudCommand(&generate));
  EXPECT_EQ("done", generate.state());
  EXPECT_EQ(ReadKeyFile().new_key().bundle_mac(),
            Decode(generate.Result("_bundleMac")));
}

TEST_F(MeshKeyManagerTest, BundleCarriesWhatTheRootHolds) {
  manager_ = MakeManager();
  std::string with_salt, without_salt;
  ASSERT_TRUE(manager_->GetGroupConfigurationBundle(true, &with_salt));
  ASSERT_TRUE(manager_->GetGroupConfigurationBundle(false, &without_salt));
  MeshConfigurationLocalApiResponse response;
  ASSERT_TRUE(MeshKeyManager::DecodeGroupConfiguration(with_salt, &response));
  EXPECT_EQ(std::string(16, '\x5a'), response.salt());
  EXPECT_EQ(149, response.channel_5000mhz().number());
  EXPECT_FALSE(response.has_encrypted_new_key());
  EXPECT_EQ(manager_->mesh_configuration().mesh_id(), response.mesh_id());
  ASSERT_TRUE(
      MeshKeyManager::DecodeGroupConfiguration(without_salt, &response));
  EXPECT_FALSE(response.has_salt());

  monitor_->configuration.mutable_wireless_network()->clear_channel_5000mhz();
  EXPECT_FALSE(manager_->GetGroupConfigurationBundle(true, &with_salt));
  EXPECT_TRUE(log_.Contains("Unknown 5GHz channel"));

  EXPECT_FALSE(
      MeshKeyManager::DecodeGroupConfiguration("*not base64*", &response));
  EXPECT_TRUE(log_.Contains("Failed to base64 decode mesh configuration"));
  EXPECT_FALSE(MeshKeyManager::DecodeGroupConfiguration(
      base::Base64Encode(std::string(1, '\xff')), &response));
  EXPECT_TRUE(log_.Contains("Failed to parse mesh configuration"));
}

TEST_F(MeshKeyManagerTest, GeneratedNewKeyOpensOnlyWithItsOwnKek) {
  manager_ = MakeManager();
  FakeCommand generate("_apGroup._generateNewMeshKey");
  ASSERT_TRUE(manager_->HandleCloudCommand(&generate));
  ASSERT_EQ("done", generate.state());
  const Bytes kek = ToBytes(Decode(generate.Result("_bundleKek")));
  const Bytes mac = ToBytes(Decode(generate.Result("_bundleMac")));
  EXPECT_EQ(44u, kek.size());
  EXPECT_EQ(17u, mac.size());
  EXPECT_EQ(ReadKeyFile().new_key().bundle_kek(),
            std::string(kek.begin(), kek.end()));

  std::string bundle;
  ASSERT_TRUE(manager_->GetGroupConfigurationBundle(true, &bundle));
  MeshConfigurationLocalApiResponse response;
  ASSERT_TRUE(MeshKeyManager::DecodeGroupConfiguration(bundle, &response));
  ASSERT_TRUE(response.has_encrypted_new_key());
  MeshKey key;
  ASSERT_TRUE(MeshKeyManager::DecryptMeshKey(response.encrypted_new_key(), kek,
                                             mac, &key));
  EXPECT_EQ(manager_->mesh_configuration().new_key().key().value(),
            key.value());

  struct Case {
    const char* name;
    Bytes kek;
    const char* log;
  };
  for (const Case& c :
       {Case{"the new key's KEK", kek, "Failed to finalize decryption"},
        Case{"43 bytes", Bytes(kek.begin(), kek.end() - 1),
             "Invalid IV length: 11"},
        Case{"20 bytes", Bytes(20, 1), "Decryption failed"}}) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    EXPECT_FALSE(MeshKeyManager::DecryptMeshKey(
        response.encrypted_current_key(), c.kek, mac, &key));
    EXPECT_TRUE(log_.Contains(c.log));
  }
  FakeCommand other("_apConfiguration._setRuntimeFlag");
  EXPECT_FALSE(manager_->HandleCloudCommand(&other));
  EXPECT_EQ("queued", other.state());
}

// A cryptography process that cannot run fails only the command or the
// opening it served: the next one succeeds. (This fixture's threads make
// the work run in the test's own process, where a child cannot be killed;
// the child's own failures are the crypto and GATT tests'.)
TEST_F(MeshKeyManagerTest, AFailedProcessFailsOnlyItsOperation) {
  manager_ = MakeManager();
  FakeCommand failed("_apGroup._generateNewMeshKey");
  FailCryptoProcessStartsForTesting(true);
  EXPECT_TRUE(manager_->HandleCloudCommand(&failed));
  FailCryptoProcessStartsForTesting(false);
  EXPECT_EQ("aborted", failed.state());
  FakeCommand generate("_apGroup._generateNewMeshKey");
  ASSERT_TRUE(manager_->HandleCloudCommand(&generate));
  ASSERT_EQ("done", generate.state());
  const Bytes kek = ToBytes(Decode(generate.Result("_bundleKek")));
  const Bytes mac = ToBytes(Decode(generate.Result("_bundleMac")));
  std::string bundle;
  ASSERT_TRUE(manager_->GetGroupConfigurationBundle(true, &bundle));
  MeshConfigurationLocalApiResponse response;
  ASSERT_TRUE(MeshKeyManager::DecodeGroupConfiguration(bundle, &response));
  MeshKey key;
  FailCryptoProcessStartsForTesting(true);
  EXPECT_FALSE(MeshKeyManager::DecryptMeshKey(response.encrypted_new_key(), kek,
                                              mac, &key));
  FailCryptoProcessStartsForTesting(false);
  ASSERT_TRUE(MeshKeyManager::DecryptMeshKey(response.encrypted_new_key(), kek,
                                             mac, &key));
  EXPECT_EQ(manager_->mesh_configuration().new_key().key().value(),
            key.value());
}

TEST_F(MeshKeyManagerTest, GetBundleShortensTheExpiryAndPublishesIt) {
  manager_ = MakeManager(/*with_cloud=*/true);
  ASSERT_TRUE(
      aptest::RunLoopUntil([this] { return cloud_->GetManagerProxy(); }));
  manager_->OnCloudManagerAdded();
  FakeCommand get("_apGroup._getMeshKeyBundle");
  const int64_t now = base::Time::Now().ToTimeT();
  ASSERT_TRUE(manager_->HandleCloudCommand(&get));
  ASSERT_EQ("done", get.state());
  MeshConfigurationLocalApiResponse response;
  ASSERT_TRUE(MeshKeyManager::DecodeGroupConfiguration(get.Result("_bundle"),
                                                       &response));
  EXPECT_FALSE(response.has_salt());
  const int64_t expiry = ReadKeyFile()
                             .current_key()
                             .key()
                             .expiration_time_in_seconds_since_epoch();
  EXPECT_NEAR(now + 172800, expiry, 5);

  std::vector<stavro::Any> states =
      fakes_->GetRecordedValues(FakeTessaly::kName);
  ASSERT_EQ(2u, states.size());
  auto state = states.back().TryGet<stavro::VariantDictionary>();
  auto key = stavro::GetVariantValueOrDefault<stavro::VariantDictionary>(
      state, "_apGroup._currentMeshKey");
  EXPECT_EQ(expiry, stavro::GetVariantValueOrDefault<int32_t>(
                        key, "_expiryTimeSecondsSinceEpoch"));
  EXPECT_EQ(44u, Decode(stavro::GetVariantValueOrDefault<std::string>(
                            key, "_bundleKek"))
                     .size());
}

TEST_F(MeshKeyManagerTest, FetchCommandsTakeTheRootsKeys) {
  // The root: its own key file and bundle, served over HTTP.
  aptest::ScopedTempDir root_dir;
  std::unique_ptr<MeshKeyManager> root = MakeRoot(root_dir.path());
  aptest::HttpStubServer server;
  ASSERT_TRUE(server.Start());
  auto serve = [&] {
    std::string bundle;
    ASSERT_TRUE(root->GetGroupConfigurationBundle(true, &bundle));
    server.SetReply("/api/v1/get-group-configuration",
                    {200, "application/json",
                     "{\"groupConfiguration\":\"" + bundle + "\"}"});
  };
  manager_ = MakeManager();
  manager_->SetGatewayAddress("127.0.0.1:" + std::to_string(server.port()));

  auto run = [this](FakeCommand* command) {
    ASSERT_TRUE(manager_->HandleCloudCommand(command));
    ASSERT_TRUE(aptest::RunLoopUntil(
        [command] { return command->state() != "queued"; }));
  };
  // Before the root made a new key.
  serve();
  FakeCommand generate("_apGroup._generateNewMeshKey");
  stavro::VariantDictionary no_mac = {{"_bundleKek", std::string("a2Vr")}};
  FakeCommand missing("_apGroup._fetchNewMeshKeyBundle", no_mac);
  run(&missing);
  EXPECT_EQ("aborted", missing.state());
  EXPECT_TRUE(server.GetRequests().empty());

  ASSERT_TRUE(root->HandleCloudCommand(&generate));
  const stavro::VariantDictionary keys = {
      {"_bundleKek", generate.Result("_bundleKek")},
      {"_bundleMac", generate.Result("_bundleMac")}};
  FakeCommand early("_apGroup._fetchNewMeshKeyBundle", keys);
  run(&early);
  EXPECT_EQ("aborted", early.state());
  EXPECT_TRUE(
      log_.Contains("Fetched mesh credentials do not include a new key"));

  serve();
  FakeCommand fetch("_apGroup._fetchNewMeshKeyBundle", keys);
  run(&fetch);
  EXPECT_EQ("done", fetch.state());
  EXPECT_EQ(root->mesh_configuration().new_key().key().value(),
            ReadKeyFile().new_key().key().value());
  const auto& requests = server.GetRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ("1", requests.back().headers.at("x-xsrf-protection"));

  // Adopting the root's current key takes its mesh id along.
  const stavro::VariantDictionary current = CurrentKeyOf(*root);
  FakeCommand configure("_apGroup._configureMeshKey", current);
  run(&configure);
  EXPECT_EQ("done", configure.state());
  const MeshConfiguration stored = ReadKeyFile();
  EXPECT_EQ(root->mesh_configuration().mesh_id(), stored.mesh_id());
  EXPECT_EQ(root->mesh_configuration().current_key().key().value(),
            stored.current_key().key().value());
  ASSERT_EQ(1u, salts_.salts.size());
  EXPECT_EQ(Bytes(16, 0x5a), salts_.salts[0]);
  ASSERT_EQ(1u, ControllerSets().size());

  server.SetReply("/api/v1/get-group-configuration",
                  {400, "text/plain", "Invalid Host header"});
  FakeCommand refused("_apGroup._fetchNewMeshKeyBundle", keys);
  run(&refused);
  EXPECT_EQ("aborted", refused.state());
  EXPECT_TRUE(log_.Contains("Failed to fetch bundle, status code 400"));
}

// A bundle without a mesh id would give the mesh an empty SSID: refused, as
// a join refuses it, with nothing changed.
TEST_F(MeshKeyManagerTest, ConfigureRefusesABundleWithoutMeshId) {
  aptest::ScopedTempDir root_dir;
  std::unique_ptr<MeshKeyManager> root = MakeRoot(root_dir.path());
  std::string bundle;
  ASSERT_TRUE(root->GetGroupConfigurationBundle(true, &bundle));
  MeshConfigurationLocalApiResponse response;
  ASSERT_TRUE(MeshKeyManager::DecodeGroupConfiguration(bundle, &response));
  response.clear_mesh_id();
  aptest::HttpStubServer server;
  ASSERT_TRUE(server.Start());
  ServeToNewManager(&server, response);
  const MeshConfiguration before = ReadKeyFile();

  FakeCommand configure("_apGroup._configureMeshKey", CurrentKeyOf(*root));
  ASSERT_TRUE(manager_->HandleCloudCommand(&configure));
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&configure] { return configure.state() != "queued"; }));
  EXPECT_EQ("aborted", configure.state());
  EXPECT_TRUE(log_.Contains("Failed to fetch mesh ID"));
  EXPECT_TRUE(ControllerSets().empty());
  EXPECT_TRUE(salts_.salts.empty());
  EXPECT_EQ(before.SerializeAsString(), ReadKeyFile().SerializeAsString());
}

// Adopting the root's key changes the salt, the key file and the
// configuration, or none of them: a salt the monitor refuses comes before
// anything else, and a configuration the controller refuses takes the key
// file and the salt back.
TEST_F(MeshKeyManagerTest, ConfigureChangesNothingWhenAStepFails) {
  aptest::ScopedTempDir root_dir;
  std::unique_ptr<MeshKeyManager> root = MakeRoot(root_dir.path());
  std::string bundle;
  ASSERT_TRUE(root->GetGroupConfigurationBundle(true, &bundle));
  MeshConfigurationLocalApiResponse response;
  ASSERT_TRUE(MeshKeyManager::DecodeGroupConfiguration(bundle, &response));
  const Bytes group_salt(16, 0x11);
  response.set_salt(std::string(group_salt.begin(), group_salt.end()));
  aptest::HttpStubServer server;
  ASSERT_TRUE(server.Start());
  ServeToNewManager(&server, response);
  const MeshConfiguration before = ReadKeyFile();
  const stavro::VariantDictionary keys = CurrentKeyOf(*root);
  const Bytes own_salt(16, 0x5a);
  struct Case {
    const char* name;
    bool refuse_salt;
    const char* controller;  // How the controller answers Set.
    std::vector<Bytes> salts;
    size_t sets;
  };
  const Case cases[] = {
      {"salt refused", true, "", {group_salt}, 0},
      {"configuration refused",
       false,
       "once:error:org.freedesktop.DBus.Error.Failed:no",
       {group_salt, own_salt},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    salts_.salts.clear();
    salts_.refuse = c.refuse_salt;
    if (*c.controller) {
      ASSERT_TRUE(fakes_->Script(FakeController::kName, "Set", c.controller));
    }
    const size_t sets = ControllerSets().size();
    FakeCommand configure("_apGroup._configureMeshKey", keys);
    ASSERT_TRUE(manager_->HandleCloudCommand(&configure));
    ASSERT_TRUE(aptest::RunLoopUntil(
        [&configure] { return configure.state() != "queued"; }));
    EXPECT_EQ("aborted", configure.state());
    EXPECT_EQ(c.salts, salts_.salts);
    EXPECT_EQ(sets + c.sets, ControllerSets().size());
    EXPECT_EQ(before.SerializeAsString(), ReadKeyFile().SerializeAsString());
    EXPECT_EQ(before.SerializeAsString(),
              manager_->mesh_configuration().SerializeAsString());
  }
}

class MeshKeySwitchTest : public MeshKeyManagerTest {
 protected:
  // This node holds a new key as a fetch leaves it.
  Bytes HoldNewKey() {
    FakeCommand generate("_apGroup._generateNewMeshKey");
    EXPECT_TRUE(manager_->HandleCloudCommand(&generate));
    Bytes datagram(kRekeyNotificationSize, 0);
    const std::string& mac =
        manager_->mesh_configuration().new_key().bundle_mac();
    std::copy(mac.begin(), mac.end(), datagram.begin());
    return datagram;
  }
};

TEST_F(MeshKeySwitchTest, AMatchingDatagramSwitchesFiveSecondsLater) {
  manager_ = MakeManager();
  const std::string old_value =
      manager_->mesh_configuration().current_key().key().value();
  const Bytes datagram = HoldNewKey();
  const std::string new_value =
      manager_->mesh_configuration().new_key().key().value();

  // Refused: short, wrong payload, from outside br-lan.
  manager_->HandleRekeyNotification(Bytes(datagram.begin(), datagram.end() - 1),
                                    "127.0.0.2");
  EXPECT_TRUE(log_.Contains("Malformed UDP notification with size 1023"));
  Bytes changed = datagram;
  changed[17] = 1;
  manager_->HandleRekeyNotification(changed, "127.0.0.2");
  EXPECT_TRUE(log_.Contains("Malformed UDP notification payload"));
  manager_->HandleRekeyNotification(datagram, "192.0.2.7");
  loop_.FastForwardBy(base::TimeDelta::Seconds(6));
  EXPECT_TRUE(ControllerSets().empty());

  Bytes longer = datagram;
  longer.resize(1500, 0xee);
  manager_->HandleRekeyNotification(longer, "127.0.0.2");
  manager_->HandleRekeyNotification(datagram, "127.0.0.3");
  EXPECT_TRUE(log_.Contains("Ignoring the received rekey UDP notification"));
  loop_.FastForwardBy(base::TimeDelta::Seconds(4));
  EXPECT_TRUE(ControllerSets().empty());
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  ASSERT_EQ(1u, ControllerSets().size());
  DeviceConfiguration expected = monitor_->configuration;
  expected.mutable_mesh_network()->set_ssid(
      manager_->mesh_configuration().mesh_id());
  expected.mutable_mesh_network()->set_psk(base::HexEncode(new_value));
  EXPECT_EQ(FakeController::SetRecordLine(expected.SerializeAsString()),
            ControllerSets()[0]);
  const MeshConfiguration stored = ReadKeyFile();
  EXPECT_EQ(new_value, stored.current_key().key().value());
  EXPECT_TRUE(stored.has_new_key());
  EXPECT_EQ(0, stored.new_key().ByteSizeLong());
  EXPECT_NE(old_value, new_value);
}

// Without a whole new key a switch would hand an empty key and passphrase
// to the controller: zero-filled datagrams and commands change nothing.
TEST_F(MeshKeySwitchTest, NothingSwitchesWithoutANewKey) {
  manager_ = MakeManager();
  Settle(manager_.get());
  manager_->HandleRekeyNotification(Bytes(kRekeyNotificationSize, 0),
                                    "127.0.0.2");
  FakeCommand command("_apGroup._switchToNewMeshKey");
  ASSERT_TRUE(manager_->HandleCloudCommand(&command));
  EXPECT_EQ("aborted", command.state());
  loop_.FastForwardBy(base::TimeDelta::Seconds(10));
  EXPECT_TRUE(ControllerSets().empty());
  EXPECT_FALSE(ReadKeyFile().current_key().key().value().empty());
}

TEST_F(MeshKeySwitchTest, SwitchCommandBroadcastsABurstAndRefusesASecond) {
  manager_ = MakeManager();
  HoldNewKey();
  FakeCommand first("_apGroup._switchToNewMeshKey");
  ASSERT_TRUE(manager_->HandleCloudCommand(&first));
  EXPECT_EQ("done", first.state());
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(500));
  FakeCommand second("_apGroup._switchToNewMeshKey");
  ASSERT_TRUE(manager_->HandleCloudCommand(&second));
  EXPECT_EQ("aborted", second.state());
  EXPECT_TRUE(log_.Contains("UDP broadcasts already in progress"));
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(600));
  EXPECT_TRUE(log_.Contains("Sent 10 UDP notifications; stopping timer"));
  loop_.FastForwardBy(base::TimeDelta::Seconds(4));
  EXPECT_EQ(1u, ControllerSets().size());
  EXPECT_TRUE(log_.Contains("Switched to the new mesh key"));

  lan_.has_address = false;
  HoldNewKey();
  FakeCommand deaf("_apGroup._switchToNewMeshKey");
  ASSERT_TRUE(manager_->HandleCloudCommand(&deaf));
  EXPECT_EQ("aborted", deaf.state());
}

// A refused configuration leaves the keys as they were, in memory and on
// disk, so that no later save stores a key the mesh does not use.
TEST_F(MeshKeySwitchTest, ARefusedSwitchKeepsTheOldKeys) {
  manager_ = MakeManager();
  HoldNewKey();
  const MeshConfiguration before = manager_->mesh_configuration();
  ASSERT_TRUE(fakes_->Script(FakeController::kName, "Set",
                             "error:org.freedesktop.DBus.Error.Failed:no"));
  FakeCommand command("_apGroup._switchToNewMeshKey");
  ASSERT_TRUE(manager_->HandleCloudCommand(&command));
  loop_.FastForwardBy(base::TimeDelta::Seconds(6));
  EXPECT_TRUE(log_.Contains(
      "Unable to apply configuration and switch to new mesh key"));
  EXPECT_EQ(before.SerializeAsString(),
            manager_->mesh_configuration().SerializeAsString());
  EXPECT_EQ(before.SerializeAsString(), ReadKeyFile().SerializeAsString());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
