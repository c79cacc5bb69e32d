#include "ap-daemons/flockwarden/mesh_key_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/local_api_server.h"
#include "ap-daemons/common/station_map.h"
#include "ap-daemons/flockwarden/group.h"
#include "ap-daemons/flockwarden/group_request_handlers.h"
#include "ap-daemons/flockwarden/monitor_client.h"
#include "ap-daemons/flockwarden/prepare_for_setup_handler.h"
#include "ap-daemons/flockwarden/time_provider.h"
#include "ap/common/cloud_state.h"
#include "ap/common/network_interfaces.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/base64.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/rand_util.h"
#include "platform/base/string_util.h"
#include "platform/kestro/ip_address.h"
#include "platform/kestro/sockets.h"
#include "platform/stavro/http/http_request.h"
#include "platform/stavro/http/http_transport.h"
#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace ap {

const char kMeshKeyFilePath[] = "/var/lib/ap/group-manager/configuration";
const char kCurrentMeshKeyStateKey[] = "_apGroup._currentMeshKey";

namespace {

// The longest wait between two tries to make the credentials at start.
constexpr base::TimeDelta kMaxCredentialsRetryDelay =
    base::TimeDelta::Minutes(1);
constexpr char kGenerateNewMeshKey[] = "_apGroup._generateNewMeshKey";
constexpr char kFetchNewMeshKeyBundle[] = "_apGroup._fetchNewMeshKeyBundle";
constexpr char kSwitchToNewMeshKey[] = "_apGroup._switchToNewMeshKey";
constexpr char kConfigureMeshKey[] = "_apGroup._configureMeshKey";
constexpr char kGetMeshKeyBundle[] = "_apGroup._getMeshKeyBundle";
constexpr char kBundleKekKey[] = "_bundleKek";
constexpr char kBundleMacKey[] = "_bundleMac";
constexpr char kBundleKey[] = "_bundle";
constexpr char kLanInterface[] = "br-lan";
constexpr int kKeyLifetimeMinDays = 180;
constexpr int kKeyLifetimeExtraDays = 30;
constexpr base::TimeDelta kSwitchDelay = base::TimeDelta::Seconds(5);
constexpr base::TimeDelta kRekeyInterval = base::TimeDelta::Milliseconds(100);
constexpr int kRekeyBurst = 10;
constexpr base::TimeDelta kFetchTimeout = base::TimeDelta::Seconds(10);
constexpr int64_t kBundleExpirySeconds = 48 * 3600;

using org::salvetto::Tessaly::CommandProxyInterface;

Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}
std::string ToString(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string Base64(const std::string& bytes) {
  return base::Base64Encode(bytes);
}

void Abort(CommandProxyInterface* command) { command->Abort("", "", nullptr); }

void Complete(CommandProxyInterface* command,
              const stavro::VariantDictionary& results) {
  command->Complete(results, nullptr);
}

}  // namespace

MeshKeyManager::MeshKeyManager(
    std::shared_ptr<dbus::Bus> bus,
    org::salvetto::Tessaly::ObjectManagerProxy* cloud, StationMap* station_map,
    TimeProvider* time_provider, LocalApiServer* local_api_server,
    ConfigurationMonitor* configuration_monitor, KestroClient* kestro_client,
    MonitorClient* monitor_client, Options options)
    : key_file_path_(options.key_file_path.empty()
                         ? base::RootedPath(kMeshKeyFilePath).string()
                         : options.key_file_path),
      sockets_(std::make_unique<kestro::Sockets>()),
      bus_(std::move(bus)),
      cloud_(cloud),
      station_map_(station_map),
      time_provider_(time_provider),
      local_api_server_(local_api_server),
      configuration_monitor_(configuration_monitor),
      kestro_client_(kestro_client),
      monitor_client_(monitor_client),
      rekey_port_(options.rekey_port),
      network_interfaces_(options.network_interfaces) {
  if (!network_interfaces_) {
    own_network_interfaces_ = std::make_unique<NetworkInterfaces>();
    network_interfaces_ = own_network_interfaces_.get();
  }
}

MeshKeyManager::~MeshKeyManager() {
  if (watch_id_ != base::MessageLoop::kNullWatchId)
    base::MessageLoop::current()->CancelWatch(watch_id_);
  if (listen_socket_ >= 0) sockets_->Close(listen_socket_);
}

