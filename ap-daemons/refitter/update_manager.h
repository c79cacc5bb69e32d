// The update policy: when the update engine is asked for an update, and when
// the device reboots into an installed one. A blocking update (the access-
// point management API says so), a node that lost its mesh root, or any
// failure on the way to a decision reboots at once; otherwise the reboot
// waits for a minimum delay and then for an idle WAN. It also keeps a mesh
// child's cohort hint in step with its root's software version, and is the
// only writer of UpdateRequired.

#ifndef AP_DAEMONS_REFITTER_UPDATE_MANAGER_H_
#define AP_DAEMONS_REFITTER_UPDATE_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ap/proto/storage.pb.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/error.h"
#include "platform/stavro/http/http_transport.h"

namespace base {
class OneShotTimer;
}  // namespace base

namespace quorvane {
namespace ap {

class GroupMonitorProxyInterface;
class KestroClient;
class PowerManagerProxyInterface;
class SysInfoProvider;
class UpdateEngineClient;
struct UpdateEngineStatus;

// Text from the network or the cloud as it goes into a log line: its start
// only, quoted, so that it can neither flood the log nor forge a line.
std::string LoggedText(const std::string& text);

class UpdateManager {
 public:
  using UpdateRequiredSetter = std::function<void(bool)>;

  // What the power manager is told about the restart: a software update.
  static constexpr int32_t kRestartReasonUpdate = 1;
  // The update server of a debug build, on the device itself.
  static constexpr char kDebugUpdateUrl[] = "http://127.0.0.1:1234/update";

  // |reboot_timer| and |update_engine| are the daemon's and must outlive the
  // policy; the rest is owned from here on. Sets UpdateRequired to true and
  // may already ask for an update (an online WAN).
  UpdateManager(base::TimeDelta reboot_delay, bool debug_build,
                base::OneShotTimer* reboot_timer,
                UpdateRequiredSetter set_update_required,
                UpdateEngineClient* update_engine,
                std::unique_ptr<KestroClient> kestro_client,
                std::unique_ptr<GroupMonitorProxyInterface> group_monitor,
                std::unique_ptr<PowerManagerProxyInterface> power_manager,
                std::unique_ptr<SysInfoProvider> sys_info,
                std::shared_ptr<stavro::http::Transport> transport);
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;
  ~UpdateManager();

  void OnUpdateEngineStatus(const UpdateEngineStatus& status);
  void OnConfigurationChanged(const DeviceConfiguration& configuration);
  void OnWanIdleChanged(bool idle);

 private:
  void OnConnectionStateChanged(const std::string& state);
  void OnGroupMonitorPropertyChanged(const std::string& name);
  void OnGroupMonitorOwnerChanged(const std::string& old_owner,
                                  const std::string& new_owner);
  void AttemptUpdate();
  // Asks the management API whether the installed update is blocking.
  void CheckUpdateRequired();
  void OnHttpSuccess(stavro::http::RequestID request_id,
                     std::unique_ptr<stavro::http::Response> response);
  void OnHttpError(stavro::http::RequestID request_id,
                   const stavro::Error* error);
  void OnRebootDelayExpired();
  void UpdateCohortHint();
  void Reboot();

  const base::TimeDelta reboot_delay_;
  const bool debug_build_;
  bool reboot_delay_expired_ = false;
  bool wan_idle_ = false;
  bool lost_ = false;
  std::string root_software_version_;
  base::OneShotTimer* reboot_timer_;
  UpdateRequiredSetter set_update_required_;
  UpdateEngineClient* update_engine_;
  std::unique_ptr<KestroClient> kestro_client_;
  std::unique_ptr<GroupMonitorProxyInterface> group_monitor_;
  std::unique_ptr<PowerManagerProxyInterface> power_manager_;
  std::optional<DeviceConfiguration> configuration_;
  std::unique_ptr<SysInfoProvider> sys_info_;
  std::shared_ptr<stavro::http::Transport> transport_;
  base::WeakPtrFactory<UpdateManager> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_REFITTER_UPDATE_MANAGER_H_
