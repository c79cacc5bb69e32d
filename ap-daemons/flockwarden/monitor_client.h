// The monitor's SetSalt, through which a node of a group takes over the
// root's station-identifier salt.

#ifndef AP_DAEMONS_FLOCKWARDEN_MONITOR_CLIENT_H_
#define AP_DAEMONS_FLOCKWARDEN_MONITOR_CLIENT_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/stavro/error.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class MonitorClient {
 public:
  explicit MonitorClient(std::shared_ptr<dbus::Bus> bus);
  virtual ~MonitorClient();

  // Blocks until the monitor answers (the bus's default timeout).
  virtual bool SetSalt(const std::vector<uint8_t>& salt,
                       stavro::ErrorPtr* error);

 private:
  std::shared_ptr<dbus::Bus> bus_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_MONITOR_CLIENT_H_