void MeshKeyManager::Init() {
  LoadMeshKeyFile();
  if (!mesh_configuration_.has_current_key() ||
      !mesh_configuration_.has_mesh_id()) {
    credentials_pending_ = true;
    MakeCredentialsAtStart();
  }
  if (kestro_client_) {
    auto weak = weak_factory_.GetWeakPtr();
    kestro_client_->RegisterWanIpConfigurationCallback(
        [weak](const WanIpConfiguration& configuration) {
          if (weak) weak->SetGatewayAddress(configuration.gateway);
        });
  }
  if (local_api_server_) {
    auto make_group = [this] {
      return std::make_unique<Group>(bus_, configuration_monitor_,
                                     kestro_client_, this, monitor_client_);
    };
    local_api_server_->AddHandler(
        "get-group-configuration", "GET",
        std::make_unique<GroupConfigurationRequestHandler>(make_group()));
    local_api_server_->AddHandler(
        "join-group", "POST",
        std::make_unique<JoinGroupRequestHandler>(make_group()));
    local_api_server_->AddHandler(
        "prepare-for-setup", "POST",
        std::make_unique<PrepareForSetupRequestHandler>(
            bus_, configuration_monitor_, this));
  }
  StartRekeyListener();
}

bool MeshKeyManager::MakeCredentialsAtStart() {
  MeshConfiguration fresh = mesh_configuration_;
  if (!MakeMeshCredentials(&fresh)) {
    // The cryptography process could not run (no process left to fork, a
    // child that did not answer): the daemon serves what needs no key and
    // tries again, less often the longer it fails.
    LOG(WARNING) << "Could not generate mesh credentials; trying again in "
                 << credentials_retry_delay_.InSeconds() << " s";
    credentials_timer_.Start(credentials_retry_delay_,
                             [weak = weak_factory_.GetWeakPtr()] {
                               if (weak) weak->RetryCredentialsAtStart();
                             });
    credentials_retry_delay_ =
        std::min(credentials_retry_delay_ * 2, kMaxCredentialsRetryDelay);
    return false;
  }
  mesh_configuration_ = fresh;
  credentials_pending_ = false;
  // Stored once the configuration tells what this node is: a child of a
  // group keeps the group's mesh instead, and a file stored before would
  // give a restart keys that no node of its mesh holds.
  credentials_made_at_start_ = true;
  return true;
}

void MeshKeyManager::RetryCredentialsAtStart() {
  if (!MakeCredentialsAtStart()) return;
  // The configuration that came while there were none is settled now.
  const DeviceConfiguration* configuration =
      configuration_monitor_ ? configuration_monitor_->GetConfiguration()
                             : nullptr;
  if (configuration) OnConfigurationChanged(*configuration);
}

void MeshKeyManager::LoadMeshKeyFile() {
  std::string contents;
  if (!base::ReadFileToString(base::FilePath(key_file_path_), &contents)) {
    LOG(INFO) << "No mesh key file";
    return;
  }
  // A file that does not parse whole counts as no file: half of a key is
  // worth nothing, and new credentials replace it.
  if (!mesh_configuration_.ParseFromString(contents)) {
    LOG(WARNING) << "Unable to parse mesh key file";
    mesh_configuration_.Clear();
  }
}

bool MeshKeyManager::SaveMeshKeyFile(const MeshConfiguration& configuration) {
  std::string contents;
  if (!configuration.SerializeToString(&contents)) {
    LOG(WARNING) << "Unable to serialize mesh key file";
    return false;
  }
  if (!base::WriteFileAtomically(base::FilePath(key_file_path_), contents,
                                 0600)) {
    LOG(WARNING) << "Unable to write mesh key file";
    return false;
  }
  return true;
}

bool MeshKeyManager::CommitMeshConfiguration(
    const MeshConfiguration& configuration) {
  if (!SaveMeshKeyFile(configuration)) return false;
  mesh_configuration_ = configuration;
  return true;
}

bool MeshKeyManager::GenerateNewMeshKey(MeshKeyData* output) {
  MeshKey key;
  key.set_value(GenerateRandomString(kMeshKeyValueLength));
  const int days =
      kKeyLifetimeMinDays + base::RandInt(0, kKeyLifetimeExtraDays);
  const base::Time expiry =
      time_provider_->Now() + base::TimeDelta::Seconds(int64_t{days} * 86400);
  key.set_expiration_time_in_seconds_since_epoch(
      static_cast<int32_t>(expiry.ToTimeT()));
  std::string serialized;
  CHECK(key.SerializeToString(&serialized));
  const Bytes kek_key = GenerateRandomBytes(EncryptionKeyLength());
  Bytes iv, ciphertext, mac;
  stavro::ErrorPtr error;
  if (!AuthenticatedEncrypt(ToBytes(serialized), kek_key, &iv, &ciphertext,
                            &mac, &error)) {
    LOG(WARNING) << "Encryption failed: " << error->GetMessage();
    return false;
  }
  Bytes kek = kek_key;
  kek.insert(kek.end(), iv.begin(), iv.end());
  *output->mutable_key() = key;
  output->mutable_encrypted_key()->set_encrypted_data(ToString(ciphertext));
  output->set_bundle_kek(ToString(kek));
  output->set_bundle_mac(ToString(mac));
  return true;
}

bool MeshKeyManager::MakeMeshCredentials(MeshConfiguration* configuration) {
  MeshKeyData key;
  if (!GenerateNewMeshKey(&key)) return false;
  *configuration->mutable_current_key() = key;
  configuration->set_mesh_id(base::HexEncode(GenerateRandomString(4)));
  return true;
}

