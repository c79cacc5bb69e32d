#include "ap-daemons/portico/device_request_handlers.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "ap-daemons/portico/api_server_daemon.h"
#include "ap/common/cloud_device.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/scoped_dbus_error.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kAudioVisualService[] = "org.salvetto.ap.AudioVisual";
constexpr char kAudioVisualPath[] = "/org/salvetto/ap/AudioVisual/Manager";
constexpr char kAudioVisualInterface[] = "org.salvetto.ap.AudioVisual.Manager";
constexpr char kSetupActivity[] = "setup_activity";

std::string MessageOf(const stavro::ErrorPtr& error) {
  return error ? error->GetMessage() : std::string();
}

// A non-empty string member.
bool GetNonEmptyString(const nlohmann::json& input, const char* key,
                       std::string* value) {
  return GetStringMember(input, key, value) && !value->empty();
}

}  // namespace

RegisterDeviceRequestHandler::RegisterDeviceRequestHandler(
    CloudDevice* cloud_device)
    : cloud_device_(cloud_device) {
  metrics_.Init();
}

int RegisterDeviceRequestHandler::Finish(RegisterDeviceResult result,
                                         int status) {
  metrics_.SendEnumToVIX(kRegisterDeviceResultMetric, result,
                         kRegisterDeviceResultMax);
  return status;
}

int RegisterDeviceRequestHandler::HandleJsonRequest(
    const webserv::Request& /*request*/, const nlohmann::json& input,
    nlohmann::json* output) {
  SendLocalApiEvent(&metrics_, kLocalApiEventRequest);
  std::string display_name;
  if (!GetNonEmptyString(input, "displayName", &display_name)) {
    LOG_LIMITED(WARNING) << "Missing or empty display name";
    return Finish(kRegisterDeviceMissingDisplayName, 400);
  }
  std::string ticket_id;
  if (!GetNonEmptyString(input, "ticketId", &ticket_id)) {
    LOG_LIMITED(WARNING) << "Missing or empty ticket ID";
    return Finish(kRegisterDeviceMissingTicketId, 400);
  }
  std::string device_id;
  stavro::ErrorPtr error;
  if (!cloud_device_->CheckDeviceRegistered(&device_id, &error)) {
    LOG_LIMITED(WARNING) << "Unable to check registration status: "
                         << MessageOf(error);
    (*output)["errorMessage"] = MessageOf(error);
    return Finish(kRegisterDeviceCheckFailed, 500);
  }
  if (!device_id.empty()) {
    LOG_LIMITED(WARNING) << "Device already registered";
    return Finish(kRegisterDeviceAlreadyRegistered, 403);
  }
  if (!cloud_device_->SetName(display_name, &error)) {
    LOG_LIMITED(WARNING) << "Unable to set display name: " << MessageOf(error);
    (*output)["errorMessage"] = MessageOf(error);
    return Finish(kRegisterDeviceSetNameFailed, 400);
  }
  (*output)["ticketId"] = ticket_id;
  if (!cloud_device_->RegisterDevice(ticket_id, &device_id, &error)) {
    LOG_LIMITED(WARNING) << "Registration call failed: " << MessageOf(error);
    (*output)["errorMessage"] = MessageOf(error);
    return Finish(kRegisterDeviceRegistrationFailed, 500);
  }
  (*output)["deviceId"] = device_id;
  return Finish(kRegisterDeviceSuccess, 200);
}

SetLedStateRequestHandler::SetLedStateRequestHandler(
    std::shared_ptr<dbus::Bus> bus)
    : bus_(std::move(bus)) {}

int SetLedStateRequestHandler::HandleJsonRequest(
    const webserv::Request& /*request*/, const nlohmann::json& input,
    nlohmann::json* /*output*/) {
  std::string name;
  if (!GetNonEmptyString(input, "name", &name)) {
    LOG_LIMITED(WARNING) << "Missing name";
    return 400;
  }
  if (name != kSetupActivity) {
    LOG_LIMITED(WARNING) << "Unsupported name " << name;
    return 400;
  }
  // The timeout travels as a decimal string; a JSON number is refused.
  std::string timeout_text;
  unsigned timeout = 0;
  if (!GetNonEmptyString(input, "timeoutSeconds", &timeout_text) ||
      !base::StringToUint(timeout_text, &timeout)) {
    LOG_LIMITED(WARNING) << "Missing timeout";
    return 400;
  }
  dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
      kAudioVisualService, dbus::ObjectPath(kAudioVisualPath));
  dbus::MethodCall call(*proxy, kAudioVisualInterface, "SetLedState");
  dbus::MessageWriter writer(&call);
  writer.AppendString(kSetupActivity);
  writer.AppendString("");
  writer.AppendUint32(timeout);
  dbus::ScopedDBusError error;
  if (!proxy->CallMethodAndBlockWithErrorDetails(
          &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, &error)) {
    LOG_LIMITED(WARNING) << "Failed to apply led state of " << name << ": "
                         << (error.is_set() ? error.message() : "no reply");
    return 500;
  }
  return 200;
}

}  // namespace ap
}  // namespace quorvane
