#include "ap/common/tessaly_command_proxy.h"

#include <utility>

#include "platform/dbus/object_proxy.h"
#include "platform/dbus/property.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/dbus/dbus_method_call.h"

namespace org {
namespace salvetto {
namespace Tessaly {

namespace {

// An a{sv} property; dbus::Property covers the plain types only. Commands'
// dictionaries are read, never set, by the device.
class DictionaryProperty : public dbus::PropertyBase {
 public:
  const stavro::VariantDictionary& value() const { return value_; }

  bool PopValueFromReader(dbus::MessageReader* reader) override {
    stavro::VariantDictionary value;
    if (!stavro::dbus_utils::PopVariantValueFromReader(reader, &value)) {
      return false;
    }
    value_ = std::move(value);
    set_valid(true);
    return true;
  }
  void AppendSetValueToWriter(dbus::MessageWriter* writer) override {
    stavro::dbus_utils::AppendValueToWriterAsVariant(writer, value_);
  }
  void ReplaceValueWithSetValue() override {}

 private:
  stavro::VariantDictionary value_;
};

struct CommandProperties : public dbus::PropertySet {
  explicit CommandProperties(dbus::ObjectProxy* proxy)
      : dbus::PropertySet(proxy, kCommandInterface, nullptr) {
    RegisterProperty("Name", &name);
    RegisterProperty("Id", &id);
    RegisterProperty("State", &state);
    RegisterProperty("Parameters", &parameters);
    RegisterProperty("Progress", &progress);
    RegisterProperty("Results", &results);
    RegisterProperty("Origin", &origin);
  }

  dbus::Property<std::string> name;
  dbus::Property<std::string> id;
  dbus::Property<std::string> state;
  DictionaryProperty parameters;
  DictionaryProperty progress;
  DictionaryProperty results;
  dbus::Property<std::string> origin;
};

}  // namespace

class CommandWatcher::CommandProxy : public CommandProxyInterface {
 public:
  CommandProxy(dbus::ObjectProxy* object_proxy, const dbus::ObjectPath& path,
               CommandProperties* properties)
      : object_proxy_(object_proxy), path_(path), properties_(properties) {}

  const std::string& name() const override {
    return properties_->name.value();
  }
  const std::string& id() const override { return properties_->id.value(); }
  const std::string& state() const override {
    return properties_->state.value();
  }
  const stavro::VariantDictionary& parameters() const override {
    return properties_->parameters.value();
  }
  const stavro::VariantDictionary& progress() const override {
    return properties_->progress.value();
  }
  const stavro::VariantDictionary& results() const override {
    return properties_->results.value();
  }
  const std::string& origin() const override {
    return properties_->origin.value();
  }

  bool SetProgress(const stavro::VariantDictionary& progress,
                   stavro::ErrorPtr* error) override {
    return Call("SetProgress", error, progress);
  }
  bool Complete(const stavro::VariantDictionary& results,
                stavro::ErrorPtr* error) override {
    return Call("Complete", error, results);
  }
  bool Abort(const std::string& code, const std::string& message,
             stavro::ErrorPtr* error) override {
    return Call("Abort", error, code, message);
  }
  bool SetError(const std::string& code, const std::string& message,
                stavro::ErrorPtr* error) override {
    return Call("SetError", error, code, message);
  }
  bool Cancel(stavro::ErrorPtr* error) override {
    return Call("Cancel", error);
  }

  const dbus::ObjectPath& GetObjectPath() const override { return path_; }

 private:
  template <typename... Args>
  bool Call(const char* method, stavro::ErrorPtr* error, const Args&... args) {
    return stavro::dbus_utils::CallMethodAndBlock(
               object_proxy_, kCommandInterface, method, error, args...) !=
           nullptr;
  }

  dbus::ObjectProxy* object_proxy_;
  dbus::ObjectPath path_;
  CommandProperties* properties_;
};

CommandWatcher::CommandWatcher(dbus::ObjectManager* object_manager)
    : object_manager_(object_manager) {
  object_manager_->RegisterInterface(kCommandInterface, this);
}

CommandWatcher::~CommandWatcher() {
  object_manager_->UnregisterInterface(kCommandInterface);
}

CommandProxyInterface* CommandWatcher::GetCommand(
    const dbus::ObjectPath& object_path) const {
  auto it = commands_.find(object_path);
  return it == commands_.end() ? nullptr : it->second.get();
}

std::vector<dbus::ObjectPath> CommandWatcher::GetCommandPaths() const {
  std::vector<dbus::ObjectPath> paths;
  for (const auto& [path, command] : commands_) paths.push_back(path);
  return paths;
}

std::unique_ptr<dbus::PropertySet> CommandWatcher::CreateProperties(
    dbus::ObjectProxy* object_proxy, const dbus::ObjectPath& /*object_path*/,
    const std::string& /*interface_name*/) {
  return std::make_unique<CommandProperties>(object_proxy);
}

void CommandWatcher::ObjectAdded(const dbus::ObjectPath& object_path,
                                 const std::string& interface_name) {
  auto* properties = static_cast<CommandProperties*>(
      object_manager_->GetProperties(object_path, interface_name));
  dbus::ObjectProxy* object_proxy =
      object_manager_->GetObjectProxy(object_path);
  if (!properties || !object_proxy) return;
  auto command =
      std::make_unique<CommandProxy>(object_proxy, object_path, properties);
  CommandProxy* raw = command.get();
  commands_[object_path] = std::move(command);
  if (added_) added_(raw);
}

void CommandWatcher::ObjectRemoved(const dbus::ObjectPath& object_path,
                                   const std::string& /*interface_name*/) {
  if (commands_.find(object_path) == commands_.end()) return;
  if (removed_) removed_(object_path);
  commands_.erase(object_path);
}

}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org
