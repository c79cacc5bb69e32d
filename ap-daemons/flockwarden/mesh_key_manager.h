// The group's mesh credentials on every node: the mesh id (the mesh SSID)
// and the current mesh key (whose hexadecimal value is the mesh
// passphrase), with the next key while a key change is under way. They live
// in the mesh key file, go into the device configuration and, as the current
// key's KEK and MAC, into the cloud state. The manager also builds and opens
// the group configuration bundle a root hands out, fetches it from the root,
// switches keys on a burst of UDP broadcasts, and runs the cloud commands of
// the trait _apGroup.

#ifndef AP_DAEMONS_FLOCKWARDEN_MESH_KEY_MANAGER_H_
#define AP_DAEMONS_FLOCKWARDEN_MESH_KEY_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/flockwarden/encryption.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/message_loop.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/dbus/object_path.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace kestro {
class IPAddress;
class Sockets;
}  // namespace kestro

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
class ObjectManagerProxy;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class ConfigurationMonitor;
class KestroClient;
class LocalApiServer;
class MonitorClient;
class NetworkInterfaces;
class StationMap;
class TimeProvider;

extern const char kMeshKeyFilePath[];
extern const char kCurrentMeshKeyStateKey[];
constexpr uint16_t kRekeyNotificationPort = 13644;
constexpr size_t kRekeyNotificationSize = 1024;
constexpr size_t kMeshKeyValueLength = 31;
constexpr size_t kBundleKekLength = 44;

// Where the manager keeps and finds things; tests change them.
struct MeshKeyManagerOptions {
  std::string key_file_path;  // Default: kMeshKeyFilePath under the root.
  uint16_t rekey_port = kRekeyNotificationPort;
  NetworkInterfaces* network_interfaces = nullptr;  // Default: a real one.
};

class MeshKeyManager {
 public:
  using FetchCallback = std::function<void(
      const MeshConfigurationLocalApiResponse& response, bool fetched)>;
  // Finds a command object by path; null once the cloud daemon removed it.
  using CommandLookup =
      std::function<org::salvetto::Tessaly::CommandProxyInterface*(
          const dbus::ObjectPath& path)>;

  using Options = MeshKeyManagerOptions;

  // |local_api_server| may be null (no HTTP handlers); the other pointers
  // are borrowed and must outlive the manager.
  MeshKeyManager(std::shared_ptr<dbus::Bus> bus,
                 org::salvetto::Tessaly::ObjectManagerProxy* cloud,
                 StationMap* station_map, TimeProvider* time_provider,
                 LocalApiServer* local_api_server,
                 ConfigurationMonitor* configuration_monitor,
                 KestroClient* kestro_client, MonitorClient* monitor_client,
                 Options options = Options());
  MeshKeyManager(const MeshKeyManager&) = delete;
  MeshKeyManager& operator=(const MeshKeyManager&) = delete;
  virtual ~MeshKeyManager();

  // Loads or makes the credentials, registers the HTTP handlers and starts
  // listening for key switches.
  void Init();

  // The commands of _apGroup; false, untouched, for any other command.
  bool HandleCloudCommand(
      org::salvetto::Tessaly::CommandProxyInterface* command);
  void SetCommandLookup(CommandLookup lookup) {
    command_lookup_ = std::move(lookup);
  }
  void OnCloudManagerAdded();
  // Every configuration the controller publishes: the mesh it names
  // follows the current key.
  void OnConfigurationChanged(const DeviceConfiguration& configuration);

  // A new current key and mesh id, saved; false, nothing changed, when they
  // cannot be made or stored.
  bool RegenerateMeshCredentials();
  // The mesh SSID and passphrase into the device configuration.
  bool WriteMeshIdAndPsk();
  // Adopts a group's current key received with its KEK and MAC; false,
  // nothing changed, when it cannot be stored.
  bool SetMeshConfiguration(const std::string& mesh_id, const MeshKey& key,
                            const Bytes& kek, const Bytes& mac);
  // Takes |previous| back after the configuration refused a change already
  // stored, or a change in force was undone.
  void RestoreMeshConfiguration(const MeshConfiguration& previous);
  void UpdateCloudState();

  // The Base64 bundle; the salt only when asked for.
  bool GetGroupConfigurationBundle(bool include_salt, std::string* bundle);
  static bool DecodeGroupConfiguration(
      const std::string& text, MeshConfigurationLocalApiResponse* response);
  static bool DecryptMeshKey(const EncryptedMeshKey& encrypted,
                             const Bytes& kek, const Bytes& mac, MeshKey* key);
  static bool ExtractMeshConfiguration(
      const Bytes& kek, const Bytes& mac,
      const MeshConfigurationLocalApiResponse& response, std::string* mesh_id,
      MeshKey* key);
  // Whether the bundle carries this node's own mesh id and current key.
  bool VerifyMeshCredentials(const Bytes& kek, const Bytes& mac,
                             const MeshConfigurationLocalApiResponse& response);
  // GET get-group-configuration from the WAN gateway; |callback| runs once.
  void FetchGroupConfigurationFromRoot(FetchCallback callback);