bool MeshKeyManager::RegenerateMeshCredentials() {
  MeshConfiguration next = mesh_configuration_;
  return MakeMeshCredentials(&next) && CommitMeshConfiguration(next);
}

void MeshKeyManager::UpdateCloudState() {
  if (credentials_pending_) return;
  org::salvetto::Tessaly::ManagerProxy* manager =
      cloud_ ? cloud_->GetManagerProxy() : nullptr;
  if (!manager) return;
  const MeshKeyData& current = mesh_configuration_.current_key();
  stavro::VariantDictionary key;
  key[kBundleKekKey] = Base64(current.bundle_kek());
  key[kBundleMacKey] = Base64(current.bundle_mac());
  key["_expiryTimeSecondsSinceEpoch"] =
      current.key().expiration_time_in_seconds_since_epoch();
  CloudState state;
  state.Set(kCurrentMeshKeyStateKey, key);
  stavro::ErrorPtr error;
  if (!manager->UpdateState(state, &error))
    LOG(WARNING) << "Failed to write ZEQ state";
}

void MeshKeyManager::OnCloudManagerAdded() { UpdateCloudState(); }

void MeshKeyManager::RestoreMeshConfiguration(
    const MeshConfiguration& previous) {
  mesh_configuration_ = previous;
  if (!SaveMeshKeyFile(previous))
    LOG(ERROR) << "The mesh key file may hold a key the mesh does not use";
}

bool MeshKeyManager::WriteMeshIdAndPsk() {
  const DeviceConfiguration* current =
      configuration_monitor_ ? configuration_monitor_->GetConfiguration()
                             : nullptr;
  if (!current) return false;
  DeviceConfiguration configuration = *current;
  configuration.mutable_mesh_network()->set_ssid(mesh_configuration_.mesh_id());
  configuration.mutable_mesh_network()->set_psk(
      base::HexEncode(mesh_configuration_.current_key().key().value()));
  LOG(INFO) << "Writing mesh ID and psk to device configuration";
  return SetDeviceConfiguration(bus_.get(), configuration);
}

void MeshKeyManager::OnConfigurationChanged(
    const DeviceConfiguration& configuration) {
  // Nothing to name or settle yet; MakeCredentialsAtStart comes back.
  if (credentials_pending_) return;
  if (credentials_made_at_start_) {
    credentials_made_at_start_ = false;
    SettleCredentialsMadeAtStart(configuration);
  }
  const MeshNetwork& mesh = configuration.mesh_network();
  if (mesh.ssid().empty() || mesh.psk().empty()) {
    if (!WriteMeshIdAndPsk())
      LOG(WARNING) << "Failed to write mesh ID and psk to device configuration";
  } else if (!NamesCurrentMesh(configuration)) {
    ScheduleMeshFollowsKey();
  }
  UpdateCloudState();
}

void MeshKeyManager::SettleCredentialsMadeAtStart(
    const DeviceConfiguration& configuration) {
  const MeshNetwork& mesh = configuration.mesh_network();
  if (mesh.enabled() && !mesh.root_node() && !mesh.ssid().empty() &&
      !mesh.psk().empty()) {
    // A child's configuration holds its group's mesh: new credentials
    // would cut it off from its root. The passphrase is the group's key;
    // its KEK and MAC come back with the next key the group hands out.
    LOG(WARNING) << "No usable mesh key file on a node of a group: keeping "
                    "the mesh of the configuration until the group's key "
                    "arrives";
    MeshConfiguration kept = mesh_configuration_;
    kept.set_mesh_id(mesh.ssid());
    kept.clear_current_key();
    MeshKeyData* current = kept.mutable_current_key();
    // Only a passphrase in the form this program writes is a key; any
    // other is kept in the configuration as it is and not enforced.
    std::string value;
    if (base::HexDecode(mesh.psk(), &value) &&
        base::HexEncode(value) == mesh.psk()) {
      current->mutable_key()->set_value(value);
    }
    mesh_configuration_ = kept;
  }
  // A node that cannot store them (a full disk) runs on with them in
  // memory, and the next start settles them again.
  SaveMeshKeyFile(mesh_configuration_);
}

bool MeshKeyManager::NamesCurrentMesh(
    const DeviceConfiguration& configuration) const {
  const std::string& value = mesh_configuration_.current_key().key().value();
  if (mesh_configuration_.mesh_id().empty() || value.empty()) return true;
  const MeshNetwork& mesh = configuration.mesh_network();
  return mesh.ssid() == mesh_configuration_.mesh_id() &&
         mesh.psk() == base::HexEncode(value);
}

void MeshKeyManager::ScheduleMeshFollowsKey() {
  // A configuration published before one of this manager's own writes can
  // arrive after it: the check waits for the changes already queued, so
  // that an older mesh is not written back over the newer one.
  if (mesh_check_posted_) return;
  mesh_check_posted_ = true;
  base::MessageLoop::current()->PostTask([weak = weak_factory_.GetWeakPtr()] {
    if (weak) weak->MakeMeshFollowKey();
  });
}

