#include "ap-daemons/portico/status_request_handler.h"

#include <dbus/dbus.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/plovenix_proxies.h"
#include "ap-daemons/common/setup_network.h"
#include "ap-daemons/common/update_engine_client.h"
#include "ap-daemons/common/update_manager_proxy.h"
#include "ap-daemons/common/wan_configuration.h"
#include "ap-daemons/portico/peer_state_cache.h"
#include "ap/common/cloud_device.h"
#include "ap/common/network_interfaces.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/process.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/pending_reply.h"
#include "platform/dbus/scoped_dbus_error.h"
#include "platform/stavro/dbus/dbus_method_call.h"
#include "platform/webserv/request.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kLsbReleasePath[] = "/etc/lsb-release";
constexpr char kRegionPath[] = "/sys/firmware/vpd/ro/region";
constexpr char kWanInterface[] = "wan0";
constexpr char kLanPort[] = "lan0";
constexpr char kManagerPath[] = "/";
constexpr char kWanDevicePath[] = "/device/wan0";
using org::salvetto::plovenix::kDeviceInterface;
using org::salvetto::plovenix::kIPConfigInterface;
using org::salvetto::plovenix::kManagerInterface;
using org::salvetto::plovenix::kServiceInterface;

// The connection manager's service states, in the order of progress.
int GetServiceStateIndex(const std::string& state) {
  static const char* const kStates[] = {
      "failure",    "activation-failure", "idle",  "carrier", "association",
      "disconnect", "configuration",      "ready", "portal",  "online"};
  for (int i = 0; i < static_cast<int>(std::size(kStates)); ++i) {
    if (state == kStates[i]) return i;
  }
  return -1;
}

// A method call sent at once whose reply is waited for later: the calls of
// one request that do not depend on each other all leave before the first
// reply is waited for, so that the peers answer them meanwhile instead of
// one after another.
class PendingReply {
 public:
  PendingReply() = default;
  // A call without arguments; one whose names are not valid is not sent.
  PendingReply(dbus::Bus* bus, const std::string& service,
               const dbus::ObjectPath& path, const std::string& interface,
               const std::string& method) {
    dbus::MethodCall call(service, path, interface, method);
    if (call.IsAddressedTo(service, path)) {
      reply_ = bus->SendWithReplyLater(&call,
                                       dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
    }
  }

  // Blocks until the reply came: the method's return, or null (with the
  // D-Bus error in |error|, and logged when |log_failure|) on an error, a
  // timeout or a lost connection.
  std::unique_ptr<dbus::Response> Wait(stavro::ErrorPtr* error,
                                       bool log_failure) {
    dbus::ScopedDBusError dbus_error;
    std::unique_ptr<dbus::Response> response =
        log_failure ? reply_.WaitAndLogFailure(&dbus_error)
                    : reply_.Wait(&dbus_error);
    if (!response) {
      stavro::dbus_utils::AddDBusError(error, dbus_error.name(),
                                       dbus_error.message(), "");
    }
    return response;
  }

 private:
  dbus::PendingReply reply_;
};

// GetProperties of the connection-manager object at |path|, sent now.
PendingReply SendGetProperties(dbus::Bus* bus, const std::string& path,
                               const char* interface) {
  return PendingReply(bus, ConnectionManagerCache::kService,
                      dbus::ObjectPath(path), interface, "GetProperties");
}

// The properties of one connection-manager object, read once per request
// or kept from an earlier one. An object that cannot be read has none.
class Properties {
 public:
  Properties() = default;
  explicit Properties(stavro::VariantDictionary values)
      : values_(std::move(values)) {}

  // False when the property is missing or of another type.
  template <typename T>
  bool Get(const std::string& name, T* value) const {
    auto it = values_.find(name);
    return it != values_.end() && it->second.GetValue(value);
  }
  const stavro::Any* Find(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
  }

