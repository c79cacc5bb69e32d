// Hands a new cloud environment to the cloud-registration daemon and to the
// statistics uploader: the daemon's service configuration through its
// Manager, the uploader's endpoint through its override file, written while
// the uploader's job is stopped so that it reads the file when it starts
// again. Environments can only be switched while the device is not
// registered.

#ifndef AP_DAEMONS_COMMON_API_ENVIRONMENT_SWITCH_H_
#define AP_DAEMONS_COMMON_API_ENVIRONMENT_SWITCH_H_

#include <optional>
#include <string>

#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"

namespace dbus {
class ObjectManager;
class ObjectProxy;
}  // namespace dbus

namespace quorvane {
namespace ap {

// The cloud-registration daemon.
extern const char kTessalyService[];
extern const char kTessalyObjectManagerPath[];
extern const char kTessalyManagerInterface[];
extern const char kTessalyStatusProperty[];
extern const char kTessalyStatusUnconfigured[];
// The uploader's job and the override file it reads at start.
extern const char kUploaderJob[];
extern const char kTallyrumOverridePath[];

// The Manager of the cloud-registration daemon among the objects of its
// object manager, or null when it has none. Whoever owns the object manager
// registers the Manager interface on it.
dbus::ObjectProxy* FindTessalyManager(dbus::ObjectManager* object_manager);

class ApiEnvironmentSwitch {
 public:
  struct Paths {
    base::FilePath override_file;
    base::FilePath custom_environment;
    base::FilePath credentials;
  };
  // The fixed paths under the filesystem root.
  static Paths DefaultPaths();

  // |upstart_timeout_ms| bounds each Upstart call (the bus default when -1).
  explicit ApiEnvironmentSwitch(Paths paths = DefaultPaths(),
                                int upstart_timeout_ms = -1);

  // Switches to the environment |new_configuration| selects. |manager| is
  // the cloud-registration daemon's Manager (FindTessalyManager), null when
  // unavailable. False, with everything left untouched, when the daemon is
  // unavailable or the device registered, the environment unusable, or the
  // daemon refused the configuration, or the uploader's override could not be
  // written. Production changes nothing: it is the
  // daemon's and the uploader's own default. Blocks on D-Bus and Upstart.
  // On false, |reason| (when given) says why, for the caller to pass on.
  bool Switch(dbus::ObjectProxy* manager,
              const DeviceConfiguration& new_configuration,
              std::string* reason = nullptr);

  // Undoes what Switch did, back to the environment |previous| selects:
  // another environment is switched to as usual; for production, the
  // daemon's job is started again (it comes back on its default) and the
  // uploader's override is put back as it was and the uploader restarted.
  // Nothing when Switch handed the daemon nothing.
  bool Undo(dbus::ObjectProxy* manager, const DeviceConfiguration& previous);

  // Whether a Switch call of this object went as far as handing the daemon
  // a new service configuration (even one that then failed): undoing it
  // takes a switch back to the previous environment.
  bool service_config_changed() const { return service_config_changed_; }

 private:
  Paths paths_;
  int upstart_timeout_ms_;
  bool service_config_changed_ = false;
  // Whether Switch replaced the override, and what it held before (none:
  // there was no file).
  bool override_changed_ = false;
  std::optional<std::string> previous_override_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_API_ENVIRONMENT_SWITCH_H_