void MeshKeyManager::MakeMeshFollowKey() {
  mesh_check_posted_ = false;
  const DeviceConfiguration* current =
      configuration_monitor_ ? configuration_monitor_->GetConfiguration()
                             : nullptr;
  if (!current || NamesCurrentMesh(*current)) return;
  // An older configuration came back (the controller fell back to one
  // stored before a key change) or a writer set another mesh: the radios
  // must run the mesh whose key this node serves and switches.
  LOG(WARNING) << "The configuration names another mesh than the current "
                  "mesh key";
  if (!WriteMeshIdAndPsk())
    LOG(WARNING) << "Failed to write mesh ID and psk to device configuration";
}

bool MeshKeyManager::SetMeshConfiguration(const std::string& mesh_id,
                                          const MeshKey& key, const Bytes& kek,
                                          const Bytes& mac) {
  MeshConfiguration next = mesh_configuration_;
  next.set_mesh_id(mesh_id);
  MeshKeyData* current = next.mutable_current_key();
  *current->mutable_key() = key;
  current->set_bundle_kek(ToString(kek));
  current->set_bundle_mac(ToString(mac));
  if (!CommitMeshConfiguration(next)) return false;
  UpdateCloudState();
  return true;
}

// ---- The group configuration bundle.

bool MeshKeyManager::GetGroupConfigurationBundle(bool include_salt,
                                                 std::string* bundle) {
  std::string salt;
  if (!mesh_configuration_.has_mesh_id() ||
      !mesh_configuration_.has_current_key() || !station_map_ ||
      !station_map_->GetSalt(&salt)) {
    LOG(WARNING) << "Failed to serve group configuration, missing values";
    return false;
  }
  const DeviceConfiguration* configuration =
      configuration_monitor_ ? configuration_monitor_->GetConfiguration()
                             : nullptr;
  if (!configuration) {
    LOG(WARNING) << "Failed to retrieve configuration from controller";
    return false;
  }
  if (configuration->wireless_network().channel_5000mhz_size() == 0) {
    LOG(WARNING) << "Unknown 5GHz channel";
    return false;
  }
  MeshConfigurationLocalApiResponse response;
  response.set_mesh_id(mesh_configuration_.mesh_id());
  *response.mutable_encrypted_current_key() =
      mesh_configuration_.current_key().encrypted_key();
  if (mesh_configuration_.has_new_key()) {
    *response.mutable_encrypted_new_key() =
        mesh_configuration_.new_key().encrypted_key();
  }
  if (include_salt) response.set_salt(salt);
  *response.mutable_channel_5000mhz() =
      configuration->wireless_network().channel_5000mhz(0);
  std::string serialized;
  CHECK(response.SerializeToString(&serialized));
  *bundle = Base64(serialized);
  return true;
}

bool MeshKeyManager::DecodeGroupConfiguration(
    const std::string& text, MeshConfigurationLocalApiResponse* response) {
  std::string bytes;
  if (!base::Base64Decode(text, &bytes)) {
    LOG(WARNING) << "Failed to base64 decode mesh configuration";
    return false;
  }
  if (!response->ParseFromString(bytes)) {
    LOG(WARNING) << "Failed to parse mesh configuration";
    return false;
  }
  return true;
}

bool MeshKeyManager::DecryptMeshKey(const EncryptedMeshKey& encrypted,
                                    const Bytes& kek, const Bytes& mac,
                                    MeshKey* key) {
  const size_t key_length = EncryptionKeyLength();
  if (kek.size() < key_length) {
    LOG(WARNING) << "Decryption failed: KEK of " << kek.size() << " bytes";
    return false;
  }
  const Bytes aes_key(kek.begin(), kek.begin() + key_length);
  const Bytes iv(kek.begin() + key_length, kek.end());
  Bytes plain;
  stavro::ErrorPtr error;
  if (!AuthenticatedDecrypt(ToBytes(encrypted.encrypted_data()), aes_key, iv,
                            mac, &plain, &error)) {
    LOG(WARNING) << "Decryption failed: " << error->GetMessage();
    return false;
  }
  return key->ParseFromString(ToString(plain));
}

bool MeshKeyManager::ExtractMeshConfiguration(
    const Bytes& kek, const Bytes& mac,
    const MeshConfigurationLocalApiResponse& response, std::string* mesh_id,
    MeshKey* key) {
  if (response.mesh_id().empty()) {
    LOG(WARNING) << "Failed to fetch mesh ID";
    return false;
  }
  if (!DecryptMeshKey(response.encrypted_current_key(), kek, mac, key)) {
    LOG(WARNING) << "Failed to decrypt fetched mesh key";
    return false;
  }
  *mesh_id = response.mesh_id();
  return true;
}

