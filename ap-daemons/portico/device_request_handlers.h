// /api/v1/register-device and /api/v1/set-led-state: what the phone
// application does with the device itself during set-up.

#ifndef AP_DAEMONS_PORTICO_DEVICE_REQUEST_HANDLERS_H_
#define AP_DAEMONS_PORTICO_DEVICE_REQUEST_HANDLERS_H_

#include <memory>

#include "ap-daemons/common/local_api_server.h"
#include "platform/metrics/metrics_library.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class CloudDevice;

constexpr char kRegisterDeviceResultMetric[] =
    "AccessPoint.LocalApi.RegisterDeviceResult";
// Samples of kRegisterDeviceResultMetric.
enum RegisterDeviceResult {
  kRegisterDeviceSuccess = 0,
  kRegisterDeviceMissingDisplayName = 1,
  kRegisterDeviceMissingTicketId = 2,
  kRegisterDeviceCheckFailed = 3,
  kRegisterDeviceAlreadyRegistered = 4,
  kRegisterDeviceSetNameFailed = 5,
  // 6 is not sent.
  kRegisterDeviceRegistrationFailed = 7,
  kRegisterDeviceResultMax = 8,  // Exclusive maximum.
};

// POST {displayName, ticketId}: names the device and registers it with the
// cloud through the cloud-registration daemon.
class RegisterDeviceRequestHandler : public JsonRequestHandler {
 public:
  explicit RegisterDeviceRequestHandler(CloudDevice* cloud_device);

  int HandleJsonRequest(const webserv::Request& request,
                        const nlohmann::json& input,
                        nlohmann::json* output) override;

 private:
  int Finish(RegisterDeviceResult result, int status);

  CloudDevice* cloud_device_;
  metrics::MetricsLibrary metrics_;
};

// POST {name: "setup_activity", timeoutSeconds: "N"}: lights the set-up
// pattern for N seconds through the light daemon.
class SetLedStateRequestHandler : public JsonRequestHandler {
 public:
  explicit SetLedStateRequestHandler(std::shared_ptr<dbus::Bus> bus);

  int HandleJsonRequest(const webserv::Request& request,
                        const nlohmann::json& input,
                        nlohmann::json* output) override;

 private:
  std::shared_ptr<dbus::Bus> bus_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_PORTICO_DEVICE_REQUEST_HANDLERS_H_
