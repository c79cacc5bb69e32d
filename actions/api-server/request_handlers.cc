#include "actions/api-server/request_handlers.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "actions/common/dbus_conversion.h"
#include "ap/common/local_host_names.h"
#include "ap/common/web_origins.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/stavro/json_reader.h"
#include "platform/webserv/request.h"
#include "platform/webserv/response.h"

namespace quorvane {
namespace actions {

namespace {

// The names under which the phone application reaches the device.
const char* const kAcceptedHosts[] = {"localhost", ap::kLocalHostNames[0]};

}  // namespace

HostFieldCheckingRequestHandler::HostFieldCheckingRequestHandler(
    std::unique_ptr<webserv::RequestHandlerInterface> handler)
    : handler_(std::move(handler)) {}

HostFieldCheckingRequestHandler::~HostFieldCheckingRequestHandler() = default;

void HostFieldCheckingRequestHandler::HandleRequest(
    std::unique_ptr<webserv::Request> request,
    std::unique_ptr<webserv::Response> response) {
  const std::string host = request->GetFirstHeader("Host");
  for (const char* accepted : kAcceptedHosts) {
    if (host == accepted) {
      handler_->HandleRequest(std::move(request), std::move(response));
      return;
    }
  }
  LOG_LIMITED(WARNING) << "Refused a request for Host " << base::Quoted(host);
  response->ReplyWithError(400, "Invalid Host header");
}

CorsRequestHandler::CorsRequestHandler(
    bool developer_mode, std::string update_channel,
    std::unique_ptr<webserv::RequestHandlerInterface> handler)
    : developer_mode_(developer_mode),
      update_channel_(std::move(update_channel)),
      handler_(std::move(handler)) {}

CorsRequestHandler::~CorsRequestHandler() = default;

void CorsRequestHandler::HandleRequest(
    std::unique_ptr<webserv::Request> request,
    std::unique_ptr<webserv::Response> response) {
  const std::string origin = request->GetFirstHeader("Origin");
  if (ap::IsAllowedWebOrigin(developer_mode_, update_channel_, origin)) {
    response->AddHeader("Access-Control-Allow-Origin", origin);
  }
  if (request->GetMethod() == "OPTIONS") {
    response->AddHeader("Access-Control-Request-Method", "POST");
    response->AddHeader("Access-Control-Allow-Headers", "X-XSRF-Protection");
  }
  handler_->HandleRequest(std::move(request), std::move(response));
}

JsonRequestHandler::JsonRequestHandler() = default;

JsonRequestHandler::~JsonRequestHandler() = default;

void JsonRequestHandler::HandleRequest(
    std::unique_ptr<webserv::Request> request,
    std::unique_ptr<webserv::Response> response) {
  base::WeakPtr<JsonRequestHandler> weak = weak_ptr_factory_.GetWeakPtr();
  webserv::Request::GetDataAsync(
      std::move(request), std::move(response),
      [weak](std::unique_ptr<webserv::Request> request,
             std::unique_ptr<webserv::Response> response,
             std::vector<uint8_t> data) {
        if (weak) {
          weak->OnRequestData(std::move(request), std::move(response), data);
        }
      },
      [weak](std::unique_ptr<webserv::Request>,
             std::unique_ptr<webserv::Response> response,
             const stavro::Error*) {
        if (weak) response->ReplyWithError(500, "Failed to read request data");
      });
}

void JsonRequestHandler::OnRequestData(
    std::unique_ptr<webserv::Request> request,
    std::unique_ptr<webserv::Response> response,
    const std::vector<uint8_t>& data) {
  nlohmann::json parameters = nlohmann::json::object();
  if (request->GetMethod() != "POST") {
    for (const auto& [name, value] : request->GetQueryFields()) {
      // Each dot nests a dictionary: a name cannot nest deeper than a body.
      if (std::count(name.begin(), name.end(), '.') >= stavro::kMaxJsonDepth) {
        response->ReplyWithError(400, "Invalid request body content");
        return;
      }
      SetValueAtPath(&parameters, name, value);
    }
  } else {
    if (request->GetFirstHeader("X-XSRF-Protection").empty()) {
      response->ReplyWithError(403, "Missing XSRF protection header");
      return;
    }
    if (!data.empty()) {
      parameters = stavro::ParseJson(data);
      if (!parameters.is_object()) {
        response->ReplyWithError(400, "Invalid request body content");
        return;
      }
    }
  }
  std::shared_ptr<webserv::Response> shared_response(std::move(response));
  base::WeakPtr<JsonRequestHandler> weak = weak_ptr_factory_.GetWeakPtr();
  HandleJsonRequest(
      std::move(request), parameters,
      [weak, shared_response](int status, const nlohmann::json& body) {
        if (weak) shared_response->ReplyWithJson(status, body);
      });
}

}  // namespace actions
}  // namespace quorvane