bool MeshKeyManager::VerifyMeshCredentials(
    const Bytes& kek, const Bytes& mac,
    const MeshConfigurationLocalApiResponse& response) {
  std::string mesh_id;
  MeshKey key;
  if (!ExtractMeshConfiguration(kek, mac, response, &mesh_id, &key)) {
    LOG(WARNING) << "Failed to extract expected mesh configuration";
    return false;
  }
  if (mesh_id != mesh_configuration_.mesh_id() ||
      key.value() != mesh_configuration_.current_key().key().value()) {
    LOG(WARNING) << "Mismatched mesh credentials";
    return false;
  }
  return true;
}

void MeshKeyManager::FetchGroupConfigurationFromRoot(FetchCallback callback) {
  if (gateway_address_.empty()) {
    LOG(WARNING) << "Can't get the gateway address to fetch mesh key from";
    callback(MeshConfigurationLocalApiResponse(), false);
    return;
  }
  std::shared_ptr<stavro::http::Transport> transport =
      stavro::http::Transport::CreateDefault();
  transport->SetDefaultTimeout(kFetchTimeout);
  const std::string url =
      "http://" + gateway_address_ + "/api/v1/get-group-configuration";
  // The callbacks keep the transport alive until one of them has run.
  auto shared_callback = std::make_shared<FetchCallback>(std::move(callback));
  stavro::http::Get(
      url, {{"X-XSRF-Protection", "1"}}, transport,
      [transport, shared_callback](
          stavro::http::RequestID,
          std::unique_ptr<stavro::http::Response> response) {
        MeshConfigurationLocalApiResponse decoded;
        if (response->GetStatusCode() != 200) {
          LOG(WARNING) << "Failed to fetch bundle, status code "
                       << response->GetStatusCode();
          (*shared_callback)(decoded, false);
          return;
        }
        std::optional<nlohmann::json> json =
            stavro::http::ParseJsonResponse(response.get(), nullptr, nullptr);
        if (!json) {
          LOG(WARNING) << "Failed to parse response";
          (*shared_callback)(decoded, false);
          return;
        }
        auto member = json->find("groupConfiguration");
        if (member == json->end() || !member->is_string() ||
            member->get<std::string>().empty()) {
          LOG(WARNING) << "Missing or empty group configuration";
          (*shared_callback)(decoded, false);
          return;
        }
        if (!DecodeGroupConfiguration(member->get<std::string>(), &decoded)) {
          LOG(WARNING) << "Failed to decode mesh bundle";
          (*shared_callback)(decoded, false);
          return;
        }
        (*shared_callback)(decoded, true);
      },
      [transport, shared_callback](stavro::http::RequestID,
                                   const stavro::Error*) {
        LOG(WARNING) << "Mesh key fetch attempt failed";
        (*shared_callback)(MeshConfigurationLocalApiResponse(), false);
      });
}

// ---- The key switch.

bool MeshKeyManager::HasUsableNewKey() const {
  const MeshKeyData& new_key = mesh_configuration_.new_key();
  return new_key.key().value().size() == kMeshKeyValueLength &&
         new_key.bundle_mac().size() == kMacLength;
}

bool MeshKeyManager::StartRekeyListener() {
  const int fd = sockets_->Socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG(ERROR) << "Unable to create socket: " << sockets_->ErrorString();
    return false;
  }
  if (sockets_->ReuseAddress(fd) < 0) {
    LOG(ERROR) << "Unable to set reuse on socket: " << sockets_->ErrorString();
    sockets_->Close(fd);
    return false;
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(rekey_port_);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (sockets_->Bind(fd, reinterpret_cast<sockaddr*>(&address),
                     sizeof(address)) < 0) {
    LOG(ERROR) << "Unable to bind socket: " << sockets_->ErrorString();
    sockets_->Close(fd);
    return false;
  }
  listen_socket_ = fd;
  auto weak = weak_factory_.GetWeakPtr();
  watch_id_ = base::MessageLoop::current()->WatchFileDescriptor(
      fd, true, base::MessageLoop::kRead, [weak] {
        if (weak) weak->OnRekeySocketReadable();
      });
  CHECK(watch_id_ != base::MessageLoop::kNullWatchId)
      << "Unable to watch socket";
  return true;
}

void MeshKeyManager::OnRekeySocketReadable() {
  Bytes datagram(kRekeyNotificationSize);
  sockaddr_in sender = {};
  socklen_t sender_length = sizeof(sender);
  const ssize_t received = sockets_->RecvFrom(
      listen_socket_, datagram.data(), datagram.size(), MSG_DONTWAIT,
      reinterpret_cast<sockaddr*>(&sender), &sender_length);
  if (received < 0) {
    LOG_LIMITED(ERROR) << "Unable to read UDP packet: "
                       << sockets_->ErrorString();
    return;
  }
  datagram.resize(received);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sender.sin_addr, text, sizeof(text));
  HandleRekeyNotification(datagram, text);
}

