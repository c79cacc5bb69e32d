#include "ap-daemons/common/api_environment_switch.h"

#include <memory>
#include <utility>

#include "ap-daemons/common/api_environment.h"
#include "ap-daemons/common/upstart_client.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_manager.h"
#include "platform/dbus/object_proxy.h"

namespace quorvane {
namespace ap {

const char kTessalyService[] = "org.salvetto.Tessaly";
const char kTessalyObjectManagerPath[] = "/org/salvetto/Tessaly";
const char kTessalyManagerInterface[] = "org.salvetto.Tessaly.Manager";
const char kTessalyStatusProperty[] = "Status";
const char kTessalyStatusUnconfigured[] = "unconfigured";
const char kUploaderJob[] = "logcourier";
const char kTallyrumOverridePath[] = "/var/lib/ap/tallyrum.override";

namespace {

constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// The Manager's Status; false when it can't be read.
bool GetStatus(dbus::ObjectProxy* manager, std::string* status) {
  dbus::MethodCall call(*manager, kPropertiesInterface, "Get");
  dbus::MessageWriter writer(&call);
  writer.AppendString(kTessalyManagerInterface);
  writer.AppendString(kTessalyStatusProperty);
  std::unique_ptr<dbus::Response> response = manager->CallMethodAndBlock(
      &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  if (!response) return false;
  dbus::MessageReader reader(response.get());
  return reader.PopVariantOfString(status);
}

}  // namespace

dbus::ObjectProxy* FindTessalyManager(dbus::ObjectManager* object_manager) {
  if (!object_manager) return nullptr;
  for (const dbus::ObjectPath& path :
       object_manager->GetObjectsWithInterface(kTessalyManagerInterface)) {
    if (dbus::ObjectProxy* proxy = object_manager->GetObjectProxy(path)) {
      return proxy;
    }
  }
  return nullptr;
}

// static
ApiEnvironmentSwitch::Paths ApiEnvironmentSwitch::DefaultPaths() {
  return Paths{base::RootedPath(kTallyrumOverridePath),
               base::RootedPath(api_environment::kCustomEnvironmentPath),
               base::RootedPath(api_environment::kApiCredentialsPath)};
}

ApiEnvironmentSwitch::ApiEnvironmentSwitch(Paths paths, int upstart_timeout_ms)
    : paths_(std::move(paths)), upstart_timeout_ms_(upstart_timeout_ms) {}

bool ApiEnvironmentSwitch::Switch(dbus::ObjectProxy* manager,
                                  const DeviceConfiguration& new_configuration,
                                  std::string* reason) {
  auto refuse = [reason](const std::string& why) {
    LOG(WARNING) << why;
    if (reason) *reason = why;
    return false;
  };
  std::string status;
  if (!manager || !GetStatus(manager, &status)) {
    return refuse("Tessaly unavailable");
  }
  if (status != kTessalyStatusUnconfigured) {
    return refuse("Environment changes are forbidden while registered");
  }
  if (new_configuration.api_environment() ==
      DeviceConfiguration::API_ENVIRONMENT_PRODUCTION) {
    return true;
  }

  ApiEnvironment environment = ApiEnvironment::FromDeviceConfiguration(
      new_configuration, paths_.custom_environment, paths_.credentials);
  // An unusable environment would hand the daemon and the uploader empty
  // endpoints; refuse it instead.
  if (!environment.IsUsable()) {
    return refuse("API environment " + environment.name() + " is unusable");
  }

  service_config_changed_ = true;
  dbus::MethodCall call(*manager, kTessalyManagerInterface,
                        "UpdateServiceConfig");
  dbus::MessageWriter writer(&call);
  writer.AppendString(environment.GetZeqClientId());
  writer.AppendString(environment.GetZeqClientSecret());
  writer.AppendString(environment.GetZeqApiKey());
  writer.AppendString(environment.GetOauthUrl());
  writer.AppendString(environment.GetServiceUrl());
  if (!manager->CallMethodAndBlock(&call,
                                   dbus::ObjectProxy::TIMEOUT_USE_DEFAULT)) {
    return refuse("Failed to update tessaly api_environment_");
  }

  // The uploader reads its override only when it starts.
  UpstartClient upstart(upstart_timeout_ms_);
  upstart.StopJob(kUploaderJob, true);
  if (!override_changed_) {
    // What an undo puts back.
    std::string previous;
    if (base::ReadFileToString(paths_.override_file, &previous)) {
      previous_override_ = previous;
    }
    override_changed_ = true;
  }
  // Without its override the uploader would send to the old environment
  // while the daemon registers in the new one: that fails the switch.
  const bool written = base::WriteFileAtomically(
      paths_.override_file, "TALLYRUM_URL=" + environment.GetTallyrumUrl());
  if (!written) {
    refuse("Failed to write " + paths_.override_file.string());
  }
  upstart.StartJob(kUploaderJob, true);
  return written;
}

bool ApiEnvironmentSwitch::Undo(dbus::ObjectProxy* manager,
                                const DeviceConfiguration& previous) {
  if (!service_config_changed_) return true;
  if (previous.api_environment() !=
      DeviceConfiguration::API_ENVIRONMENT_PRODUCTION) {
    return ApiEnvironmentSwitch(paths_, upstart_timeout_ms_)
        .Switch(manager, previous);
  }
  // Production values are never handed to the daemon: it goes back to them,
  // its own default, by starting again (it is not registered, or the switch
  // would not have been made). The uploader gets its override back as it
  // was before the switch.
  UpstartClient upstart(upstart_timeout_ms_);
  const std::string cloud_job = CloudRegistrationJob();
  upstart.StopJob(cloud_job, true);
  upstart.StartJob(cloud_job, true);
  if (!override_changed_) return true;
  upstart.StopJob(kUploaderJob, true);
  bool restored =
      previous_override_
          ? base::WriteFileAtomically(paths_.override_file, *previous_override_)
          : base::DeleteFile(paths_.override_file);
  if (!restored) {
    LOG(WARNING) << "Failed to restore " << paths_.override_file.string();
  }
  upstart.StartJob(kUploaderJob, true);
  return restored;
}

}  // namespace ap
}  // namespace quorvane
