// What the monitor daemon offers its plugins, its station map and its
// traffic counters: the shared objects of the process and the daemon's
// services (cloud state, cloud commands, uploads, delayed tasks). Everything
// runs on the daemon's one message loop.

#ifndef AP_DAEMONS_MONITOR_MONITOR_H_
#define AP_DAEMONS_MONITOR_MONITOR_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/base/callback.h"
#include "platform/base/time.h"
#include "platform/stavro/any.h"
#include "platform/stavro/variant_dictionary.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace kestro {
class NetlinkManager;
}  // namespace kestro

namespace metrics {
class MetricsLibraryInterface;
}  // namespace metrics

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class DeviceConfiguration;
class KestroClient;
class MetricsProvider;
class MutableStationMap;
class RuntimeState;

class Monitor {
 public:
  // Takes the command object itself, valid until the cloud-registration
  // daemon removes it. The handler ends the command (Complete or Abort).
  using ZeqCommandHandler =
      std::function<void(org::salvetto::Tessaly::CommandProxyInterface*)>;

  virtual ~Monitor() = default;

  virtual std::shared_ptr<dbus::Bus> bus() = 0;
  // Initialised, nl80211 resolved, the "mlme" group joined, started.
  virtual kestro::NetlinkManager* netlink_manager() = 0;
  // The connection-manager client of the running plugin set.
  virtual KestroClient* kestro_client() = 0;
  virtual MutableStationMap* station_map() = 0;
  virtual metrics::MetricsLibraryInterface* metrics_library() = 0;
  // The last configuration and runtime state received; null before the
  // first, never null while plugins run.
  virtual const DeviceConfiguration* configuration() = 0;
  virtual const RuntimeState* runtime_state() = 0;
  virtual MetricsProvider* metrics_provider() = 0;

  // Merges |state| into the cloud-state cache and pushes what changed (or
  // everything, when a full push is due).
  virtual void UpdateZeqState(const stavro::VariantDictionary& state) = 0;
  // A second handler for one name is a programming error.
  virtual void RegisterZeqCommand(const std::string& name,
                                  ZeqCommandHandler handler) = 0;
  virtual void UnregisterZeqCommand(const std::string& name) = 0;

  // Blocking uploads through the uploader; each logs its own failure and
  // returns whether the uploader took the data.
  virtual bool RecordMetric(const std::string& name,
                            const std::map<std::string, std::string>& labels,
                            const stavro::Any& value) = 0;
  virtual bool RecordStructuredData(
      const std::string& type_url,
      const google::protobuf::MessageLite& message) = 0;
  virtual bool RecordOfflineData(
      const std::string& type_url,
      const google::protobuf::MessageLite& message) = 0;

  virtual void PostDelayedTask(base::OnceClosure task,
                               base::TimeDelta delay) = 0;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_MONITOR_H_