void MeshKeyManager::HandleRekeyNotification(const Bytes& datagram,
                                             const std::string& sender) {
  // Only a node of this LAN may trigger a switch: the datagram carries no
  // secret beyond a MAC every node of the group holds.
  const kestro::IPAddress sender_address(sender);
  if (!sender_address.IsValid() ||
      !network_interfaces_->CanReachAddress(kLanInterface, sender_address)) {
    LOG_LIMITED(ERROR) << "Ignoring UDP notification from outside "
                       << kLanInterface;
    return;
  }
  if (datagram.size() < kRekeyNotificationSize) {
    LOG_LIMITED(ERROR) << "Malformed UDP notification with size "
                       << datagram.size();
    return;
  }
  if (!std::equal(datagram.begin(), datagram.begin() + kRekeyNotificationSize,
                  BuildRekeyNotification().begin())) {
    LOG_LIMITED(ERROR) << "Malformed UDP notification payload";
    return;
  }
  if (ignore_rekey_notification_) {
    LOG_LIMITED(INFO) << "Ignoring the received rekey UDP notification";
    return;
  }
  if (!HasUsableNewKey()) {
    LOG_LIMITED(ERROR)
        << "Ignoring the rekey UDP notification: no new key held";
    return;
  }
  ignore_rekey_notification_ = true;
  switch_timer_.Start(kSwitchDelay, [weak = weak_factory_.GetWeakPtr()] {
    if (weak) weak->SwitchToNewMeshKey();
  });
  LOG(INFO) << "Received a switch-to-new-key notification and set the timer";
}

Bytes MeshKeyManager::BuildRekeyNotification() const {
  Bytes datagram(kRekeyNotificationSize, 0);
  const std::string& mac = mesh_configuration_.new_key().bundle_mac();
  std::copy(mac.begin(),
            mac.begin() + std::min(mac.size(), kRekeyNotificationSize),
            datagram.begin());
  return datagram;
}

bool MeshKeyManager::BroadcastRekeyNotification(const Bytes& datagram) {
  const int fd = sockets_->Socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG(WARNING) << "Unable to create UDP socket: " << sockets_->ErrorString();
    return false;
  }
  const int enable = 1;
  if (sockets_->SetSockOpt(fd, SOL_SOCKET, SO_BROADCAST, &enable,
                           sizeof(enable)) < 0) {
    LOG(WARNING) << "Unable to enable broadcast on socket: "
                 << sockets_->ErrorString();
    sockets_->Close(fd);
    return false;
  }
  kestro::IPAddress lan;
  if (!network_interfaces_->GetAddress(kLanInterface, &lan)) {
    LOG(WARNING) << "Unable to get the broadcast address for " << kLanInterface;
    sockets_->Close(fd);
    return false;
  }
  const kestro::IPAddress broadcast = lan.GetDefaultBroadcast();
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(rekey_port_);
  memcpy(&address.sin_addr, broadcast.address().GetConstData(), 4);
  const ssize_t sent =
      sockets_->SendTo(fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<sockaddr*>(&address), sizeof(address));
  sockets_->Close(fd);
  if (sent < static_cast<ssize_t>(datagram.size())) {
    LOG(WARNING) << "Unable to send UDP packet: " << sockets_->ErrorString();
    return false;
  }
  return true;
}

void MeshKeyManager::OnSwitchToNewMeshKey(Command* command) {
  if (rekey_notification_count_ != 0) {
    LOG(ERROR) << "UDP broadcasts already in progress";
    Abort(command);
    return;
  }
  // Without a whole new key the switch would install an empty key and
  // passphrase on every node.
  if (!HasUsableNewKey()) {
    LOG(ERROR) << "No new mesh key to switch to";
    Abort(command);
    return;
  }
  const Bytes datagram = BuildRekeyNotification();
  if (!BroadcastRekeyNotification(datagram)) {
    LOG(INFO) << "Failed to broadcast UDP notification";
    Abort(command);
    return;
  }
  ignore_rekey_notification_ = true;
  switch_timer_.Start(kSwitchDelay, [weak = weak_factory_.GetWeakPtr()] {
    if (weak) weak->SwitchToNewMeshKey();
  });
  LOG(INFO) << "Broadcast first UDP notification and set timer to switch";
  Complete(command, {});
  rekey_notification_count_ = 1;
  rekey_timer_.Start(kRekeyInterval,
                     [weak = weak_factory_.GetWeakPtr(), datagram] {
                       if (weak) weak->SendNextRekeyNotification(datagram);
                     });
}

void MeshKeyManager::SendNextRekeyNotification(const Bytes& datagram) {
  if (rekey_notification_count_ < kRekeyBurst) {
    if (!BroadcastRekeyNotification(datagram)) {
      LOG(WARNING) << "Failed at UDP broadcast #"
                   << rekey_notification_count_ + 1;
    }
    ++rekey_notification_count_;
    return;
  }
  LOG(INFO) << "Sent " << rekey_notification_count_
            << " UDP notifications; stopping timer";
  rekey_timer_.Stop();
  rekey_notification_count_ = 0;
}

