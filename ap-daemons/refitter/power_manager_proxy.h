// The platform's power manager (service org.salvetto.PowerManager), which
// restarts the device.

#ifndef AP_DAEMONS_REFITTER_POWER_MANAGER_PROXY_H_
#define AP_DAEMONS_REFITTER_POWER_MANAGER_PROXY_H_

#include <cstdint>

#include "platform/stavro/error.h"

namespace dbus {
class Bus;
class ObjectProxy;
}  // namespace dbus

namespace quorvane {
namespace ap {

class PowerManagerProxyInterface {
 public:
  static constexpr char kServiceName[] = "org.salvetto.PowerManager";
  static constexpr char kObjectPath[] = "/org/salvetto/PowerManager";
  static constexpr char kInterface[] = "org.salvetto.PowerManager";

  virtual ~PowerManagerProxyInterface() = default;

  // Blocks until the power manager answers; false with |error| set when it
  // refuses or is not there.
  virtual bool RequestRestart(int32_t reason, stavro::ErrorPtr* error) = 0;
};

class PowerManagerProxy : public PowerManagerProxyInterface {
 public:
  // |bus| must outlive the proxy.
  explicit PowerManagerProxy(dbus::Bus* bus);
  PowerManagerProxy(const PowerManagerProxy&) = delete;
  PowerManagerProxy& operator=(const PowerManagerProxy&) = delete;

  bool RequestRestart(int32_t reason, stavro::ErrorPtr* error) override;

 private:
  dbus::ObjectProxy* object_proxy_;  // Owned by the bus.
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_REFITTER_POWER_MANAGER_PROXY_H_