 private:
  stavro::VariantDictionary values_;
};

// Whether every message that reached |bus| was handled: a signal still
// waiting may change what is kept, so what is kept is not used then.
bool NothingQueued(dbus::Bus* bus) {
  DBusConnection* connection = bus->connection();
  if (!connection) return false;
  dbus_connection_read_write(connection, 0);
  return dbus_connection_get_dispatch_status(connection) ==
         DBUS_DISPATCH_COMPLETE;
}

// The properties of the object at |path|: those |cache| keeps (when
// |use_kept|), else the answer to |reply| (a GetProperties sent now when
// there is none), which |cache| keeps from then on.
Properties ReadObject(ConnectionManagerCache* cache, bool use_kept,
                      dbus::Bus* bus, const std::string& path,
                      const char* interface, PendingReply* reply = nullptr) {
  const stavro::VariantDictionary* kept =
      use_kept ? cache->Find(path) : nullptr;
  if (kept) return Properties(*kept);
  PendingReply sent;
  if (!reply) {
    sent = SendGetProperties(bus, path, interface);
    reply = &sent;
  }
  std::unique_ptr<dbus::Response> response = reply->Wait(nullptr, false);
  if (!response) return Properties();
  dbus::MessageReader reader(response.get());
  stavro::VariantDictionary values;
  if (!org::salvetto::plovenix::PopPropertyDictionary(&reader, &values)) {
    return Properties();
  }
  cache->Keep(path, interface, response->GetSerial(), values);
  return Properties(std::move(values));
}

// |value| as a JSON integer when it holds one.
bool IntegerValue(const stavro::Any& value, nlohmann::json* out) {
  if (const auto* v = value.GetPtr<int32_t>()) return *out = *v, true;
  if (const auto* v = value.GetPtr<uint32_t>()) return *out = *v, true;
  if (const auto* v = value.GetPtr<int64_t>()) return *out = *v, true;
  if (const auto* v = value.GetPtr<uint64_t>()) return *out = *v, true;
  if (const auto* v = value.GetPtr<int16_t>()) return *out = *v, true;
  if (const auto* v = value.GetPtr<uint16_t>()) return *out = *v, true;
  if (const auto* v = value.GetPtr<uint8_t>()) return *out = *v, true;
  return false;
}

void CopyIpConfigProperty(const Properties& ip_config, const std::string& name,
                          const std::string& key, nlohmann::json* section) {
  const stavro::Any* found = ip_config.Find(name);
  if (!found) {
    LOG_LIMITED(WARNING) << "Unable to get " << name << " from IP config proxy";
    return;
  }
  const stavro::Any& value = *found;
  nlohmann::json integer;
  if (const auto* text = value.GetPtr<std::string>()) {
    (*section)[key] = *text;
  } else if (const auto* texts = value.GetPtr<std::vector<std::string>>()) {
    (*section)[key] = *texts;
  } else if (IntegerValue(value, &integer)) {
    (*section)[key] = integer;
  } else {
    LOG_LIMITED(WARNING) << "Unknown type for IP config property '" << name
                         << "': " << value.GetType().name();
  }
}

}  // namespace

struct StatusRequestHandler::Reads {
  Reads(ConnectionManagerCache* cache, bool use_kept, dbus::Bus* bus)
      : cache(cache), use_kept(use_kept), bus(bus) {}

  // Properties of |path|, kept or read.
  Properties Read(const std::string& path, const char* interface,
                  PendingReply* reply = nullptr) {
    return ReadObject(cache, use_kept, bus, path, interface, reply);
  }
  bool IsKept(const std::string& path) const {
    return use_kept && cache->Find(path);
  }

  ConnectionManagerCache* cache;
  // False while signals wait to be handled.
  bool use_kept;
  dbus::Bus* bus;

  // The calls that do not depend on others, sent before the first section
  // is built; each is waited for where it is needed.
  std::optional<PendingReply> update_status_call;
  std::optional<PendingReply> registered_call;
  std::optional<PendingReply> device_call;
  std::optional<PendingReply> manager_call;

  std::optional<Properties> device;
  std::optional<Properties> manager;
  // The WAN's service, looked up once.
  std::optional<bool> service_found;
  Properties service_properties;
  std::optional<bool> registered;
  std::string device_id;

