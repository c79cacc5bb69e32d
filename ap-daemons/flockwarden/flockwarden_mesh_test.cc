// A mesh of real nodes, each in a network namespace of its own with its
// bridges joined: the real helmsman, web router, vigilard, flockwarden and
// meshwatch on every node, fakes for the rest. A node joins the root's
// group through join-group, and the root changes the group's key with the
// cloud's three commands.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/base64.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/process.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "testing/ble_phone.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/http_client.h"
#include "testing/mesh_node.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::HttpRequest;
using aptest::HttpResult;
using aptest::MeshNode;

constexpr char kKeyFile[] = "/var/lib/ap/group-manager/configuration";
constexpr char kSaltFile[] = "/var/lib/ap/monitor/station_id_salt";
constexpr char kRootVersion[] = "1.2.3-root";
// The BLE setup service's group characteristics.
constexpr char kGroupConfiguration[] = "6EA5992F-3DEE-4481-929A-3DC73EFA3C23";
constexpr char kMeshKek[] = "3C77AC08-464F-49D2-BC3C-EF2BAA36DB22";
constexpr char kMeshMac[] = "C3938289-DE82-44F8-B11C-3773241502DC";
constexpr char kGroupConfigurationStatus[] =
    "F7AA99FF-7D27-4624-8CA7-C5B2760CAA80";

class FlockwardenMeshTest : public ::testing::Test {
 protected:
  // The root at 192.168.86.1 and |children| nodes after it, every bridge
  // linked to the root's.
  void StartMesh(int children) {
    nodes_.push_back(
        std::make_unique<MeshNode>("r", "192.168.86.1", kRootVersion));
    for (int i = 0; i < children; ++i) {
      nodes_.push_back(std::make_unique<MeshNode>(
          "c" + std::to_string(i + 1), "192.168.86." + std::to_string(i + 2),
          "1.2.3-child"));
    }
    for (auto& node : nodes_) {
      if (!node->CreateNamespace()) {
        AP_SKIP_WITHOUT_PRIVILEGE("No network namespace: " << node->error());
      }
    }
    for (size_t i = 1; i < nodes_.size(); ++i)
      ASSERT_TRUE(root()->Link(nodes_[i].get()));
    const aptest::MeshNodePrograms programs = {
        AP_HELMSMAN_PATH, AP_CONTROLLER_DEFAULTS_PBF, AP_WEBROUTER_PATH,
        AP_VIGILARD_PATH, AP_FLOCKWARDEN_PATH,        AP_MESHWATCH_PATH};
    for (auto& node : nodes_) {
      ASSERT_TRUE(node->Start(programs))
          << node->name() << ": " << node->error();
    }
    // Each node first writes its own mesh into its configuration.
    for (auto& node : nodes_) {
      ASSERT_TRUE(Eventually([&] {
        const std::string id = MeshId(node.get());
        return !id.empty() && Stored(node.get()).mesh_network().ssid() == id;
      })) << node->Log("flockwarden");
    }
    // The root: a configured node, root of its mesh on channel 149.
    DeviceConfiguration configuration = Stored(root());
    configuration.mutable_wireless_network()->set_ssid("home");
    configuration.mutable_wireless_network()->set_primary_psk("passphrase");
    WirelessNetwork* wireless = configuration.mutable_wireless_network();
    if (wireless->channel_5000mhz_size() == 0) {
      wireless->add_channel_5000mhz()->set_ht_capabilities(
          WirelessNetwork::Channel::HT_20);
    }
    wireless->mutable_channel_5000mhz(0)->set_number(149);
    configuration.mutable_mesh_network()->set_enabled(true);
    configuration.mutable_mesh_network()->set_root_node(true);
    ASSERT_TRUE(Store(root(), configuration)) << root()->Log("helmsman");
    // Every child is online through the mesh, with the root as gateway.
    for (size_t i = 1; i < nodes_.size(); ++i) {
      aptest::PlovenixControl plovenix(nodes_[i]->bus());
      ASSERT_TRUE(
          plovenix.AddWan(nodes_[i]->lan_address(), root()->lan_address()));
      // Announced, for the clients that already follow the connection
      // manager.
      ASSERT_TRUE(plovenix.SetProperty(
          "/", "Services",
          std::vector<dbus::ObjectPath>{dbus::ObjectPath("/service/wan")}));
      ASSERT_TRUE(
          plovenix.SetProperty("/", "ConnectionState", std::string("online")));
    }
  }

