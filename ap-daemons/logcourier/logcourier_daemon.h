// logcourier: the daemon through which the monitor and the wireless
// optimizer hand their telemetry to the cloud's metric and log service. It
// exports org.salvetto.ap.Tallyrum.Manager (RecordMetric,
// RecordStructuredData, RecordOfflineData), hands every call to the
// uploader, runs the cloud command that provisions its OAuth2 refresh token
// and publishes whether it holds one as cloud state.

#ifndef AP_DAEMONS_LOGCOURIER_LOGCOURIER_DAEMON_H_
#define AP_DAEMONS_LOGCOURIER_LOGCOURIER_DAEMON_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/timer.h"
#include "platform/dbus/object_path.h"
#include "platform/metrics/metrics_library.h"
#include "platform/stavro/any.h"
#include "platform/stavro/daemons/dbus_daemon.h"
#include "platform/stavro/dbus/dbus_object.h"

namespace org {
namespace salvetto {
namespace Tessaly {
class CommandProxyInterface;
class CommandWatcher;
class ManagerProxy;
class ObjectManagerProxy;
}  // namespace Tessaly

namespace ap {
namespace Tallyrum {

constexpr char kServiceName[] = "org.salvetto.ap.Tallyrum";
constexpr char kObjectManagerPath[] = "/org/salvetto/ap/Tallyrum";
constexpr char kManagerPath[] = "/org/salvetto/ap/Tallyrum/Manager";
constexpr char kManagerInterface[] = "org.salvetto.ap.Tallyrum.Manager";

// The methods of org.salvetto.ap.Tallyrum.Manager; each always succeeds.
class ManagerInterface {
 public:
  virtual ~ManagerInterface() = default;
  virtual void RecordMetric(const std::string& name,
                            const std::map<std::string, std::string>& labels,
                            const stavro::Any& value) = 0;
  virtual void RecordOfflineData(const std::string& type_url,
                                 const std::vector<uint8_t>& data) = 0;
  virtual void RecordStructuredData(const std::string& type_url,
                                    const std::vector<uint8_t>& data) = 0;
};

// Serves a ManagerInterface on a D-Bus object.
class ManagerAdaptor {
 public:
  explicit ManagerAdaptor(ManagerInterface* interface)
      : interface_(interface) {}
  ManagerAdaptor(const ManagerAdaptor&) = delete;
  ManagerAdaptor& operator=(const ManagerAdaptor&) = delete;

  void RegisterWithDBusObject(stavro::dbus_utils::DBusObject* object);

 private:
  ManagerInterface* interface_;
};

}  // namespace Tallyrum
}  // namespace ap
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

class CloudDevice;
class OAuth2Manager;
class SystemClockClient;
class Uploader;

extern const char kConfigurationFile[];
extern const char kConfigurationOverrideFile[];
extern const char kRefreshTokenFile[];
extern const char kSetCredentialsCommand[];
extern const char kCredentialsStateKey[];

class Daemon : public stavro::DBusServiceDaemon,
               public org::salvetto::ap::Tallyrum::ManagerInterface {
 public:
  Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() override;

  // org::salvetto::ap::Tallyrum::ManagerInterface:
  void RecordMetric(const std::string& name,
                    const std::map<std::string, std::string>& labels,
                    const stavro::Any& value) override;
  void RecordOfflineData(const std::string& type_url,
                         const std::vector<uint8_t>& data) override;
  void RecordStructuredData(const std::string& type_url,
                            const std::vector<uint8_t>& data) override;

 protected:
  int OnInit() override;
  void OnShutdown(int* exit_code) override;
  void RegisterDBusObjectsAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer) override;

 private:
  void ConfigureUploader();
  void OnUploadTimer();
  void OnManagerAdded();
  void OnCommandAdded(org::salvetto::Tessaly::CommandProxyInterface* command);
  void OnRefreshTokenFetched(
      const dbus::ObjectPath& path,
      org::salvetto::Tessaly::CommandProxyInterface* command,
      const std::string& command_id, bool success);
  void UpdateCredentialsState(bool provisioned);
  // What the cloud is told: a refresh token is held and no code exchange
  // has failed or been refused since the last one that succeeded.
  bool IsProvisioned() const;

  std::unique_ptr<org::salvetto::ap::Tallyrum::ManagerAdaptor> adaptor_;
  std::unique_ptr<stavro::dbus_utils::DBusObject> dbus_object_;
  std::unique_ptr<org::salvetto::Tessaly::ObjectManagerProxy>
      cloud_object_manager_;
  std::unique_ptr<org::salvetto::Tessaly::CommandWatcher> command_watcher_;
  std::unique_ptr<Uploader> uploader_;
  base::RepeatingTimer upload_timer_;
  std::unique_ptr<CloudDevice> cloud_device_;
  std::unique_ptr<OAuth2Manager> oauth2_manager_;
  metrics::MetricsLibrary metrics_library_;
  std::unique_ptr<SystemClockClient> system_clock_client_;
  // A credentials command asked for an exchange that has not succeeded (yet).
  bool awaiting_code_ = false;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_LOGCOURIER_LOGCOURIER_DAEMON_H_
