// steerling: the wireless optimizer. It holds org.salvetto.ap.WirelessOptimizer
// (with no objects of its own) and runs two services over the private radio
// interfaces, client steering and the station event uploader, switched and
// tuned while it runs by the runtime flags of org.salvetto.ap.Flags.

#ifndef AP_DAEMONS_STEERLING_OPTIMIZER_DAEMON_H_
#define AP_DAEMONS_STEERLING_OPTIMIZER_DAEMON_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/steerling/hostapd_interface.h"
#include "ap-daemons/steerling/service.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/daemons/dbus_daemon.h"

namespace dbus {
class ObjectProxy;
}  // namespace dbus

namespace kestro {
class NetlinkManager;
}  // namespace kestro

namespace quorvane {
namespace ap {

constexpr char kWirelessOptimizerServiceName[] =
    "org.salvetto.ap.WirelessOptimizer";
constexpr char kWirelessOptimizerObjectManagerPath[] =
    "/org/salvetto/ap/WirelessOptimizer";

// The command-line settings.
struct OptimizerFlags {
  bool enable_connection_event_stats = true;
  int32_t connection_event_upload_period = 300;
  bool enable_client_steering = false;
  int32_t client_steering_interval = 600;
  int32_t client_steering_poll_interval = 60;
  int32_t client_steering_root_lqm_floor = 30;
  int32_t client_steering_child_lqm_floor = 40;
  int32_t client_steering_lqm_hysteresis = 15;
  bool is_root = true;
};

// Hands each entry of |flags| (in key order) to the services whose name the
// key contains: the key equal to the name switches the service with
// "enabled" or "disabled", any other such key goes to OnFlagChanged.
void DispatchFlags(const std::map<std::string, std::string>& flags,
                   const std::vector<Service*>& services);

class OptimizerDaemon : public stavro::DBusServiceDaemon {
 public:
  explicit OptimizerDaemon(const OptimizerFlags& flags);
  OptimizerDaemon(const OptimizerDaemon&) = delete;
  OptimizerDaemon& operator=(const OptimizerDaemon&) = delete;
  ~OptimizerDaemon() override;

 protected:
  int OnInit() override;

 private:
  class FlagsProperties;

  void OnFlagsChanged(const std::string& property_name);
  // Hands one serialized message to the uploader, blocking.
  bool RecordOfflineData(const std::string& type_url, const std::string& bytes);

  const OptimizerFlags flags_;
  kestro::NetlinkManager* netlink_manager_ = nullptr;
  dbus::ObjectProxy* tallyrum_proxy_ = nullptr;  // Owned by the bus.
  std::unique_ptr<FlagsProperties> flags_properties_;
  // Destroyed after the services, which hold it by pointer.
  HostapdInterface hostapd_;
  std::vector<std::unique_ptr<Service>> services_;

  base::WeakPtrFactory<OptimizerDaemon> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_STEERLING_OPTIMIZER_DAEMON_H_
