// The cloud commands of the trait _apConfiguration that the controller owns.
// Each handler edits a copy of the current configuration; the copy then
// takes the same road as a Set (apply, store, publish), and the command is
// completed after the full cloud-state push or aborted with two empty texts.
// Names the controller doesn't own get no call at all, so that the daemon
// that owns them can still complete them.

#ifndef AP_DAEMONS_CONTROLLER_ZEQ_COMMAND_H_
#define AP_DAEMONS_CONTROLLER_ZEQ_COMMAND_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/stavro/variant_dictionary.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class CloudState;
class Configuration;
class StationMap;
class ZeqCommandRunner;

extern const char kGetPsksCommand[];
extern const char kConfigureTallyrumCommand[];

// One command handler. Handlers hold no state between commands.
class ZeqCommand {
 public:
  explicit ZeqCommand(ZeqCommandRunner* runner) : runner_(runner) {}
  ZeqCommand(const ZeqCommand&) = delete;
  ZeqCommand& operator=(const ZeqCommand&) = delete;
  virtual ~ZeqCommand() = default;

  // Writes the command into |configuration| (a copy of the current one).
  // True: the copy is to be applied; false refuses the command, and
  // whatever was written is dropped with the copy.
  virtual bool Execute(const stavro::VariantDictionary& parameters,
                       DeviceConfiguration* configuration) = 0;
  // Adds this family's cloud-state keys; most families have none.
  virtual void AddState(CloudState* /*state*/) {}

 protected:
  ZeqCommandRunner* runner_;
};

class ZeqCommandRunner {
 public:
  using RuntimeStateGetter = std::function<const RuntimeState&()>;

  // The references must outlive the runner; the handlers read the current
  // configuration and runtime state through them. |bus| (may be null: no
  // connection manager to ask) serves the bridge-mode check.
  ZeqCommandRunner(std::shared_ptr<dbus::Bus> bus,
                   const Configuration* configuration,
                   RuntimeStateGetter runtime_state, StationMap* station_map);
  ZeqCommandRunner(const ZeqCommandRunner&) = delete;
  ZeqCommandRunner& operator=(const ZeqCommandRunner&) = delete;
  ~ZeqCommandRunner();

  // The handler registered under exactly |name|, or null.
  ZeqCommand* FindCommand(const std::string& name) const;
  // Every handler's keys, in ascending name order.
  void AddState(CloudState* state);

  // How a configuration command ends: the apply pipeline (true when the
  // configuration took) and the full cloud-state push.
  struct Effects {
    std::function<bool(const Configuration&)> apply;
    std::function<void()> push_full_state;
  };
  // Handles one announced command: runs it when it is queued or in
  // progress and the controller owns its name.
  void Dispatch(org::salvetto::Tessaly::CommandProxyInterface* command,
                const Effects& effects);

  const Configuration& configuration() const { return *configuration_; }
  const RuntimeState& runtime_state() const { return runtime_state_(); }
  StationMap* station_map() const { return station_map_; }
  const std::shared_ptr<dbus::Bus>& bus() const { return bus_; }

 private:
  template <typename T>
  void Register(const std::string& name);

  std::shared_ptr<dbus::Bus> bus_;
  const Configuration* configuration_;
  RuntimeStateGetter runtime_state_;
  StationMap* station_map_;
  std::map<std::string, std::unique_ptr<ZeqCommand>> commands_;
};

// The results of _apConfiguration._getPsks: the passphrases and their
// switches, read from |configuration|.
stavro::VariantDictionary GetPsksResults(
    const DeviceConfiguration& configuration);

// The 5 GHz channel the mesh uses: 149 where the regulatory rules allow it,
// else 36.
int GetMeshChannel(const RuntimeState* runtime_state);

// Switches the named optional function in |configuration|; false (and a
// warning) for a name outside the supported set. Names are case-sensitive.
bool SetFeatureEnabled(const std::string& name, bool enable,
                       DeviceConfiguration* configuration);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_ZEQ_COMMAND_H_
