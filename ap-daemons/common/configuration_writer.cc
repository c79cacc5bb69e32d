#include "ap-daemons/common/configuration_writer.h"

#include <cstdint>
#include <string>
#include <vector>

#include "ap-daemons/common/controller_configuration_proxy.h"

namespace quorvane {
namespace ap {

bool SetDeviceConfiguration(dbus::Bus* bus,
                            const DeviceConfiguration& configuration,
                            stavro::ErrorPtr* error) {
  std::string serialized;
  if (!configuration.SerializeToString(&serialized)) return false;
  org::salvetto::ap::Controller::ConfigurationProxy proxy(bus);
  return proxy.Set(std::vector<uint8_t>(serialized.begin(), serialized.end()),
                   error);
}

}  // namespace ap
}  // namespace quorvane
