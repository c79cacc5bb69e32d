#include "ap/common/cloud_device.h"

#include "ap/common/tessaly_proxy.h"

namespace quorvane {
namespace ap {

const char kServiceUnavailableErrorCode[] = "service_unavailable";

namespace {

constexpr char kErrorDomain[] = "ap";

}  // namespace

CloudDevice::CloudDevice(
    org::salvetto::Tessaly::ObjectManagerProxy* object_manager)
    : object_manager_(object_manager) {}

CloudDevice::~CloudDevice() = default;

org::salvetto::Tessaly::ManagerProxy* CloudDevice::GetManagerProxy(
    stavro::ErrorPtr* error) {
  org::salvetto::Tessaly::ManagerProxy* manager =
      object_manager_ ? object_manager_->GetManagerProxy() : nullptr;
  if (!manager) {
    stavro::Error::AddTo(error, kErrorDomain, kServiceUnavailableErrorCode,
                         "Tessaly is not available");
  }
  return manager;
}

bool CloudDevice::RegisterDevice(const std::string& ticket_id,
                                 std::string* device_id,
                                 stavro::ErrorPtr* error) {
  auto* manager = GetManagerProxy(error);
  return manager && manager->RegisterDevice(ticket_id, device_id, error);
}

bool CloudDevice::SetName(const std::string& name, stavro::ErrorPtr* error) {
  auto* manager = GetManagerProxy(error);
  return manager && manager->UpdateDeviceInfo(name, manager->description(),
                                              manager->location(), error);
}

bool CloudDevice::CheckDeviceRegistered(std::string* device_id,
                                        stavro::ErrorPtr* error) {
  auto* manager = GetManagerProxy(error);
  return manager && manager->CheckDeviceRegistered(device_id, error);
}

bool CloudDevice::GetModelId(std::string* model_id, stavro::ErrorPtr* error) {
  auto* manager = GetManagerProxy(error);
  if (!manager) return false;
  *model_id = manager->model_id();
  return true;
}

}  // namespace ap
}  // namespace quorvane