  const Properties& Device() {
    if (!device) {
      device.emplace(Read(kWanDevicePath, kDeviceInterface,
                          device_call ? &*device_call : nullptr));
    }
    return *device;
  }
  const Properties& Manager() {
    if (!manager) {
      manager.emplace(Read(kManagerPath, kManagerInterface,
                           manager_call ? &*manager_call : nullptr));
    }
    return *manager;
  }
  // Whether there is a service whose device is the WAN's, from the
  // manager's list as read above; its properties are kept.
  bool Service() {
    if (service_found) return *service_found;
    service_found = false;
    std::vector<dbus::ObjectPath> paths;
    if (!Manager().Get("ServiceCompleteList", &paths)) return false;
    dbus::ObjectPath device_path(kWanDevicePath);
    for (const dbus::ObjectPath& path : paths) {
      if (!path.IsValid()) continue;
      Properties properties = Read(path.value(), kServiceInterface);
      dbus::ObjectPath device_value;
      if (properties.Get("Device", &device_value) &&
          device_value == device_path) {
        service_properties = std::move(properties);
        service_found = true;
        break;
      }
    }
    return *service_found;
  }
};

StatusRequestHandler::StatusRequestHandler(
    CloudDevice* cloud_device, ConfigurationMonitor* configuration_monitor,
    UpdateManagerProxy* update_manager, UpdateEngineClient* update_engine,
    std::shared_ptr<dbus::Bus> bus)
    : cloud_device_(cloud_device),
      configuration_monitor_(configuration_monitor),
      update_manager_(update_manager),
      update_engine_(update_engine),
      bus_(std::move(bus)),
      connection_manager_(std::make_unique<ConnectionManagerCache>(bus_)),
      update_engine_status_(std::make_unique<UpdateEngineStatusCache>(bus_)) {
  lsb_release_.Load(base::RootedPath(kLsbReleasePath).string());
  if (!base::GetAppOutput({"quorsystem", "hwid"}, &hardware_id_)) {
    LOG_LIMITED(WARNING) << "Failed to read hardware ID";
    hardware_id_ = "unknown";
  }
  if (!base::ReadFileToString(base::RootedPath(kRegionPath), &country_code_)) {
    LOG_LIMITED(WARNING) << "Failed to read region-code";
    country_code_ = "unknown";
  }
}

StatusRequestHandler::~StatusRequestHandler() = default;

int StatusRequestHandler::HandleJsonRequest(const webserv::Request& request,
                                            const nlohmann::json& /*input*/,
                                            nlohmann::json* output) {
  // Every "type" value, repeated ones included (the input object keeps only
  // the last).
  std::vector<std::string> types;
  for (const auto& [name, value] : request.GetQueryFields()) {
    if (name == "type") types.push_back(value);
  }
  auto requested = [&types](const char* section) {
    return types.empty() ||
           std::find(types.begin(), types.end(), section) != types.end();
  };
  int status = 200;
  Reads reads(connection_manager_.get(), NothingQueued(bus_.get()), bus_.get());
  SendIndependentCalls(requested("software"),
                       requested("system") || requested("setupNetwork"),
                       requested("wan"), &reads);
  if (requested("software")) {
    nlohmann::json section = nlohmann::json::object();
    if (!GetSoftwareStatus(&reads, &section)) {
      LOG_LIMITED(WARNING) << "Failed to get software status";
      status = 500;
    }
    (*output)["software"] = section;
  }
  if (requested("system")) {
    nlohmann::json section = nlohmann::json::object();
    if (!GetSystemStatus(&reads, &section)) {
      LOG_LIMITED(WARNING) << "Failed to get system status";
      status = 500;
    }
    (*output)["system"] = section;
  }
  if (requested("wan")) {
    nlohmann::json section = nlohmann::json::object();
    if (!GetWanStatus(&reads, &section) ||
        !GetWanCredentialStatus(&reads, &section)) {
      LOG_LIMITED(WARNING) << "Failed to get WAN status";
      status = 500;
    }
    (*output)["wan"] = section;
  }
  if (requested("setupNetwork")) {
    nlohmann::json section = nlohmann::json::object();
    if (!GetSetupNetworkStatus(&reads, &section)) {
      LOG_LIMITED(WARNING) << "Failed to get setup network information";
      status = 500;
    }
    if (!section.empty()) (*output)["setupNetwork"] = section;
  }
  return status;
}

std::string StatusRequestHandler::GetReleaseValue(
    const std::string& key) const {
  std::string value;
  return lsb_release_.GetString(key, &value) ? value : "unknown";
}