  void TearDown() override {
    // The namespaces go in the reverse order of their making.
    while (!nodes_.empty()) nodes_.pop_back();
  }

  MeshNode* root() { return nodes_[0].get(); }

  static DeviceConfiguration Stored(MeshNode* node) {
    std::vector<uint8_t> bytes;
    DeviceConfiguration configuration;
    if (org::salvetto::ap::Controller::ConfigurationProxy(node->bus())
            .Get(&bytes, nullptr)) {
      configuration.ParseFromArray(bytes.data(), bytes.size());
    }
    return configuration;
  }

  static bool Store(MeshNode* node, const DeviceConfiguration& configuration) {
    const std::string bytes = configuration.SerializeAsString();
    stavro::ErrorPtr error;
    const bool stored =
        org::salvetto::ap::Controller::ConfigurationProxy(node->bus())
            .Set(std::vector<uint8_t>(bytes.begin(), bytes.end()), &error);
    EXPECT_TRUE(stored) << (error ? error->GetMessage() : std::string());
    return stored;
  }

  static MeshConfiguration Keys(MeshNode* node) {
    std::string contents;
    MeshConfiguration keys;
    if (base::ReadFileToString(base::FilePath(node->Resolve(kKeyFile)),
                               &contents)) {
      keys.ParseFromString(contents);
    }
    return keys;
  }

  static std::string MeshId(MeshNode* node) { return Keys(node).mesh_id(); }

  static std::string Salt(MeshNode* node) {
    std::string salt;
    base::ReadFileToString(base::FilePath(node->Resolve(kSaltFile)), &salt);
    return salt;
  }

  // The mesh passphrase the node's controller holds.
  static std::string MeshPsk(MeshNode* node) {
    return Stored(node).mesh_network().psk();
  }

  bool Eventually(const std::function<bool()>& condition, int seconds = 20) {
    return aptest::RunLoopUntil(condition, base::TimeDelta::Seconds(seconds));
  }

  static HttpResult Fetch(MeshNode* node, const std::string& method,
                          const std::string& path, const std::string& body) {
    HttpRequest request;
    request.method = method;
    request.url = node->ApiUrl() + path;
    request.headers = {"Host: localhost", "X-XSRF-Protection: 1"};
    request.body = body;
    return aptest::HttpFetch(request);
  }

  // What the phone hands a node that joins the root's group: the root's
  // bundle with the KEK and MAC of its current key.
  nlohmann::json JoinRequest() {
    const HttpResult bundle =
        Fetch(root(), "GET", "get-group-configuration", "");
    EXPECT_EQ(200, bundle.status) << bundle.body << bundle.error;
    const nlohmann::json reply =
        nlohmann::json::parse(bundle.body, nullptr, false);
    const MeshConfiguration keys = Keys(root());
    return {{"groupConfiguration", reply.value("groupConfiguration", "")},
            {"kek", base::Base64Encode(keys.current_key().bundle_kek())},
            {"mac", base::Base64Encode(keys.current_key().bundle_mac())}};
  }

  void Join(MeshNode* node) {
    const HttpResult joined =
        Fetch(node, "POST", "join-group", JoinRequest().dump());
    ASSERT_EQ(200, joined.status)
        << joined.body << joined.error << node->Log("flockwarden");
    EXPECT_EQ("{}", joined.body);
  }

  // The phone writes the three parts of the group to join; the join status
  // notifies 1 and then 2 (joined).
  void JoinOverBle(MeshNode* node) {
    const nlohmann::json request = JoinRequest();
    aptest::BlePhone phone(node->bus());
    // The service reaches BlueZ ten seconds after the start.
    ASSERT_TRUE(Eventually(
        [&phone] {
          for (const auto& characteristic : phone.Characteristics()) {
            if (characteristic.uuid == kGroupConfigurationStatus) return true;
          }
          return false;
        },
        30));
    std::string error;
    ASSERT_TRUE(phone.RunHandshake("setuppassphrase", &error)) << error;
    ASSERT_TRUE(phone.StartNotify(kGroupConfigurationStatus, &error)) << error;
    const std::vector<std::pair<const char*, std::string>> parts = {
        {kGroupConfiguration, request["groupConfiguration"]},
        {kMeshKek, request["kek"]},
        {kMeshMac, request["mac"]}};
    for (const auto& [uuid, text] : parts) {
      ASSERT_TRUE(phone.WriteSealed(
          uuid, aptest::Bytes(text.begin(), text.end()), &error))
          << uuid << ": " << error;
    }
    ASSERT_TRUE(phone.WaitForOpenedNotification(kGroupConfigurationStatus, {2},
                                                base::TimeDelta::Seconds(40)))
        << node->Log("flockwarden");
    EXPECT_EQ((std::vector<aptest::Bytes>{{1}, {2}}),
              phone.OpenedNotifications(kGroupConfigurationStatus));
    EXPECT_EQ(MeshId(root()), MeshId(node));
    EXPECT_EQ(Salt(root()), Salt(node));
  }

