// portico: the device's HTTP API for the phone application, served through
// the web router.

#ifndef AP_DAEMONS_PORTICO_API_SERVER_DAEMON_H_
#define AP_DAEMONS_PORTICO_API_SERVER_DAEMON_H_

#include <memory>
#include <string>

#include "platform/metrics/metrics_library.h"
#include "platform/stavro/daemons/dbus_daemon.h"

namespace attestation {
class DBusProxy;
}  // namespace attestation

namespace org {
namespace salvetto {
namespace Tessaly {
class ObjectManagerProxy;
}  // namespace Tessaly
namespace ap {
namespace Diagnostics {
class ObjectManagerProxy;
}  // namespace Diagnostics
}  // namespace ap
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class CloudDevice;
class ConfigurationMonitor;
class LocalApiServer;
class UpdateEngineClient;
class UpdateManagerProxy;

constexpr char kApiServerServiceName[] = "org.salvetto.ap.ApiServer";

constexpr char kLocalApiEventMetric[] = "AccessPoint.LocalApi.Event";
// Samples of kLocalApiEventMetric.
enum LocalApiEvent {
  kLocalApiEventRequest = 0,
  kLocalApiEventMax = 2,  // Exclusive maximum.
};
void SendLocalApiEvent(metrics::MetricsLibraryInterface* metrics,
                       LocalApiEvent sample);

class ApiServerDaemon : public stavro::DBusServiceDaemon {
 public:
  ApiServerDaemon();
  ApiServerDaemon(const ApiServerDaemon&) = delete;
  ApiServerDaemon& operator=(const ApiServerDaemon&) = delete;
  ~ApiServerDaemon() override;

  metrics::MetricsLibrary* metrics() { return &metrics_; }

 protected:
  void OnShutdown(int* exit_code) override;
  void RegisterDBusObjectsAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer) override;

 private:
  std::unique_ptr<LocalApiServer> local_api_server_;
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy>
      cloud_object_manager_;
  std::unique_ptr<org::salvetto::ap::Diagnostics::ObjectManagerProxy>
      diagnostics_object_manager_;
  std::unique_ptr<attestation::DBusProxy> attestation_;
  std::unique_ptr<ConfigurationMonitor> configuration_monitor_;
  std::unique_ptr<CloudDevice> cloud_device_;
  std::unique_ptr<UpdateManagerProxy> update_manager_;
  std::unique_ptr<UpdateEngineClient> update_engine_;
  metrics::MetricsLibrary metrics_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_PORTICO_API_SERVER_DAEMON_H_
