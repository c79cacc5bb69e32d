// switchyard: keeps the device's runtime flags, named texts that the cloud
// sets at run time and that other daemons read to switch or tune features.
// The flags live in one file, are published as the read-only property Flags
// of org.salvetto.ap.Flags and as one cloud state key, and change only
// through the cloud command _apConfiguration._setRuntimeFlag. Names and
// values are not interpreted here.

#ifndef AP_FLAGS_FLAGS_DAEMON_H_
#define AP_FLAGS_FLAGS_DAEMON_H_

#include <map>
#include <memory>
#include <string>

#include "platform/stavro/daemons/dbus_daemon.h"
#include "platform/stavro/dbus/dbus_object.h"
#include "platform/stavro/dbus/exported_property.h"

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
class CommandWatcher;
class ManagerProxy;
class ObjectManagerProxy;
}  // namespace Tessaly

namespace ap {

constexpr char kFlagsServiceName[] = "org.salvetto.ap.Flags";
constexpr char kFlagsObjectManagerPath[] = "/org/salvetto/ap/Flags/Manager";
constexpr char kFlagsObjectPath[] = "/org/salvetto/ap/Flags";
constexpr char kFlagsInterface[] = "org.salvetto.ap.Flags";
constexpr char kFlagsProperty[] = "Flags";

// The exported interface org.salvetto.ap.Flags: no methods, one property.
class FlagsInterface {
 public:
  virtual ~FlagsInterface() = default;
};

// Serves the interface's property on a D-Bus object.
class FlagsAdaptor {
 public:
  using FlagMap = std::map<std::string, std::string>;

  FlagsAdaptor() = default;
  FlagsAdaptor(const FlagsAdaptor&) = delete;
  FlagsAdaptor& operator=(const FlagsAdaptor&) = delete;

  void RegisterWithDBusObject(stavro::dbus_utils::DBusObject* object);

  const FlagMap& GetFlags() const { return flags_.value(); }
  // Announces PropertiesChanged when |flags| differ from the value held.
  void SetFlags(const FlagMap& flags) { flags_.SetValue(flags); }

 private:
  stavro::dbus_utils::ExportedProperty<FlagMap> flags_;
};

}  // namespace ap
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

constexpr char kFlagValuesPath[] = "/var/lib/ap/flags/values";
constexpr char kSetRuntimeFlagCommand[] = "_apConfiguration._setRuntimeFlag";
constexpr char kRuntimeFlagsStateKey[] = "_apConfiguration._runtimeFlags";

class Daemon : public stavro::DBusServiceDaemon,
               public org::salvetto::ap::FlagsInterface {
 public:
  // |flag_values_path| as read and written (the fixed path below the
  // filesystem root by default).
  Daemon();
  explicit Daemon(const std::string& flag_values_path);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() override;

 protected:
  int OnInit() override;
  void RegisterDBusObjectsAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer) override;

 private:
  void OnManagerAdded(org::salvetto::Tessaly::ManagerProxy* manager);
  void OnCommandAdded(org::salvetto::Tessaly::CommandProxyInterface* command);
  void SetRuntimeFlag(org::salvetto::Tessaly::CommandProxyInterface* command);
  void UpdateCloudState(org::salvetto::Tessaly::ManagerProxy* manager);
  // Writes |flag_values| whole; false (logged) when the file can't be.
  bool WriteFlagValues(const std::map<std::string, std::string>& flag_values);

  const std::string flag_values_path_;
  // Byte-wise name order; no empty value is ever held.
  std::map<std::string, std::string> flag_values_;
  org::salvetto::ap::FlagsAdaptor adaptor_;
  std::unique_ptr<stavro::dbus_utils::DBusObject> dbus_object_;
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy>
      cloud_object_manager_;
  std::unique_ptr<org::salvetto::Tessaly::CommandWatcher> command_watcher_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_FLAGS_FLAGS_DAEMON_H_