  // Completes or aborts: the fake's record line for the command.
  std::string RunCommand(MeshNode* node, const std::string& id,
                         const std::string& name,
                         const stavro::VariantDictionary& parameters = {}) {
    EXPECT_TRUE(
        node->fakes()->AddTessalyCommand(id, name, "queued", parameters));
    std::string outcome;
    Eventually([&] {
      for (const std::string& line : node->fakes()->GetRecord("tessaly")) {
        if (line.rfind("Complete " + id + " ", 0) == 0 ||
            line.rfind("Abort " + id + " ", 0) == 0) {
          outcome = line;
          return true;
        }
      }
      return false;
    });
    return outcome;
  }

  base::MessageLoop loop_;
  std::vector<std::unique_ptr<MeshNode>> nodes_;
};

// A node in setup joins the root's group: it adopts the mesh and the root's
// channel, checks the root's bundle once online through the mesh, takes the
// root's station-identifier salt, and its meshwatch finds the root.
TEST_F(FlockwardenMeshTest, ANodeJoinsTheRootsGroup) {
  ASSERT_NO_FATAL_FAILURE(StartMesh(1));
  if (IsSkipped()) return;
  MeshNode* child = nodes_[1].get();
  ASSERT_NE(MeshId(root()), MeshId(child));
  ASSERT_NE(Salt(root()), Salt(child));

  ASSERT_NO_FATAL_FAILURE(Join(child));
  const DeviceConfiguration configuration = Stored(child);
  EXPECT_EQ(MeshId(root()), configuration.mesh_network().ssid());
  EXPECT_EQ(MeshPsk(root()), configuration.mesh_network().psk());
  EXPECT_TRUE(configuration.mesh_network().has_root_node());
  EXPECT_FALSE(configuration.mesh_network().root_node());
  ASSERT_EQ(1, configuration.wireless_network().channel_5000mhz_size());
  EXPECT_EQ(149, configuration.wireless_network().channel_5000mhz(0).number());
  EXPECT_EQ(MeshId(root()), MeshId(child));
  EXPECT_EQ(Salt(root()), Salt(child));

  // A second join of a node no longer in setup is refused.
  DeviceConfiguration configured = configuration;
  configured.mutable_wireless_network()->set_ssid("home");
  configured.mutable_wireless_network()->set_primary_psk("passphrase");
  ASSERT_TRUE(Store(child, configured));
  EXPECT_EQ(400,
            Fetch(child, "POST", "join-group", JoinRequest().dump()).status);

  ASSERT_TRUE(root()->StartMeshwatch(true)) << root()->error();
  ASSERT_TRUE(child->StartMeshwatch(false)) << child->error();
  // The group monitor's property as dbus-send prints its value ("boolean
  // true", "string \"1.2\"").
  auto property = [child](const char* name) {
    std::string out;
    base::GetAppOutput(
        {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + child->bus_address(), "dbus-send",
         "--system", "--print-reply", "--dest=org.salvetto.ap.GroupMonitor",
         "/org/salvetto/ap/GroupMonitor", "org.freedesktop.DBus.Properties.Get",
         "string:org.salvetto.ap.GroupMonitor", std::string("string:") + name},
        &out);
    const size_t at = out.rfind("variant");
    if (at == std::string::npos) return std::string();
    std::string value = out.substr(at + 7);
    value.erase(0, value.find_first_not_of(" \n"));
    value.erase(value.find_last_not_of(" \n") + 1);
    return value;
  };
  EXPECT_TRUE(Eventually(
      [&] { return property("ConnectedToRoot") == "boolean true"; }, 30))
      << child->Log("meshwatch") << root()->Log("meshwatch");
  EXPECT_EQ(std::string("string \"") + kRootVersion + "\"",
            property("RootSoftwareVersion"));
}

