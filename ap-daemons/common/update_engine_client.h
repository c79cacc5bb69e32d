// Client of the platform's update engine: its status (with a short status
// word), its status signal, update checks, the channel and the cohort hint.

#ifndef AP_DAEMONS_COMMON_UPDATE_ENGINE_CLIENT_H_
#define AP_DAEMONS_COMMON_UPDATE_ENGINE_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"

namespace dbus {
class Bus;
class Message;
class ObjectProxy;
class Response;
class Signal;
}  // namespace dbus

namespace quorvane {
namespace ap {

struct UpdateEngineStatus {
  // The engine's status name, "UPDATE_STATUS_...".
  std::string current_operation;
  // Null when the engine never checked.
  base::Time last_checked_time;
  double progress = 0.0;
  std::string new_version;
  int64_t new_size = 0;
  // idle, checking, waiting, downloading, updating, updated or unknown.
  std::string status;
};

class UpdateEngineClient {
 public:
  using StatusCallback = std::function<void(const UpdateEngineStatus&)>;

  static constexpr char kServiceName[] = "org.salvetto.UpdateEngine";
  static constexpr char kObjectPath[] = "/org/salvetto/UpdateEngine";
  static constexpr char kInterface[] = "org.salvetto.UpdateEngineInterface";

  // Opens a connection of its own to the system bus; does not talk to the
  // engine yet.
  UpdateEngineClient();
  // Talks to the engine over |bus|, which the caller keeps connected.
  explicit UpdateEngineClient(std::shared_ptr<dbus::Bus> bus);
  UpdateEngineClient(const UpdateEngineClient&) = delete;
  UpdateEngineClient& operator=(const UpdateEngineClient&) = delete;
  virtual ~UpdateEngineClient();

  // Each call blocks until the engine answers; true when it did.
  virtual bool GetStatus(UpdateEngineStatus* status);
  virtual bool AttemptUpdate();
  virtual bool AttemptUpdateWithUrl(const std::string& url);
  // The first registration connects to the engine's StatusUpdate signal and
  // then hands every callback the status read once connected; later
  // callbacks get the signals that follow.
  virtual void RegisterStatusCallback(StatusCallback callback);
  virtual bool SetCohortHint(const std::string& hint);
  virtual bool SetChannel(const std::string& channel);
  // The channel the engine updates to, and the installed one.
  virtual bool GetTargetChannel(std::string* channel);
  virtual bool GetCurrentChannel(std::string* channel);

  static std::string GetStatusName(const UpdateEngineStatus& status);
  // The status a GetStatus reply or a StatusUpdate signal carries; false
  // when it carries none.
  static bool ReadStatus(dbus::Message* message, UpdateEngineStatus* status);

 private:
  void OnStatusUpdate(dbus::Signal* signal);
  void OnStatusUpdateConnected(const std::string& interface,
                               const std::string& signal, bool connected);
  void RunCallbacks(const UpdateEngineStatus& status);
  bool GetChannel(bool current, std::string* channel);

  std::shared_ptr<dbus::Bus> bus_;
  // Whether |bus_| is the client's own connection, to be shut down with it.
  bool owns_bus_;
  dbus::ObjectProxy* proxy_ = nullptr;  // Owned by |bus_|.
  std::vector<StatusCallback> callbacks_;
  base::WeakPtrFactory<UpdateEngineClient> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_UPDATE_ENGINE_CLIENT_H_
