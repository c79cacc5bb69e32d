// Follows the cloud-registration daemon's Status. Every report other than
// "invalid_credentials" has the controller publish its whole cloud state, so
// the cloud gets it whenever the daemon (re)connects. "invalid_credentials"
// means the cloud no longer accepts the device: the controller asks the
// management API whether the device may reset itself to its factory state,
// emits "ap-factory-reset" when it may, and otherwise restarts the daemon's
// job half an hour later so that it tries again.

#ifndef AP_DAEMONS_CONTROLLER_CLOUD_REGISTRATION_TRACKER_H_
#define AP_DAEMONS_CONTROLLER_CLOUD_REGISTRATION_TRACKER_H_

#include <functional>
#include <memory>
#include <string>

#include "ap-daemons/common/api_environment.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/error.h"
#include "platform/stavro/http/http_transport.h"

namespace org {
namespace salvetto {
namespace Tessaly {
class ManagerProxy;
class ObjectManagerProxy;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {

extern const char kFactoryResetEvent[];

class CloudRegistrationTracker {
 public:
  struct Hooks {
    // The controller's full cloud-state push.
    std::function<void()> push_full_state;
    // The API environment of the current configuration.
    std::function<ApiEnvironment()> current_environment;
    // The daemon's HTTP transport, which the permission request goes
    // through.
    std::function<std::shared_ptr<stavro::http::Transport>()> http_transport;
  };

  // 30 minutes and a whole number of minutes from 0 to 5, drawn anew each
  // time.
  static base::TimeDelta RandomRetryDelay();

  // |object_manager| must outlive the tracker; its Manager callbacks are the
  // tracker's from now on. Upstart calls wait at most |upstart_timeout_ms|
  // (the bus default when -1).
  CloudRegistrationTracker(
      org::salvetto::Tessaly::ObjectManagerProxy* object_manager, Hooks hooks,
      std::function<base::TimeDelta()> retry_delay = RandomRetryDelay,
      int upstart_timeout_ms = -1);
  CloudRegistrationTracker(const CloudRegistrationTracker&) = delete;
  CloudRegistrationTracker& operator=(const CloudRegistrationTracker&) = delete;
  ~CloudRegistrationTracker();

  void OnTessalyManagerAdded(org::salvetto::Tessaly::ManagerProxy* manager);
  void OnTessalyPropertyChanged(org::salvetto::Tessaly::ManagerProxy* manager,
                                const std::string& name);
  // Asks the management API whether the device may reset itself.
  void CheckScourall(const std::string& reason);
  void RetryCheckScourall(const std::string& reason);
  // The delayed restart of the cloud-registration daemon's job.
  void RestartTessaly();
  void InitiateScourall();

  bool restart_pending() const { return scourall_restart_pending_; }
  int check_count() const { return scourall_check_count_; }

 private:
  void OnCheckScourallSuccess(stavro::http::RequestID request_id,
                              std::unique_ptr<stavro::http::Response> response);
  void OnCheckScourallFailure(stavro::http::RequestID request_id,
                              const stavro::Error* error);
  void ScheduleRestart();
  // Starts the board's cloud-registration job; a failed start is tried
  // again after the retry delay, so the daemon is never left stopped.
  void StartCloudRegistrationJob();

  org::salvetto::Tessaly::ObjectManagerProxy* object_manager_;
  Hooks hooks_;
  std::function<base::TimeDelta()> retry_delay_;
  int upstart_timeout_ms_;

  // A restart of the cloud-registration job is scheduled.
  bool scourall_restart_pending_ = false;
  // Permission checks since the last "connected".
  int scourall_check_count_ = 0;
  // The one pending retry: of the permission check, of the job's restart
  // or of its start. Scheduling another replaces it, so retries never
  // multiply; "connected" and a started job stop it.
  base::OneShotTimer retry_timer_;

  base::WeakPtrFactory<CloudRegistrationTracker> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_CLOUD_REGISTRATION_TRACKER_H_
