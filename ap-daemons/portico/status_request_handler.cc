#include "ap-daemons/portico/status_request_handler.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/plovenix_proxies.h"
#include "ap-daemons/common/setup_network.h"
#include "ap-daemons/common/update_engine_client.h"
#include "ap-daemons/common/update_manager_proxy.h"
#include "ap-daemons/common/wan_configuration.h"
#include "ap/common/cloud_device.h"
#include "ap/common/network_interfaces.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/process.h"
#include "platform/dbus/bus.h"
#include "platform/webserv/request.h"

namespace quorvane {
namespace ap {

namespace {

using org::salvetto::plovenix::DeviceProxy;
using org::salvetto::plovenix::IPConfigProxy;
using org::salvetto::plovenix::ServiceProxy;

constexpr char kLsbReleasePath[] = "/etc/lsb-release";
constexpr char kRegionPath[] = "/sys/firmware/vpd/ro/region";
constexpr char kWanInterface[] = "wan0";
constexpr char kLanPort[] = "lan0";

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

// The properties of one connection-manager object, read once per request.
// An object that cannot be read has none.
class Properties {
 public:
  Properties() = default;
  template <typename Proxy>
  explicit Properties(Proxy* proxy) {
    if (proxy) proxy->GetProperties(&values_);
  }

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
    LOG(WARNING) << "Unable to get " << name << " from IP config proxy";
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
    LOG(WARNING) << "Unknown type for IP config property '" << name
                 << "': " << value.GetType().name();
  }
}

}  // namespace

struct StatusRequestHandler::Reads {
  std::optional<Properties> device;
  std::optional<Properties> manager;
  // The WAN's service, looked up once: null when there is none.
  std::optional<std::unique_ptr<ServiceProxy>> service;
  Properties service_properties;
  std::optional<bool> registered;
  std::string device_id;

  const Properties& Device(const std::shared_ptr<dbus::Bus>& bus) {
    if (!device) device.emplace(CreateDeviceProxy(bus, kWanInterface).get());
    return *device;
  }
  const Properties& Manager(const std::shared_ptr<dbus::Bus>& bus) {
    if (!manager) {
      manager.emplace(CreateConnectionManagerProxy(bus).get());
    }
    return *manager;
  }
  // The service whose device is the WAN's, from the manager's list as read
  // above; each candidate's properties are read once and the match's kept.
  ServiceProxy* Service(const std::shared_ptr<dbus::Bus>& bus) {
    if (service) return service->get();
    service.emplace();
    std::vector<dbus::ObjectPath> paths;
    if (!Manager(bus).Get("ServiceCompleteList", &paths)) return nullptr;
    dbus::ObjectPath device_path(std::string("/device/") + kWanInterface);
    for (const dbus::ObjectPath& path : paths) {
      if (!path.IsValid()) continue;
      auto candidate = std::make_unique<ServiceProxy>(bus, path);
      Properties properties(candidate.get());
      dbus::ObjectPath device_value;
      if (properties.Get("Device", &device_value) &&
          device_value == device_path) {
        service_properties = std::move(properties);
        *service = std::move(candidate);
        break;
      }
    }
    return service->get();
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
      bus_(std::move(bus)) {
  lsb_release_.Load(base::RootedPath(kLsbReleasePath).string());
  if (!base::GetAppOutput({"quorsystem", "hwid"}, &hardware_id_)) {
    LOG(WARNING) << "Failed to read hardware ID";
    hardware_id_ = "unknown";
  }
  if (!base::ReadFileToString(base::RootedPath(kRegionPath), &country_code_)) {
    LOG(WARNING) << "Failed to read region-code";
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
  Reads reads;
  if (requested("software")) {
    nlohmann::json section = nlohmann::json::object();
    if (!GetSoftwareStatus(&section)) {
      LOG(WARNING) << "Failed to get software status";
      status = 500;
    }
    (*output)["software"] = section;
  }
  if (requested("system")) {
    nlohmann::json section = nlohmann::json::object();
    if (!GetSystemStatus(&reads, &section)) {
      LOG(WARNING) << "Failed to get system status";
      status = 500;
    }
    (*output)["system"] = section;
  }
  if (requested("wan")) {
    nlohmann::json section = nlohmann::json::object();
    if (!GetWanStatus(&reads, &section) ||
        !GetWanCredentialStatus(&reads, &section)) {
      LOG(WARNING) << "Failed to get WAN status";
      status = 500;
    }
    (*output)["wan"] = section;
  }
  if (requested("setupNetwork")) {
    nlohmann::json section = nlohmann::json::object();
    if (!GetSetupNetworkStatus(&reads, &section)) {
      LOG(WARNING) << "Failed to get setup network information";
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

bool StatusRequestHandler::GetSoftwareStatus(nlohmann::json* section) {
  UpdateEngineStatus status;
  if (!update_engine_->GetStatus(&status)) {
    LOG(WARNING) << "Failed to get update engine status";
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
    LOG(WARNING) << "Failed to get model ID";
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
    LOG(WARNING) << "Failed to retrieve configuration from controller";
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
  if (!reads->Device(bus_).Get("Ethernet.LinkUp", &link)) link = false;
  (*section)["ethernetLink"] = link;

  std::string state;
  reads->Manager(bus_).Get("ConnectionState", &state);
  int index = GetServiceStateIndex(state);
  if (index < 0) {
    LOG(ERROR) << "Unexpected service state: " << state;
    return false;
  }
  (*section)["ipAddress"] = index >= GetServiceStateIndex("ready");
  (*section)["captivePortal"] = index == GetServiceStateIndex("portal");
  (*section)["online"] = index >= GetServiceStateIndex("online");
  (*section)["pppoeDetected"] =
      link && ProbePppoe(kWanInterface, base::TimeDelta::Seconds(1));

  if (!reads->Service(bus_)) {
    LOG(ERROR) << "Unable to create ServiceProxy";
    return false;
  }
  dbus::ObjectPath ip_config_path;
  if (!reads->service_properties.Get("IPConfig", &ip_config_path) ||
      !ip_config_path.IsValid()) {
    LOG(INFO) << "Unable to get IP config property";
    return true;
  }
  IPConfigProxy ip_config_proxy(bus_, ip_config_path);
  Properties ip_config(&ip_config_proxy);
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
  if (!reads->Device(bus_).Get("Ethernet.PPPoE", &pppoe) || !pppoe) {
    return true;
  }
  if (!reads->Service(bus_)) {
    LOG(ERROR) << "Unable to create ServiceProxy";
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
    LOG(WARNING) << reason;
    return false;
  }
  (*section)["ssid"] = ssid;
  (*section)["psk"] = psk;
  return true;
}

bool StatusRequestHandler::GetDeviceId(Reads* reads, std::string* device_id) {
  if (!reads->registered) {
    stavro::ErrorPtr error;
    reads->registered =
        cloud_device_->CheckDeviceRegistered(&reads->device_id, &error);
    if (!*reads->registered) LOG(WARNING) << "Failed to get device ID";
  }
  *device_id = reads->device_id;
  return *reads->registered;
}

}  // namespace ap
}  // namespace quorvane
