#include "ap-daemons/portico/developer_configuration_request_handler.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "ap-daemons/common/api_environment.h"
#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/common/upstart_client.h"
#include "ap/common/developer_mode.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/webserv/request.h"

namespace quorvane {
namespace ap {

const char kReleaseOverridePath[] = "/mnt/stateful_partition/etc/lsb-release";
const char kAutoUpdateServerKey[] = "QUORVANE_AUSERVER";
const char kUpdateEngineJob[] = "update-engine";

namespace {

constexpr char kReleasePath[] = "/etc/lsb-release";
// Until the controller's first configuration arrives there is nothing to
// read or change.
constexpr int kNoConfigurationYet = 503;

// The override is a key=value file that the update engine and others read
// line by line: a control character (a line feed above all) would change
// what they read.
bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

DeveloperConfigurationRequestHandler::DeveloperConfigurationRequestHandler(
    org::salvetto::Tessaly::ObjectManagerProxy* cloud_object_manager,
    ConfigurationMonitor* configuration_monitor, std::shared_ptr<dbus::Bus> bus)
    : cloud_object_manager_(cloud_object_manager),
      setters_{{"apiEnvironment",
                &DeveloperConfigurationRequestHandler::SetApiEnvironment},
               {"autoUpdateUrl",
                &DeveloperConfigurationRequestHandler::SetAutoUpdateUrl}},
      configuration_monitor_(configuration_monitor),
      bus_(std::move(bus)) {
  for (const char* path : {kReleasePath, kReleaseOverridePath}) {
    const base::FilePath file = base::RootedPath(path);
    if (!base::PathExists(file)) continue;
    if (!release_.Load(file.string())) {
      LOG_LIMITED(WARNING) << "Failed to load configuration: " << path;
      LOG_LIMITED(WARNING) << "AutoUpdate configuration could not be loaded";
      break;
    }
  }
}

DeveloperConfigurationRequestHandler::~DeveloperConfigurationRequestHandler() =
    default;

int DeveloperConfigurationRequestHandler::HandleJsonRequest(
    const webserv::Request& request, const nlohmann::json& input,
    nlohmann::json* output) {
  const std::string& method = request.GetMethod();
  if (method == "POST") return SetDeveloperConfiguration(input);
  if (method == "GET") return GetDeveloperConfiguration(output);
  return 400;
}

int DeveloperConfigurationRequestHandler::GetDeveloperConfiguration(
    nlohmann::json* output) {
  const DeviceConfiguration* configuration =
      configuration_monitor_->GetConfiguration();
  if (!configuration) {
    LOG_LIMITED(WARNING) << "Failed to retrieve configuration from controller";
    return kNoConfigurationYet;
  }
  const std::string* name = nullptr;
  for (const auto& [text, value] : api_environment::kStringApiEnvironment) {
    if (value == configuration->api_environment()) name = &text;
  }
  if (!name) {
    LOG_LIMITED(WARNING) << "Bad api environment configuration";
    return 500;
  }
  std::string url;
  release_.GetString(kAutoUpdateServerKey, &url);
  (*output)["apiEnvironment"] = *name;
  (*output)["autoUpdateUrl"] = url;
  return 200;
}

int DeveloperConfigurationRequestHandler::SetDeveloperConfiguration(
    const nlohmann::json& input) {
  for (const auto& [key, setter] : setters_) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    if (!it->is_string()) {
      LOG_LIMITED(WARNING) << "Invalid request for key: " << base::Quoted(key);
      return 400;
    }
    const int status = (this->*setter)(it->get<std::string>());
    if (status != 200) return status;
  }
  return 200;
}

int DeveloperConfigurationRequestHandler::SetApiEnvironment(
    const std::string& name) {
  org::salvetto::Tessaly::ManagerProxy* manager =
      cloud_object_manager_->GetManagerProxy();
  if (!manager) {
    LOG_LIMITED(WARNING) << "Tessaly is not available";
    return 500;
  }
  if (manager->status() != org::salvetto::Tessaly::kStatusUnconfigured) {
    LOG_LIMITED(WARNING)
        << "Environment changes are forbidden while registered";
    return 403;
  }
  const DeviceConfiguration* held = configuration_monitor_->GetConfiguration();
  if (!held) {
    LOG_LIMITED(WARNING) << "Failed to retrieve configuration from controller";
    return kNoConfigurationYet;
  }
  DeviceConfiguration configuration = *held;
  auto it = api_environment::kStringApiEnvironment.find(name);
  if (it == api_environment::kStringApiEnvironment.end()) {
    LOG_LIMITED(WARNING) << "Invalid API environment setting: "
                         << base::Quoted(name);
    return 400;
  }
  configuration.set_api_environment(it->second);
  if (!SetDeviceConfiguration(bus_.get(), configuration)) {
    LOG_LIMITED(WARNING) << "Failed to update device configuration";
    return 500;
  }
  return 200;
}

int DeveloperConfigurationRequestHandler::SetAutoUpdateUrl(
    const std::string& url) {
  if (!IsDeveloperMode()) return 403;
  if (HasControlCharacter(url)) {
    LOG_LIMITED(WARNING) << "Invalid update server URL";
    return 400;
  }
  release_.SetString(kAutoUpdateServerKey, url);
  const base::FilePath path = base::RootedPath(kReleaseOverridePath);
  if (!base::CreateDirectory(path.parent_path()) ||
      !release_.Save(path.string())) {
    LOG_LIMITED(WARNING) << "Failed to save configuration "
                         << kReleaseOverridePath;
    return 500;
  }
  if (!base::SetPosixFilePermissions(path, 0644)) {
    LOG_LIMITED(WARNING) << "Failed to set configuration file permissions";
    return 500;
  }
  // A client of its own for this restart only: it holds a bus connection.
  UpstartClient upstart;
  if (!upstart.StopJob(kUpdateEngineJob, true) ||
      !upstart.StartJob(kUpdateEngineJob, true)) {
    LOG_LIMITED(WARNING) << "Failed to restart " << kUpdateEngineJob;
    return 500;
  }
  return 200;
}

}  // namespace ap
}  // namespace quorvane
