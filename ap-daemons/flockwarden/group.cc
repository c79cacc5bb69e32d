#include "ap-daemons/flockwarden/group.h"

#include <utility>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/setup_network.h"
#include "ap-daemons/flockwarden/mesh_key_manager.h"
#include "ap-daemons/flockwarden/monitor_client.h"
#include "platform/base/base64.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {
constexpr base::TimeDelta kJoinTimeout = base::TimeDelta::Seconds(30);
}  // namespace

Group::Group(std::shared_ptr<dbus::Bus> bus,
             ConfigurationMonitor* configuration_monitor,
             KestroClient* kestro_client, MeshKeyManager* mesh_key_manager,
             MonitorClient* monitor_client)
    : bus_(std::move(bus)),
      configuration_monitor_(configuration_monitor),
      kestro_client_(kestro_client),
      mesh_key_manager_(mesh_key_manager),
      monitor_client_(monitor_client) {
  if (kestro_client_) {
    auto weak = weak_factory_.GetWeakPtr();
    kestro_client_->RegisterConnectionStateCallback([weak](const std::string&) {
      if (weak) weak->MaybeFetchMeshBundleFromRoot();
    });
    kestro_client_->RegisterWanIpConfigurationCallback(
        [weak](const WanIpConfiguration&) {
          if (weak) weak->MaybeFetchMeshBundleFromRoot();
        });
  }
}

Group::~Group() = default;

void Group::Join(const std::string& kek_base64, const std::string& mac_base64,
                 const std::string& bundle, JoinCallback callback) {
  if (join_callback_) {
    LOG_LIMITED(WARNING) << "Join already in progress";
    callback(kJoinInProgress);
    return;
  }
  join_callback_ = std::move(callback);
  join_timer_.Stop();
  std::string kek, mac;
  if (!base::Base64Decode(kek_base64, &kek)) {
    LOG_LIMITED(WARNING) << "Failed to base 64 decode KEK";
    FinishJoin(kJoinInvalidInput);
    return;
  }
  kek_.assign(kek.begin(), kek.end());
  if (!base::Base64Decode(mac_base64, &mac)) {
    LOG_LIMITED(WARNING) << "Failed to base 64 decode MAC";
    FinishJoin(kJoinInvalidInput);
    return;
  }
  mac_.assign(mac.begin(), mac.end());
  const DeviceConfiguration* current =
      configuration_monitor_->GetConfiguration();
  if (!current) {
    LOG_LIMITED(WARNING) << "Failed to retrieve configuration from controller";
    FinishJoin(kJoinConfigurationUnavailable);
    return;
  }
  if (!IsSetupActive(*current)) {
    LOG_LIMITED(WARNING) << "Forbidden outside setup";
    FinishJoin(kJoinInvalidInput);
    return;
  }
  if (current->mesh_network().root_node()) {
    LOG_LIMITED(WARNING)
        << "Trying to apply group configuration to a root node";
    FinishJoin(kJoinInvalidInput);
    return;
  }
  MeshConfigurationLocalApiResponse response;
  if (!MeshKeyManager::DecodeGroupConfiguration(bundle, &response)) {
    LOG_LIMITED(WARNING) << "Failed to decode mesh bundle";
    FinishJoin(kJoinInvalidInput);
    return;
  }
  DeviceConfiguration configuration = *current;
  WirelessNetwork* wireless = configuration.mutable_wireless_network();
  wireless->clear_channel_5000mhz();
  *wireless->add_channel_5000mhz() = response.channel_5000mhz();
  std::string mesh_id;
  MeshKey key;
  if (!MeshKeyManager::ExtractMeshConfiguration(kek_, mac_, response, &mesh_id,
                                                &key)) {
    LOG_LIMITED(WARNING) << "Failed to extract mesh configuration";
    FinishJoin(kJoinInvalidInput);
    return;
  }
  previous_keys_ = mesh_key_manager_->mesh_configuration();
  had_mesh_ = current->has_mesh_network();
  previous_mesh_ = current->mesh_network();
  previous_channels_ = current->wireless_network().channel_5000mhz();
  if (!mesh_key_manager_->SetMeshConfiguration(mesh_id, key, kek_, mac_)) {
    LOG(WARNING) << "Failed to store the group's mesh credentials";
    FinishJoin(kJoinApplyFailed);
    return;
  }
  MeshNetwork* mesh = configuration.mutable_mesh_network();
  mesh->set_enabled(true);
  mesh->set_root_node(false);
  mesh->set_ssid(mesh_id);
  mesh->set_psk(base::HexEncode(key.value()));
  if (!SetDeviceConfiguration(bus_.get(), configuration)) {
    LOG_LIMITED(WARNING) << "Failed to apply updated configuration";
    // The radios keep their mesh: so does the key file, which the
    // configuration follows.
    mesh_key_manager_->RestoreMeshConfiguration(previous_keys_);
    mesh_key_manager_->UpdateCloudState();
    FinishJoin(kJoinApplyFailed);
    return;
  }
  join_timer_.Start(kJoinTimeout, [weak = weak_factory_.GetWeakPtr()] {
    if (weak) weak->OnJoinTimeout();
  });
  fetch_pending_ = true;
  MaybeFetchMeshBundleFromRoot();
}