void StatusRequestHandler::SendIndependentCalls(bool software,
                                                bool registration, bool wan,
                                                Reads* reads) {
  if (software && !KeptUpdateStatus(*reads) && bus_->IsConnected()) {
    reads->update_status_call.emplace(
        bus_.get(), UpdateEngineClient::kServiceName,
        dbus::ObjectPath(UpdateEngineClient::kObjectPath),
        UpdateEngineClient::kInterface, "GetStatus");
  }
  if (registration && !reads->use_kept) {
    if (auto* manager = cloud_device_->GetManagerProxy(nullptr)) {
      dbus::ObjectProxy* proxy = manager->GetObjectProxy();
      reads->registered_call.emplace(
          bus_.get(), proxy->service_name(), proxy->object_path(),
          org::salvetto::Tessaly::kManagerInterface, "CheckDeviceRegistered");
    }
  }
  if (wan) {
    if (!reads->IsKept(kWanDevicePath)) {
      reads->device_call.emplace(
          SendGetProperties(bus_.get(), kWanDevicePath, kDeviceInterface));
    }
    if (!reads->IsKept(kManagerPath)) {
      reads->manager_call.emplace(
          SendGetProperties(bus_.get(), kManagerPath, kManagerInterface));
    }
  }
}

const UpdateEngineStatus* StatusRequestHandler::KeptUpdateStatus(
    const Reads& reads) const {
  return reads.use_kept ? update_engine_status_->Find() : nullptr;
}

bool StatusRequestHandler::GetSoftwareStatus(Reads* reads,
                                             nlohmann::json* section) {
  UpdateEngineStatus status;
  bool read;
  if (const UpdateEngineStatus* kept = KeptUpdateStatus(*reads)) {
    status = *kept;
    read = true;
  } else if (reads->update_status_call) {
    // Logged as a blocking call's failure is.
    std::unique_ptr<dbus::Response> reply =
        reads->update_status_call->Wait(nullptr, true);
    read = reply && UpdateEngineClient::ReadStatus(reply.get(), &status);
    if (read) update_engine_status_->Keep(reply->GetSerial(), status);
  } else {
    read = update_engine_->GetStatus(&status);
  }
  if (!read) {
    LOG_LIMITED(WARNING) << "Failed to get update engine status";
    return false;
  }
  (*section)["updateProgress"] = status.progress;
  (*section)["updateStatus"] = status.status;
  (*section)["updateNewVersion"] = status.new_version;
  (*section)["softwareVersion"] = GetReleaseValue("QUORVANE_RELEASE_VERSION");
  (*section)["updateChannel"] = GetReleaseValue("QUORVANE_RELEASE_TRACK");
  (*section)["updateRequired"] = update_manager_->update_required();
  return true;
}

bool StatusRequestHandler::GetSystemStatus(Reads* reads,
                                           nlohmann::json* section) {
  struct sysinfo info = {};
  sysinfo(&info);
  (*section)["uptime"] = static_cast<int64_t>(info.uptime);
  (*section)["hardwareId"] = hardware_id_;
  (*section)["countryCode"] = country_code_;
  std::string model_id;
  stavro::ErrorPtr error;
  if (!cloud_device_->GetModelId(&model_id, &error)) {
    LOG_LIMITED(WARNING) << "Failed to get model ID";
    return false;
  }
  (*section)["modelId"] = model_id;
  std::string device_id;
  if (!GetDeviceId(reads, &device_id)) return false;
  if (!device_id.empty()) (*section)["deviceId"] = device_id;
  // Before the controller's first configuration the role is not known.
  const DeviceConfiguration* configuration =
      configuration_monitor_->GetConfiguration();
  if (!configuration) {
    LOG_LIMITED(WARNING) << "Failed to retrieve configuration from controller";
    return false;
  }
  const MeshNetwork& mesh = configuration->mesh_network();
  (*section)["groupRole"] =
      !mesh.enabled() ? "none" : (mesh.root_node() ? "root" : "leaf");
  NetworkInterfaces interfaces;
  (*section)["lan0Link"] = interfaces.HasCarrier(kLanPort);
  return true;
}

