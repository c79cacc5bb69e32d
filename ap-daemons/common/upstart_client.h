// A small blocking client of the init system Upstart over D-Bus: emits events
// and starts and stops jobs by name.

#ifndef AP_DAEMONS_COMMON_UPSTART_CLIENT_H_
#define AP_DAEMONS_COMMON_UPSTART_CLIENT_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/stavro/error.h"

namespace dbus {
class Bus;
class ObjectProxy;
}  // namespace dbus

namespace quorvane {
namespace ap {

// The job of the cloud-registration daemon on this board: most boards run
// "tessaly"; a board whose hardware id ("quorsystem hwid") names VESK runs
// "vesk_device_config" in its place. Runs the tool.
std::string CloudRegistrationJob();

// Every call blocks the calling thread until Upstart answers or the call
// timeout passes; an error reply, a missing service and a timeout all count
// as failure. The client opens its own private connection to the system bus,
// so a slow Upstart holds up only its caller. Make one for an operation or
// keep one for a daemon's life; it is used by one thread only and needs a
// current message loop.
class UpstartClient {
 public:
  // Upstart's answer to the start of a job that runs already.
  static constexpr char kAlreadyStartedError[] =
      "com.ubuntu.Upstart0_6.Error.AlreadyStarted";
  // libdbus's default call timeout.
  static constexpr int kDefaultTimeoutMs = -1;

  // `timeout_ms` bounds each call.
  explicit UpstartClient(int timeout_ms = kDefaultTimeoutMs);
  UpstartClient(const UpstartClient&) = delete;
  UpstartClient& operator=(const UpstartClient&) = delete;
  // Shuts the private connection down and waits for that.
  ~UpstartClient();

  // Whether the client's connection to the bus is up.
  bool IsConnected() const;

  // The job's object, or null when the call failed or its reply did not
  // hold one object path. The proxy belongs to the client's connection.
  dbus::ObjectProxy* GetJobByName(const std::string& job_name,
                                  stavro::ErrorPtr* error);

  // Emits `event_name` with `environment` ("NAME=value" entries). With
  // `wait`, Upstart answers once the jobs the event starts or stops are
  // done, so true means the event was handled completely.
  bool EmitEvent(const std::string& event_name,
                 const std::vector<std::string>& environment, bool wait);

  // Starts the job with an empty environment. A job that runs already is
  // refused by Upstart with `kAlreadyStartedError` in `error`.
  bool StartJob(const std::string& job_name, bool wait,
                stavro::ErrorPtr* error = nullptr);

  // Appends a proxy per running instance of the job, in Upstart's order.
  // False when the job is unknown, the call failed or the reply was not one
  // list of object paths.
  bool GetAllInstances(const std::string& job_name, stavro::ErrorPtr* error,
                       std::vector<dbus::ObjectProxy*>* instances);

  // Stops every instance of the job in order; gives up at the first that
  // fails. True also when none runs.
  bool StopJob(const std::string& job_name, bool wait);

 private:
  int timeout_ms_;
  std::shared_ptr<dbus::Bus> bus_;
  dbus::ObjectProxy* upstart_proxy_ = nullptr;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_UPSTART_CLIENT_H_
