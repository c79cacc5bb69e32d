#include "ap/flags/flags_daemon.h"

#include <utility>
#include <vector>

#include "ap/common/cloud_state.h"
#include "ap/common/tessaly_command_proxy.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/stavro/key_value_store.h"
#include "platform/stavro/variant_dictionary.h"

namespace org {
namespace salvetto {
namespace ap {

void FlagsAdaptor::RegisterWithDBusObject(
    stavro::dbus_utils::DBusObject* object) {
  object->AddOrGetInterface(kFlagsInterface)
      ->AddProperty(kFlagsProperty, &flags_);
}

}  // namespace ap
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {
namespace {

using org::salvetto::Tessaly::CommandProxyInterface;
using org::salvetto::Tessaly::ManagerProxy;

constexpr char kNameParameter[] = "_name";
constexpr char kValueParameter[] = "_value";

// Whether the flag comes back unchanged from the file: a name or value the
// file's line format cannot hold (a line feed, an equals sign or white
// space around the name, a name starting with '#') would otherwise make
// every later write of the file fail, or come back as another flag.
bool CanStore(const std::string& name, const std::string& value) {
  stavro::KeyValueStore store;
  store.SetString(name, value);
  std::string text;
  stavro::KeyValueStore loaded;
  return store.SaveToString(&text) && loaded.LoadFromString(text) &&
         loaded == store;
}

}  // namespace

Daemon::Daemon() : Daemon(base::RootedPath(kFlagValuesPath).string()) {}

Daemon::Daemon(const std::string& flag_values_path)
    : stavro::DBusServiceDaemon(org::salvetto::ap::kFlagsServiceName,
                                org::salvetto::ap::kFlagsObjectManagerPath),
      flag_values_path_(flag_values_path) {}

Daemon::~Daemon() = default;

int Daemon::OnInit() {
  // A missing or unreadable file is a device without flags.
  stavro::KeyValueStore store;
  store.Load(flag_values_path_);
  for (const std::string& name : store.GetKeys()) {
    std::string value;
    store.GetString(name, &value);
    if (!value.empty()) flag_values_[name] = value;
  }

  int result = stavro::DBusServiceDaemon::OnInit();
  if (result != 0) return result;

  cloud_object_manager_ =
      std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus_.get());
  cloud_object_manager_->SetManagerAddedCallback(
      [this](ManagerProxy* manager) { OnManagerAdded(manager); });
  command_watcher_ = std::make_unique<org::salvetto::Tessaly::CommandWatcher>(
      cloud_object_manager_->object_manager());
  command_watcher_->SetCommandAddedCallback(
      [this](CommandProxyInterface* command) { OnCommandAdded(command); });
  return 0;
}

void Daemon::RegisterDBusObjectsAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  dbus_object_ = std::make_unique<stavro::dbus_utils::DBusObject>(
      object_manager_.get(), bus_,
      dbus::ObjectPath(org::salvetto::ap::kFlagsObjectPath));
  adaptor_.RegisterWithDBusObject(dbus_object_.get());
  dbus_object_->RegisterAsync(
      sequencer->GetHandler("RegisterAsync() failed", true));
  // The loaded flags are the property's value from its first export on.
  adaptor_.SetFlags(flag_values_);
}

void Daemon::OnManagerAdded(ManagerProxy* manager) {
  UpdateCloudState(manager);
}

void Daemon::OnCommandAdded(CommandProxyInterface* command) {
  if (command->state() != org::salvetto::Tessaly::kCommandStateQueued ||
      command->name() != kSetRuntimeFlagCommand) {
    return;
  }
  SetRuntimeFlag(command);
}

void Daemon::SetRuntimeFlag(CommandProxyInterface* command) {
  // A parameter that is missing or not a text counts as the empty text.
  const std::string name = stavro::GetVariantValueOrDefault<std::string>(
      command->parameters(), kNameParameter);
  const std::string value = stavro::GetVariantValueOrDefault<std::string>(
      command->parameters(), kValueParameter);
  if (name.empty() || !CanStore(name, value)) {
    stavro::ErrorPtr error;
    if (!command->Abort("", "", &error)) {
      LOG(WARNING) << "Failed to abort command: " << error->GetMessage();
    }
    return;
  }
  std::map<std::string, std::string> flag_values = flag_values_;
  if (value.empty()) {
    flag_values.erase(name);
  } else {
    flag_values[name] = value;
  }
  // The file first: a change the next start would not find is no change,
  // and the cloud must not be told it was made.
  if (!WriteFlagValues(flag_values)) {
    stavro::ErrorPtr error;
    if (!command->Abort("", "", &error)) {
      LOG(WARNING) << "Failed to abort command: " << error->GetMessage();
    }
    return;
  }
  flag_values_ = std::move(flag_values);

  stavro::ErrorPtr error;
  if (!command->Complete(stavro::VariantDictionary(), &error)) {
    LOG(WARNING) << "Failed to complete command: " << error->GetMessage();
  }
  if (ManagerProxy* manager = cloud_object_manager_->GetManagerProxy()) {
    UpdateCloudState(manager);
  }
  adaptor_.SetFlags(flag_values_);
}

void Daemon::UpdateCloudState(ManagerProxy* manager) {
  std::vector<stavro::VariantDictionary> flags;
  for (const auto& [name, value] : flag_values_) {
    flags.push_back(
        {{"_name", stavro::Any(name)}, {"_value", stavro::Any(value)}});
  }
  CloudState state;
  state.Set(kRuntimeFlagsStateKey, stavro::Any(flags));
  stavro::ErrorPtr error;
  if (!manager->UpdateState(state, &error)) {
    LOG(WARNING) << "Failed to update tessaly state: " << error->GetMessage();
  }
}

bool Daemon::WriteFlagValues(
    const std::map<std::string, std::string>& flag_values) {
  stavro::KeyValueStore store;
  for (const auto& [name, value] : flag_values) store.SetString(name, value);
  if (!store.Save(flag_values_path_)) {
    LOG(WARNING) << "Failed to write flag values to disk";
    return false;
  }
  return true;
}

}  // namespace ap
}  // namespace quorvane
