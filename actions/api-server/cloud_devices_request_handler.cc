#include "actions/api-server/cloud_devices_request_handler.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "actions/api-server/managed_object_watcher.h"
#include "actions/cloud-actions/cloud_actions_service.h"
#include "actions/common/action.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/stavro/dbus/dbus_method_call.h"
#include "platform/stavro/json_reader.h"
#include "platform/webserv/request.h"

namespace quorvane {
namespace actions {

namespace {

namespace service = org::salvetto::actions::CloudActions;

nlohmann::json ErrorBody(const std::string& code, const std::string& message) {
  return {{"error_code", code}, {"error_message", message}};
}

}  // namespace

CloudDevicesRequestHandler::CloudDevicesRequestHandler(
    ManagedObjectWatcher* cloud_actions_object_manager)
    : cloud_actions_object_manager_(cloud_actions_object_manager) {}

CloudDevicesRequestHandler::~CloudDevicesRequestHandler() = default;

void CloudDevicesRequestHandler::HandleJsonRequest(
    std::unique_ptr<webserv::Request> request, const nlohmann::json& parameters,
    ReplyCallback reply) {
  const std::string& method = request->GetMethod();
  if (method == "OPTIONS") {
    reply(200, nlohmann::json::object());
    return;
  }
  if (method != "POST") {
    LOG_LIMITED(WARNING) << "Method " << base::Quoted(method)
                         << " not allowed";
    reply(401, nlohmann::json::object());
    return;
  }
  auto url = parameters.find("url");
  if (url == parameters.end() || !url->is_string()) {
    reply(400, ErrorBody(kInvalidArguments, "Endpoint URL not specified"));
    return;
  }
  auto cloud_method = parameters.find("method");
  if (cloud_method == parameters.end() || !cloud_method->is_string()) {
    reply(400, ErrorBody(kInvalidArguments, "Method not specified"));
    return;
  }
  auto body = parameters.find("body");
  if (body == parameters.end() || !body->is_object()) {
    reply(400, ErrorBody(kInvalidArguments, "Request body not specified"));
    return;
  }
  // The body came from the JSON reader: its text is valid UTF-8.
  const std::string body_text = body->dump();

  dbus::ObjectProxy* cloud_actions =
      cloud_actions_object_manager_->GetObjectProxy();
  if (!cloud_actions) {
    reply(500,
          ErrorBody(kInternalError, "Cloud actions daemon is not running"));
    return;
  }
  base::WeakPtr<CloudDevicesRequestHandler> weak =
      weak_ptr_factory_.GetWeakPtr();
  stavro::dbus_utils::CallMethod<int32_t, std::string>(
      cloud_actions, service::kManagerInterface,
      service::kRedirectRequestMethod,
      [weak, reply](int32_t status, const std::string& text) {
        if (!weak) return;
        // A reply that is not JSON is passed on as null.
        nlohmann::json value = stavro::ParseJson(text);
        if (value.is_discarded()) value = nullptr;
        reply(200, {{"status_code", status}, {"body", std::move(value)}});
      },
      [weak, reply](const stavro::Error* error) {
        if (!weak) return;
        const std::string code = error ? error->GetCode() : kInternalError;
        reply(code == kInvalidArguments ? 400 : 500,
              ErrorBody(code, error ? error->GetMessage() : std::string()));
      },
      url->get<std::string>(), cloud_method->get<std::string>(), body_text);
}

}  // namespace actions
}  // namespace quorvane