void MeshKeyManager::SwitchToNewMeshKey() {
  if (!HasUsableNewKey()) {
    LOG(ERROR) << "No new mesh key to switch to";
    return;
  }
  const DeviceConfiguration* current =
      configuration_monitor_ ? configuration_monitor_->GetConfiguration()
                             : nullptr;
  if (!current) {
    LOG(ERROR) << "Unable to apply configuration and switch to new mesh key";
    return;
  }
  const MeshConfiguration previous = mesh_configuration_;
  MeshConfiguration next = mesh_configuration_;
  *next.mutable_current_key() = next.new_key();
  next.mutable_new_key()->Clear();
  // Stored before the radios take it: a node that restarts after the
  // switch must come back with the key its mesh uses.
  if (!CommitMeshConfiguration(next)) {
    LOG(ERROR) << "Unable to store the new mesh key; not switching";
    return;
  }
  DeviceConfiguration configuration = *current;
  configuration.mutable_mesh_network()->set_ssid(next.mesh_id());
  configuration.mutable_mesh_network()->set_psk(
      base::HexEncode(next.current_key().key().value()));
  if (!SetDeviceConfiguration(bus_.get(), configuration)) {
    // The keys in use stay those of the configuration in force.
    RestoreMeshConfiguration(previous);
    LOG(ERROR) << "Unable to apply configuration and switch to new mesh key";
    return;
  }
  UpdateCloudState();
  LOG(INFO) << "Switched to the new mesh key";
}

// ---- Cloud commands.

bool MeshKeyManager::HandleCloudCommand(Command* command) {
  const std::string& name = command->name();
  if (name == kGenerateNewMeshKey) {
    HandleGenerateNewMeshKey(command);
  } else if (name == kFetchNewMeshKeyBundle) {
    FetchMeshBundleForCommand(command,
                              &MeshKeyManager::HandleFetchedNewMeshKey);
  } else if (name == kSwitchToNewMeshKey) {
    OnSwitchToNewMeshKey(command);
  } else if (name == kConfigureMeshKey) {
    FetchMeshBundleForCommand(command, &MeshKeyManager::HandleConfigureMeshKey);
  } else if (name == kGetMeshKeyBundle) {
    HandleGetMeshKeyBundle(command);
  } else {
    return false;
  }
  return true;
}

void MeshKeyManager::HandleGenerateNewMeshKey(Command* command) {
  MeshKeyData key;
  if (!GenerateNewMeshKey(&key)) {
    Abort(command);
    return;
  }
  MeshConfiguration next = mesh_configuration_;
  *next.mutable_new_key() = key;
  // The cloud must not hand out a key this node would forget.
  if (!CommitMeshConfiguration(next)) {
    Abort(command);
    return;
  }
  stavro::VariantDictionary results;
  results[kBundleKekKey] = Base64(key.bundle_kek());
  results[kBundleMacKey] = Base64(key.bundle_mac());
  Complete(command, results);
}

void MeshKeyManager::HandleGetMeshKeyBundle(Command* command) {
  std::string bundle;
  if (!GetGroupConfigurationBundle(false, &bundle)) {
    Abort(command);
    return;
  }
  const base::Time expiry =
      time_provider_->Now() + base::TimeDelta::Seconds(kBundleExpirySeconds);
  MeshConfiguration next = mesh_configuration_;
  next.mutable_current_key()
      ->mutable_key()
      ->set_expiration_time_in_seconds_since_epoch(
          static_cast<int32_t>(expiry.ToTimeT()));
  if (!CommitMeshConfiguration(next)) {
    Abort(command);
    return;
  }
  UpdateCloudState();
  stavro::VariantDictionary results;
  results[kBundleKey] = bundle;
  Complete(command, results);
}

void MeshKeyManager::FetchMeshBundleForCommand(Command* command,
                                               FetchCompletion completion) {
  const std::string kek_text = stavro::GetVariantValueOrDefault<std::string>(
      command->parameters(), kBundleKekKey);
  const std::string mac_text = stavro::GetVariantValueOrDefault<std::string>(
      command->parameters(), kBundleMacKey);
  if (kek_text.empty() || mac_text.empty()) {
    LOG(WARNING) << "KEK or MAC not specified in key fetch command";
    Abort(command);
    return;
  }
  std::string kek, mac;
  if (!base::Base64Decode(kek_text, &kek) ||
      !base::Base64Decode(mac_text, &mac)) {
    LOG(WARNING) << "KEK or MAC cannot be base64 decoded";
    Abort(command);
    return;
  }
  // The command object may be gone when the fetch answers: look it up again
  // then.
  const dbus::ObjectPath path = command->GetObjectPath();
  auto weak = weak_factory_.GetWeakPtr();
  FetchGroupConfigurationFromRoot(
      [weak, path, completion, command, kek = ToBytes(kek), mac = ToBytes(mac)](
          const MeshConfigurationLocalApiResponse& response, bool fetched) {
        if (!weak) return;
        Command* current =
            weak->command_lookup_ ? weak->command_lookup_(path) : command;
        if (!current) {
          LOG(WARNING) << "Command " << path.value()
                       << " went away during the fetch";
          return;
        }
        ((*weak).*completion)(current, kek, mac, response, fetched);
      });
}