  // A received key-switch datagram from |sender| (an IPv4 address text).
  void HandleRekeyNotification(const Bytes& datagram,
                               const std::string& sender);

  const MeshConfiguration& mesh_configuration() const {
    return mesh_configuration_;
  }
  // The WAN gateway, the root as seen from a node of its group; the
  // connection manager's client keeps it current.
  void SetGatewayAddress(const std::string& address) {
    gateway_address_ = address;
  }

 private:
  using Command = org::salvetto::Tessaly::CommandProxyInterface;

  void LoadMeshKeyFile();
  // Makes the credentials a node without a usable key file starts with;
  // false, and RetryCredentialsAtStart comes later, when they cannot be
  // made.
  bool MakeCredentialsAtStart();
  void RetryCredentialsAtStart();
  // Writes |configuration| as the key file; false when it is not all there.
  bool SaveMeshKeyFile(const MeshConfiguration& configuration);
  // Stores |configuration| and then makes it the one in memory; a failed
  // write leaves the one in memory as it was.
  bool CommitMeshConfiguration(const MeshConfiguration& configuration);
  // A new current key and mesh id in |configuration|.
  bool MakeMeshCredentials(MeshConfiguration* configuration);
  bool GenerateNewMeshKey(MeshKeyData* output);
  bool HasUsableNewKey() const;

  // The first configuration after credentials were made at start tells
  // whether they are this node's to keep.
  void SettleCredentialsMadeAtStart(const DeviceConfiguration& configuration);
  // Whether |configuration| names the mesh of the current key (always true
  // while there is no whole key to name).
  bool NamesCurrentMesh(const DeviceConfiguration& configuration) const;
  // Writes the current key's mesh into the configuration held once the
  // changes already queued have arrived, unless one of them names it.
  void ScheduleMeshFollowsKey();
  void MakeMeshFollowKey();

  bool StartRekeyListener();
  void OnRekeySocketReadable();
  Bytes BuildRekeyNotification() const;
  bool BroadcastRekeyNotification(const Bytes& datagram);
  void SendNextRekeyNotification(const Bytes& datagram);
  void SwitchToNewMeshKey();

  void HandleGenerateNewMeshKey(Command* command);
  void HandleGetMeshKeyBundle(Command* command);
  void OnSwitchToNewMeshKey(Command* command);
  using FetchCompletion = void (MeshKeyManager::*)(
      Command* command, const Bytes& kek, const Bytes& mac,
      const MeshConfigurationLocalApiResponse&, bool fetched);
  void FetchMeshBundleForCommand(Command* command, FetchCompletion completion);
  void HandleFetchedNewMeshKey(
      Command* command, const Bytes& kek, const Bytes& mac,
      const MeshConfigurationLocalApiResponse& response, bool fetched);
  void HandleConfigureMeshKey(Command* command, const Bytes& kek,
                              const Bytes& mac,
                              const MeshConfigurationLocalApiResponse& response,
                              bool fetched);

  const std::string key_file_path_;
  MeshConfiguration mesh_configuration_;
  base::MessageLoop::WatchId watch_id_ = base::MessageLoop::kNullWatchId;
  int listen_socket_ = -1;
  std::unique_ptr<kestro::Sockets> sockets_;
  // New credentials were made at start and are not yet stored: the first
  // configuration decides whether they replace the mesh it names.
  bool credentials_made_at_start_ = false;
  // There are no credentials yet: making them at start failed.
  bool credentials_pending_ = false;
  base::TimeDelta credentials_retry_delay_ = base::TimeDelta::Seconds(1);
  base::OneShotTimer credentials_timer_;
  bool mesh_check_posted_ = false;
  bool ignore_rekey_notification_ = false;
  int rekey_notification_count_ = 0;
  std::shared_ptr<dbus::Bus> bus_;
  org::salvetto::Tessaly::ObjectManagerProxy* cloud_;
  StationMap* station_map_;
  TimeProvider* time_provider_;
  LocalApiServer* local_api_server_;
  ConfigurationMonitor* configuration_monitor_;
  KestroClient* kestro_client_;
  MonitorClient* monitor_client_;
  std::string gateway_address_;
  base::OneShotTimer switch_timer_;
  base::RepeatingTimer rekey_timer_;
  const uint16_t rekey_port_;
  std::unique_ptr<NetworkInterfaces> own_network_interfaces_;
  NetworkInterfaces* network_interfaces_;
  CommandLookup command_lookup_;
  base::WeakPtrFactory<MeshKeyManager> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_MESH_KEY_MANAGER_H_
