// Joining this node, while it is set up, to an existing group: the phone
// hands over the root's group bundle with the KEK and MAC of its current
// key; the node adopts the group's mesh id and key, becomes a mesh node on
// the root's 5 GHz channel, and once online through the mesh fetches the
// root's bundle to check it reached the right group before it takes over
// the root's station-identifier salt.

#ifndef AP_DAEMONS_FLOCKWARDEN_GROUP_H_
#define AP_DAEMONS_FLOCKWARDEN_GROUP_H_

#include <functional>
#include <memory>
#include <string>

#include "ap-daemons/flockwarden/encryption.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class ConfigurationMonitor;
class KestroClient;
class MeshKeyManager;
class MonitorClient;

enum JoinResult {
  kJoinSucceeded = 0,
  kJoinInProgress = 1,
  kJoinInvalidInput = 2,
  kJoinConfigurationUnavailable = 3,
  kJoinApplyFailed = 4,
  kJoinMeshTimeout = 5,
  kJoinMeshNotFound = 6,
  kJoinInvalidKey = 7,
  kJoinValidationFailed = 8,
};

class Group {
 public:
  using JoinCallback = std::function<void(JoinResult result)>;

  // The pointers are borrowed; |kestro_client| reports when the node is
  // online through the mesh.
  Group(std::shared_ptr<dbus::Bus> bus,
        ConfigurationMonitor* configuration_monitor,
        KestroClient* kestro_client, MeshKeyManager* mesh_key_manager,
        MonitorClient* monitor_client);
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  virtual ~Group();

  // |callback| runs exactly once, at once or when the join ends (at the
  // latest 30 seconds after the configuration was applied).
  void Join(const std::string& kek_base64, const std::string& mac_base64,
            const std::string& bundle, JoinCallback callback);
  // This node's bundle with the salt.
  bool GetGroupConfiguration(std::string* bundle);

  // Starts the check against the root once online; runs on every change of
  // the connection state and the WAN address.
  void MaybeFetchMeshBundleFromRoot();

 private:
  void OnMeshBundleFetched(const MeshConfigurationLocalApiResponse& response,
                           bool fetched);
  void FinishJoin(JoinResult result);
  void OnJoinTimeout();
  // Puts back the mesh, the 5 GHz channels and the keys of before the join.
  void UndoJoin();

  std::shared_ptr<dbus::Bus> bus_;
  ConfigurationMonitor* configuration_monitor_;
  KestroClient* kestro_client_;
  MeshKeyManager* mesh_key_manager_;
  MonitorClient* monitor_client_;
  JoinCallback join_callback_;
  base::OneShotTimer join_timer_;
  bool fetch_pending_ = false;
  Bytes kek_;
  Bytes mac_;
  // What the running join replaced.
  MeshConfiguration previous_keys_;
  bool had_mesh_ = false;
  MeshNetwork previous_mesh_;
  google::protobuf::RepeatedPtrField<WirelessNetwork::Channel>
      previous_channels_;
  base::WeakPtrFactory<Group> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_GROUP_H_