bool StatusRequestHandler::GetWanStatus(Reads* reads, nlohmann::json* section) {
  bool link = false;
  if (!reads->Device().Get("Ethernet.LinkUp", &link)) link = false;
  (*section)["ethernetLink"] = link;

  std::string state;
  reads->Manager().Get("ConnectionState", &state);
  int index = GetServiceStateIndex(state);
  if (index < 0) {
    LOG_LIMITED(ERROR) << "Unexpected service state: " << state;
    return false;
  }
  (*section)["ipAddress"] = index >= GetServiceStateIndex("ready");
  (*section)["captivePortal"] = index == GetServiceStateIndex("portal");
  (*section)["online"] = index >= GetServiceStateIndex("online");
  (*section)["pppoeDetected"] =
      link && ProbePppoe(kWanInterface, base::TimeDelta::Seconds(1));

  if (!reads->Service()) {
    LOG_LIMITED(ERROR) << "Unable to create ServiceProxy";
    return false;
  }
  dbus::ObjectPath ip_config_path;
  if (!reads->service_properties.Get("IPConfig", &ip_config_path) ||
      !ip_config_path.IsValid()) {
    LOG_LIMITED(INFO) << "Unable to get IP config property";
    return true;
  }
  Properties ip_config =
      reads->Read(ip_config_path.value(), kIPConfigInterface);
  static const struct {
    const char* property;
    const char* key;
  } kIpConfigKeys[] = {
      {"Address", "localIpAddress"},
      {"Prefixlen", "ipPrefixLength"},
      {"Gateway", "gatewayIpAddress"},
      {"Method", "ipMethod"},
      {"NameServers", "nameServers"},
      {"LeaseDurationSeconds", "leaseDurationSeconds"},
  };
  for (const auto& entry : kIpConfigKeys) {
    CopyIpConfigProperty(ip_config, entry.property, entry.key, section);
  }
  return true;
}

bool StatusRequestHandler::GetWanCredentialStatus(Reads* reads,
                                                  nlohmann::json* section) {
  (*section)["invalidCredentials"] = false;
  bool pppoe = false;
  if (!reads->Device().Get("Ethernet.PPPoE", &pppoe) || !pppoe) {
    return true;
  }
  if (!reads->Service()) {
    LOG_LIMITED(ERROR) << "Unable to create ServiceProxy";
    return false;
  }
  std::string state;
  reads->service_properties.Get("State", &state);
  if (state == "failure") {
    std::string error;
    reads->service_properties.Get("Error", &error);
    (*section)["invalidCredentials"] = error == "ppp-auth-failed";
  }
  return true;
}

bool StatusRequestHandler::GetSetupNetworkStatus(Reads* reads,
                                                 nlohmann::json* section) {
  std::string device_id;
  if (!GetDeviceId(reads, &device_id)) return false;
  if (!device_id.empty()) return true;
  std::string ssid, psk, reason;
  if (!ReadSetupNetworkCredentials(&ssid, &psk, &reason)) {
    LOG_LIMITED(WARNING) << reason;
    return false;
  }
  (*section)["ssid"] = ssid;
  (*section)["psk"] = psk;
  return true;
}

bool StatusRequestHandler::GetDeviceId(Reads* reads, std::string* device_id) {
  if (!reads->registered) {
    stavro::ErrorPtr error;
    auto* manager =
        reads->use_kept ? cloud_device_->GetManagerProxy(nullptr) : nullptr;
    if (manager) {
      // The identifier the daemon answers CheckDeviceRegistered with, as
      // its property announces it.
      reads->registered = true;
      reads->device_id = manager->device_id();
    } else if (reads->registered_call) {
      std::unique_ptr<dbus::Response> reply =
          reads->registered_call->Wait(&error, false);
      reads->registered = reply && stavro::dbus_utils::ExtractMethodCallResults(
                                       reply.get(), &error, &reads->device_id);
    } else {
      reads->registered =
          cloud_device_->CheckDeviceRegistered(&reads->device_id, &error);
    }
    if (!*reads->registered) LOG_LIMITED(WARNING) << "Failed to get device ID";
  }
  *device_id = reads->device_id;
  return *reads->registered;
}

}  // namespace ap
}  // namespace quorvane
