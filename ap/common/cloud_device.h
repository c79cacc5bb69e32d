// The device's registration with the cloud, as the cloud-registration daemon
// holds it: register, rename, ask whether and as what the device is
// registered, and its model. Each operation is one blocking D-Bus call on
// the daemon's Manager.

#ifndef AP_COMMON_CLOUD_DEVICE_H_
#define AP_COMMON_CLOUD_DEVICE_H_

#include <string>

#include "platform/stavro/error.h"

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

// The error of every operation while the daemon does not serve its Manager.
extern const char kServiceUnavailableErrorCode[];

class CloudDevice {
 public:
  // |object_manager| is the daemon's own and must outlive this object.
  explicit CloudDevice(
      org::salvetto::Tessaly::ObjectManagerProxy* object_manager);
  CloudDevice(const CloudDevice&) = delete;
  CloudDevice& operator=(const CloudDevice&) = delete;
  virtual ~CloudDevice();

  // Registers the device with the ticket; |device_id| gets the cloud's
  // identifier of the device.
  virtual bool RegisterDevice(const std::string& ticket_id,
                              std::string* device_id, stavro::ErrorPtr* error);
  // Renames the device; its description and location stay as they are.
  virtual bool SetName(const std::string& name, stavro::ErrorPtr* error);
  virtual bool CheckDeviceRegistered(std::string* device_id,
                                     stavro::ErrorPtr* error);
  // The model identifier the daemon reports.
  virtual bool GetModelId(std::string* model_id, stavro::ErrorPtr* error);

  // The Manager, or null with the error {"ap", "service_unavailable",
  // "Tessaly is not available"} while the daemon does not serve it.
  org::salvetto::Tessaly::ManagerProxy* GetManagerProxy(
      stavro::ErrorPtr* error);

 private:
  org::salvetto::Tessaly::ObjectManagerProxy* object_manager_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_CLOUD_DEVICE_H_