bool Group::GetGroupConfiguration(std::string* bundle) {
  return mesh_key_manager_->GetGroupConfigurationBundle(true, bundle);
}

void Group::MaybeFetchMeshBundleFromRoot() {
  if (!fetch_pending_ || !kestro_client_ ||
      !IsConnectionManagerRunning(bus_.get()) ||
      kestro_client_->GetConnectionState() != "online" ||
      kestro_client_->GetWanIpConfiguration().gateway.empty()) {
    return;
  }
  fetch_pending_ = false;
  base::MessageLoop::current()->PostTask([weak = weak_factory_.GetWeakPtr()] {
    if (!weak) return;
    weak->mesh_key_manager_->FetchGroupConfigurationFromRoot(
        [weak](const MeshConfigurationLocalApiResponse& response,
               bool fetched) {
          if (weak) weak->OnMeshBundleFetched(response, fetched);
        });
  });
}

void Group::OnMeshBundleFetched(
    const MeshConfigurationLocalApiResponse& response, bool fetched) {
  if (!fetched) {
    LOG(WARNING) << "Failed to fetch mesh bundle from root";
    FinishJoin(kJoinValidationFailed);
    return;
  }
  if (!mesh_key_manager_->VerifyMeshCredentials(kek_, mac_, response)) {
    LOG(WARNING) << "Mesh credentials do not match root";
    FinishJoin(kJoinValidationFailed);
    return;
  }
  stavro::ErrorPtr error;
  const Bytes salt(response.salt().begin(), response.salt().end());
  if (!monitor_client_ || !monitor_client_->SetSalt(salt, &error)) {
    LOG(WARNING) << "Failed to set salt: "
                 << (error ? error->GetMessage() : "no monitor");
    // The node runs the group's mesh by now; a caller told that the join
    // failed must find it as it was before.
    if (join_callback_) UndoJoin();
    FinishJoin(kJoinApplyFailed);
    return;
  }
  LOG(INFO) << "Joined the group: the mesh is up and its credentials match "
               "the root's";
  FinishJoin(kJoinSucceeded);
}

void Group::UndoJoin() {
  const DeviceConfiguration* current =
      configuration_monitor_->GetConfiguration();
  if (!current) {
    LOG(ERROR) << "Unable to undo the join: no configuration";
    return;
  }
  // Only what the join changed goes back; whatever else changed meanwhile
  // stays.
  DeviceConfiguration configuration = *current;
  if (had_mesh_) {
    *configuration.mutable_mesh_network() = previous_mesh_;
  } else {
    configuration.clear_mesh_network();
  }
  *configuration.mutable_wireless_network()->mutable_channel_5000mhz() =
      previous_channels_;
  if (!SetDeviceConfiguration(bus_.get(), configuration)) {
    // The group's mesh stays in force, and with it its key.
    LOG(ERROR) << "Unable to undo the join: the node stays in the group's "
                  "mesh";
    return;
  }
  mesh_key_manager_->RestoreMeshConfiguration(previous_keys_);
  mesh_key_manager_->UpdateCloudState();
  LOG(WARNING) << "Join undone";
}

void Group::FinishJoin(JoinResult result) {
  join_timer_.Stop();
  fetch_pending_ = false;
  if (!join_callback_) return;
  JoinCallback callback = std::move(join_callback_);
  join_callback_ = nullptr;
  callback(result);
}

void Group::OnJoinTimeout() {
  LOG(WARNING) << "Timed out waiting to connect to mesh";
  join_timer_.Stop();
  fetch_pending_ = false;
  if (!join_callback_) return;
  JoinCallback callback = std::move(join_callback_);
  join_callback_ = nullptr;
  callback(kJoinMeshTimeout);
}

}  // namespace ap
}  // namespace quorvane