void MeshKeyManager::HandleFetchedNewMeshKey(
    Command* command, const Bytes& kek, const Bytes& mac,
    const MeshConfigurationLocalApiResponse& response, bool fetched) {
  if (!fetched) {
    LOG(WARNING) << "Failed to fetch mesh credentials from root";
    Abort(command);
    return;
  }
  if (!response.has_encrypted_new_key()) {
    LOG(WARNING) << "Fetched mesh credentials do not include a new key";
    Abort(command);
    return;
  }
  MeshKey key;
  if (!DecryptMeshKey(response.encrypted_new_key(), kek, mac, &key)) {
    LOG(WARNING) << "Failed to decrypt fetched mesh key";
    Abort(command);
    return;
  }
  MeshConfiguration next = mesh_configuration_;
  MeshKeyData* new_key = next.mutable_new_key();
  *new_key->mutable_key() = key;
  new_key->set_bundle_kek(ToString(kek));
  new_key->set_bundle_mac(ToString(mac));
  if (!CommitMeshConfiguration(next)) {
    Abort(command);
    return;
  }
  if (ignore_rekey_notification_)
    LOG(WARNING) << "Unexpected ignore_rekey_notification_=true";
  ignore_rekey_notification_ = false;
  Complete(command, {});
}

void MeshKeyManager::HandleConfigureMeshKey(
    Command* command, const Bytes& kek, const Bytes& mac,
    const MeshConfigurationLocalApiResponse& response, bool fetched) {
  if (!fetched) {
    LOG(WARNING) << "Failed to fetch mesh credentials from root";
    Abort(command);
    return;
  }
  // A bundle without a mesh id is refused as a join refuses it: the mesh
  // would get an empty SSID.
  std::string mesh_id;
  MeshKey key;
  if (!ExtractMeshConfiguration(kek, mac, response, &mesh_id, &key)) {
    Abort(command);
    return;
  }
  const DeviceConfiguration* held =
      configuration_monitor_ ? configuration_monitor_->GetConfiguration()
                             : nullptr;
  if (!held) {
    Abort(command);
    return;
  }
  DeviceConfiguration configuration = *held;
  // The salt goes first: a salt the monitor refuses then leaves nothing
  // changed, where after the configuration it would fail the command with
  // the group's key already in force. It is put back when the rest fails.
  std::string previous_salt;
  if (!station_map_ || !station_map_->GetSalt(&previous_salt))
    previous_salt.clear();
  const std::string salt = response.salt();
  stavro::ErrorPtr error;
  if (!monitor_client_ || !monitor_client_->SetSalt(ToBytes(salt), &error)) {
    LOG(ERROR) << "Failed to set salt: "
               << (error ? error->GetMessage() : "no monitor");
    Abort(command);
    return;
  }
  auto restore_salt = [this, &previous_salt, &salt] {
    if (previous_salt.empty() || previous_salt == salt) return;
    stavro::ErrorPtr restore_error;
    if (!monitor_client_->SetSalt(ToBytes(previous_salt), &restore_error)) {
      LOG(ERROR) << "Unable to put the station id salt back: "
                 << (restore_error ? restore_error->GetMessage() : "");
    }
  };
  // The key belongs to the root's group: its mesh id comes with it.
  const MeshConfiguration previous = mesh_configuration_;
  MeshConfiguration next = mesh_configuration_;
  next.set_mesh_id(mesh_id);
  MeshKeyData* current = next.mutable_current_key();
  *current->mutable_key() = key;
  current->set_bundle_kek(ToString(kek));
  current->set_bundle_mac(ToString(mac));
  if (!CommitMeshConfiguration(next)) {
    restore_salt();
    Abort(command);
    return;
  }
  UpdateCloudState();
  WirelessNetwork* wireless = configuration.mutable_wireless_network();
  wireless->clear_channel_5000mhz();
  *wireless->add_channel_5000mhz() = response.channel_5000mhz();
  MeshNetwork* mesh = configuration.mutable_mesh_network();
  mesh->set_enabled(true);
  mesh->set_root_node(false);
  mesh->set_ssid(mesh_id);
  mesh->set_psk(base::HexEncode(key.value()));
  if (!SetDeviceConfiguration(bus_.get(), configuration)) {
    LOG(WARNING) << "Failed to apply updated configuration";
    // The radios keep the old key: so do the key file and the salt.
    RestoreMeshConfiguration(previous);
    UpdateCloudState();
    restore_salt();
    Abort(command);
    return;
  }
  Complete(command, {});
}

}  // namespace ap
}  // namespace quorvane
