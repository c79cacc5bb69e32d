// Tells whether the wall clock has been set from the network, as the
// time-synchronisation daemon tlsdate reports it, and calls back once it is.

#ifndef AP_COMMON_SYSTEM_CLOCK_CLIENT_H_
#define AP_COMMON_SYSTEM_CLOCK_CLIENT_H_

#include <memory>
#include <string>

#include "platform/base/callback.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"

namespace dbus {
class Bus;
class ObjectProxy;
class Signal;
}  // namespace dbus

namespace quorvane {
namespace ap {

class SystemClockClient {
 public:
  static constexpr char kServiceName[] = "org.torproject.tlsdate";
  static constexpr char kObjectPath[] = "/org/torproject/tlsdate";
  static constexpr char kInterface[] = "org.torproject.tlsdate";
  // The source tlsdate names when the clock came from the network.
  static constexpr char kNetworkSource[] = "network";

  explicit SystemClockClient(std::shared_ptr<dbus::Bus> bus);
  SystemClockClient(const SystemClockClient&) = delete;
  SystemClockClient& operator=(const SystemClockClient&) = delete;
  virtual ~SystemClockClient();

  // Asks tlsdate where the clock was last set from (blocking). On success
  // fills the outs and returns true; otherwise leaves them untouched.
  virtual bool GetLastSyncInfo(bool* synchronized, std::string* source,
                               base::Time* time);
  // True once the clock was seen set from the network; asks tlsdate until
  // then.
  virtual bool HasNetworkTime();
  // Runs `callback` once, as soon as the clock is known to come from the
  // network: right after the signal connection when it already does,
  // otherwise at the first "network" time update. One callback at a time.
  virtual void RegisterNetworkTimeCallback(base::OnceClosure callback);

 private:
  void OnSignalConnected(const std::string& interface_name,
                         const std::string& signal_name, bool success);
  void OnTimeUpdated(dbus::Signal* signal);
  void RunCallback();

  std::shared_ptr<dbus::Bus> bus_;
  bool has_network_time_ = false;
  dbus::ObjectProxy* tlsdate_proxy_;
  base::OnceClosure network_time_callback_;
  base::WeakPtrFactory<SystemClockClient> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_SYSTEM_CLOCK_CLIENT_H_
