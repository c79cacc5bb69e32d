#include "ap-daemons/flockwarden/group_request_handlers.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "ap-daemons/common/local_api_server.h"
#include "platform/base/logging.h"
#include "platform/stavro/json_reader.h"
#include "platform/webserv/request.h"
#include "platform/webserv/response.h"

namespace quorvane {
namespace ap {

GroupConfigurationRequestHandler::GroupConfigurationRequestHandler(
    std::unique_ptr<Group> group)
    : group_(std::move(group)) {}

GroupConfigurationRequestHandler::~GroupConfigurationRequestHandler() = default;

void GroupConfigurationRequestHandler::HandleRequest(
    std::unique_ptr<webserv::Request> /*request*/,
    std::unique_ptr<webserv::Response> response) {
  std::string bundle;
  if (!group_->GetGroupConfiguration(&bundle)) {
    LOG_LIMITED(WARNING) << "Failed to retrieve group configuration";
    response->ReplyWithError(500, "Configuration retrieval failed");
    return;
  }
  response->ReplyWithJson(200, {{"groupConfiguration", bundle}});
}

JoinGroupRequestHandler::JoinGroupRequestHandler(std::unique_ptr<Group> group)
    : group_(std::move(group)) {}

JoinGroupRequestHandler::~JoinGroupRequestHandler() = default;

void JoinGroupRequestHandler::HandleRequest(
    std::unique_ptr<webserv::Request> request,
    std::unique_ptr<webserv::Response> response) {
  auto weak = weak_factory_.GetWeakPtr();
  webserv::Request::GetDataAsync(
      std::move(request), std::move(response),
      [weak](std::unique_ptr<webserv::Request> request,
             std::unique_ptr<webserv::Response> response,
             std::vector<uint8_t> data) {
        if (weak)
          weak->OnRequestDataRead(std::move(request), std::move(response),
                                  data);
      },
      [weak](std::unique_ptr<webserv::Request>,
             std::unique_ptr<webserv::Response> response,
             const stavro::Error*) {
        if (weak) weak->OnRequestDataFailed(std::move(response));
      });
}

void JoinGroupRequestHandler::OnRequestDataFailed(
    std::unique_ptr<webserv::Response> response) {
  LOG_LIMITED(WARNING) << "Failed to parse request";
  response->ReplyWithError(500, "Failed to read request data");
}

void JoinGroupRequestHandler::OnRequestDataRead(
    std::unique_ptr<webserv::Request> request,
    std::unique_ptr<webserv::Response> response,
    const std::vector<uint8_t>& body) {
  if (request->GetFirstHeader("X-XSRF-Protection").empty()) {
    LOG_LIMITED(WARNING) << "Missing XSRF protection header";
    response->ReplyWithError(403, "Missing XSRF protection header");
    return;
  }
  nlohmann::json input = nlohmann::json::object();
  if (!body.empty()) {
    input = stavro::ParseJson(body);
    if (input.is_discarded() || !input.is_object()) {
      LOG_LIMITED(WARNING) << "Failed to parse request body";
      response->ReplyWithError(400, "Invalid request body content");
      return;
    }
  }
  struct Member {
    const char* name;
    const char* log;
    const char* reply;
    std::string value;
  };
  Member members[] = {
      {"groupConfiguration", "Missing or empty group configuration",
       "Missing group configuration", ""},
      {"kek", "Missing or empty KEK", "Missing KEK", ""},
      {"mac", "Missing or empty MAC", "Missing MAC", ""},
  };
  for (Member& member : members) {
    if (!GetStringMember(input, member.name, &member.value) ||
        member.value.empty()) {
      LOG_LIMITED(WARNING) << member.log;
      response->ReplyWithError(400, member.reply);
      return;
    }
  }
  // The join keeps the response until it reports, up to its time limit.
  std::shared_ptr<webserv::Response> pending(std::move(response));
  group_->Join(
      members[1].value, members[2].value, members[0].value,
      [pending](JoinResult result) { OnJoinCompleted(pending, result); });
}

void JoinGroupRequestHandler::OnJoinCompleted(
    std::shared_ptr<webserv::Response> response, JoinResult result) {
  nlohmann::json body = nlohmann::json::object();
  int status = 500;
  switch (result) {
    case kJoinSucceeded:
      status = 200;
      break;
    case kJoinInProgress:
      status = 503;
      break;
    case kJoinInvalidInput:
      status = 400;
      break;
    case kJoinConfigurationUnavailable:
    case kJoinApplyFailed:
      break;
    case kJoinMeshTimeout:
    case kJoinMeshNotFound:
      body["result"] = "meshNotFound";
      break;
    case kJoinInvalidKey:
      body["result"] = "invalidKey";
      break;
    case kJoinValidationFailed:
      body["result"] = "validationFailed";
      break;
  }
  response->ReplyWithJson(status, body);
}

}  // namespace ap
}  // namespace quorvane