// A child that lost its key file keeps the group's mesh, with which it
// reaches its root, instead of making a mesh of its own.
TEST_F(FlockwardenMeshTest, AChildWithACorruptKeyFileStaysInItsMesh) {
  ASSERT_NO_FATAL_FAILURE(StartMesh(1));
  if (IsSkipped()) return;
  MeshNode* child = nodes_[1].get();
  ASSERT_NO_FATAL_FAILURE(Join(child));
  const std::string mesh = Stored(child).mesh_network().SerializeAsString();
  ASSERT_TRUE(child->RestartFlockwarden([child] {
    ASSERT_TRUE(base::WriteFile(base::FilePath(child->Resolve(kKeyFile)),
                                "\xff\xff", 0600));
  })) << child->error();
  // Stored again as the first configuration arrives.
  ASSERT_TRUE(Eventually([child] { return !MeshId(child).empty(); }))
      << child->Log("flockwarden");
  EXPECT_EQ(MeshId(root()), MeshId(child));
  EXPECT_EQ(Keys(root()).current_key().key().value(),
            Keys(child).current_key().key().value());
  EXPECT_EQ(mesh, Stored(child).mesh_network().SerializeAsString());
  EXPECT_EQ(MeshPsk(root()), MeshPsk(child));
  EXPECT_NE(std::string::npos,
            child->Log("flockwarden")
                .find("No usable mesh key file on a node of a group"));
}

// The phone hands a node in setup the root's group over BLE.
TEST_F(FlockwardenMeshTest, ANodeJoinsOverBle) {
  ASSERT_NO_FATAL_FAILURE(StartMesh(1));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(JoinOverBle(nodes_[1].get()));
  EXPECT_EQ(MeshPsk(root()), MeshPsk(nodes_[1].get()));
}

// The cloud changes the group's key: a new key on the root, fetched by
// every child, then the root's switch reaches every node over br-lan. One
// child joined through the local API, the other over BLE.
TEST_F(FlockwardenMeshTest, TheGroupChangesItsKey) {
  ASSERT_NO_FATAL_FAILURE(StartMesh(2));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Join(nodes_[1].get()));
  ASSERT_NO_FATAL_FAILURE(JoinOverBle(nodes_[2].get()));
  const std::string old_psk = MeshPsk(root());
  for (auto& node : nodes_) ASSERT_EQ(old_psk, MeshPsk(node.get()));

  ASSERT_EQ(0u, RunCommand(root(), "gen", "_apGroup._generateNewMeshKey")
                    .rfind("Complete gen ", 0))
      << root()->Log("flockwarden");
  const MeshKeyData new_key = Keys(root()).new_key();
  ASSERT_EQ(44u, new_key.bundle_kek().size());
  ASSERT_EQ(17u, new_key.bundle_mac().size());
  stavro::VariantDictionary parameters = {
      {"_bundleKek", base::Base64Encode(new_key.bundle_kek())},
      {"_bundleMac", base::Base64Encode(new_key.bundle_mac())}};
  for (size_t i = 1; i < nodes_.size(); ++i) {
    EXPECT_EQ(0u, RunCommand(nodes_[i].get(), "fetch",
                             "_apGroup._fetchNewMeshKeyBundle", parameters)
                      .rfind("Complete fetch ", 0))
        << nodes_[i]->Log("flockwarden");
  }

  // A zero-filled datagram from a node of the LAN switches nothing.
  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  sockaddr_in broadcast = {};
  broadcast.sin_family = AF_INET;
  broadcast.sin_port = htons(13644);
  inet_pton(AF_INET, "192.168.86.255", &broadcast.sin_addr);
  const std::string zeros(1024, '\0');
  sendto(sender, zeros.data(), zeros.size(), 0,
         reinterpret_cast<sockaddr*>(&broadcast), sizeof(broadcast));
  close(sender);
  aptest::RunLoopUntil([] { return false; }, base::TimeDelta::Seconds(6));
  for (auto& node : nodes_) EXPECT_EQ(old_psk, MeshPsk(node.get()));

  ASSERT_EQ(0u, RunCommand(root(), "switch", "_apGroup._switchToNewMeshKey")
                    .rfind("Complete switch ", 0))
      << root()->Log("flockwarden");
  EXPECT_EQ(0u, RunCommand(root(), "again", "_apGroup._switchToNewMeshKey")
                    .rfind("Abort again ", 0));
  for (auto& node : nodes_) {
    EXPECT_TRUE(Eventually([&] {
      const std::string psk = MeshPsk(node.get());
      return psk != old_psk && psk.size() == 62;
    })) << node->name()
        << node->Log("flockwarden");
  }
  for (auto& node : nodes_)
    EXPECT_EQ(MeshPsk(root()), MeshPsk(node.get())) << node->name();
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
