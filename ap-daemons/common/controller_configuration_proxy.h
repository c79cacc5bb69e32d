// Client binding of the controller's configuration object
// (org.salvetto.ap.Controller.Configuration on
// /org/salvetto/ap/Controller/Configuration of org.salvetto.ap.Controller).

#ifndef AP_DAEMONS_COMMON_CONTROLLER_CONFIGURATION_PROXY_H_
#define AP_DAEMONS_COMMON_CONTROLLER_CONFIGURATION_PROXY_H_

#include <cstdint>
#include <vector>

#include "platform/stavro/error.h"

namespace dbus {
class Bus;
class ObjectProxy;
}  // namespace dbus

namespace org {
namespace salvetto {
namespace ap {
namespace Controller {

extern const char kServiceName[];
extern const char kConfigurationPath[];
extern const char kConfigurationInterface[];

// Blocking calls of the configuration interface. A call fails when it ends
// in an error reply (whose chain lands in `error`), times out, finds no
// controller, or gets a reply of the wrong shape. `timeout_ms` of -1 is the
// bus's default method timeout.
class ConfigurationProxy {
 public:
  // `bus` is connected and outlives the proxy.
  explicit ConfigurationProxy(dbus::Bus* bus);
  ConfigurationProxy(const ConfigurationProxy&) = delete;
  ConfigurationProxy& operator=(const ConfigurationProxy&) = delete;

  // The serialized DeviceConfiguration.
  bool Get(std::vector<uint8_t>* configuration, stavro::ErrorPtr* error,
           int timeout_ms = -1);
  // Hands a serialized DeviceConfiguration to the controller, which replies
  // once it has stored and applied it.
  bool Set(const std::vector<uint8_t>& configuration, stavro::ErrorPtr* error,
           int timeout_ms = -1);
  bool GetSetupCompleted(bool* setup_completed, stavro::ErrorPtr* error,
                         int timeout_ms = -1);

 private:
  dbus::ObjectProxy* proxy_;
};

}  // namespace Controller
}  // namespace ap
}  // namespace salvetto
}  // namespace org

#endif  // AP_DAEMONS_COMMON_CONTROLLER_CONFIGURATION_PROXY_H_
