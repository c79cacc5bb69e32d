#include "actions/local-actions/quorvane/quorvane_http_client.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "actions/local-actions/outside_text.h"
#include "platform/base/callback.h"
#include "platform/base/free_memory.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/stavro/http/http_request.h"
#include "platform/stavro/json_reader.h"

namespace quorvane {
namespace actions {

namespace {

constexpr base::TimeDelta kTimeout = base::TimeDelta::Seconds(30);
constexpr char kPutContentType[] = "application/json; charset=utf-8";
// An answer that leaves the heap grown by a tree of some hundred KiB.
constexpr size_t kLargeAnswerSize = 32 * 1024;

// The answer as JSON when it says it is JSON or plain text; nothing
// otherwise (logged, the text itself only when it may be shown).
std::optional<nlohmann::json> ParseResponse(const std::string& content_type,
                                            const std::string& body,
                                            bool secret_answer) {
  if (content_type != "application/json" && content_type != "text/plain") {
    LOG_LIMITED(ERROR) << "Unexpected response content type: "
                       << base::Quoted(CutOutsideText(content_type));
    return std::nullopt;
  }
  nlohmann::json value =
      stavro::ParseJson(body, stavro::kMaxJsonDepth, kMaxAnswerValues);
  if (value.is_discarded()) {
    LOG_LIMITED(ERROR) << "Error invalid JSON occurred parsing JSON string "
                       << (secret_answer ? std::string("(not shown)")
                                         : base::Quoted(CutOutsideText(body)));
    return std::nullopt;
  }
  return value;
}

}  // namespace

QuorvaneHttpClient::QuorvaneHttpClient()
    : QuorvaneHttpClient(stavro::http::Transport::CreateDefault()) {}

QuorvaneHttpClient::QuorvaneHttpClient(
    std::shared_ptr<stavro::http::Transport> transport)
    : transport_(std::move(transport)) {
  transport_->SetDefaultTimeout(kTimeout);
  transport_->SetDefaultMaxResponseBodySize(kMaxAnswerSize);
}

QuorvaneHttpClient::~QuorvaneHttpClient() {
  weak_factory_.InvalidateWeakPtrs();
}

stavro::http::SuccessCallback QuorvaneHttpClient::BindResponse(
    bool secret_answer, SuccessCallback success_callback,
    ErrorCallback error_callback) {
  return base::BindWeak(weak_factory_.GetWeakPtr(),
                        &QuorvaneHttpClient::OnResponse, secret_answer,
                        std::move(success_callback), std::move(error_callback));
}

stavro::http::ErrorCallback QuorvaneHttpClient::BindError(
    ErrorCallback error_callback) {
  return base::BindWeak(weak_factory_.GetWeakPtr(),
                        &QuorvaneHttpClient::OnError,
                        std::move(error_callback));
}

void QuorvaneHttpClient::PostJson(const std::string& url,
                                  const nlohmann::json* body,
                                  SuccessCallback success_callback,
                                  ErrorCallback error_callback) {
  // A POST pairs with a bridge: its answer carries the new credential.
  stavro::http::PostJson(
      url, body, {}, transport_,
      BindResponse(true, std::move(success_callback), error_callback),
      BindError(error_callback));
}

void QuorvaneHttpClient::PutJson(const std::string& url,
                                 const nlohmann::json* body,
                                 SuccessCallback success_callback,
                                 ErrorCallback error_callback) {
  stavro::http::SendRequest(
      stavro::http::request_type::kPut, url, body ? body->dump() : "",
      kPutContentType, {}, transport_,
      BindResponse(false, std::move(success_callback), error_callback),
      BindError(error_callback));
}

void QuorvaneHttpClient::Get(const std::string& url,
                             SuccessCallback success_callback,
                             ErrorCallback error_callback) {
  stavro::http::Get(
      url, {}, transport_,
      BindResponse(false, std::move(success_callback), error_callback),
      BindError(error_callback));
}

void QuorvaneHttpClient::OnResponse(
    bool secret_answer, SuccessCallback success_callback,
    ErrorCallback error_callback, stavro::http::RequestID /*request_id*/,
    std::unique_ptr<stavro::http::Response> response) {
  // The status does not count: a bridge's errors arrive as JSON.
  bool large = false;
  {
    std::string content_type = response->GetHeader("Content-Type");
    const std::string body = response->ExtractDataAsString();
    response.reset();
    large = body.size() >= kLargeAnswerSize;
    std::optional<nlohmann::json> value =
        ParseResponse(content_type, body, secret_answer);
    if (value) {
      success_callback(*value);
    } else {
      error_callback(ActionError{kParsingError,
                                 secret_answer ? "" : CutOutsideText(body)});
    }
  }
  // The answer and its tree are gone: what they took goes back to the
  // system rather than staying in the heap until the next poll.
  if (large) base::ReleaseFreeMemory();
}

void QuorvaneHttpClient::OnError(ErrorCallback error_callback,
                                 stavro::http::RequestID /*request_id*/,
                                 const stavro::Error* error) {
  error_callback(ActionError{error->GetCode(), error->GetMessage()});
}

}  // namespace actions
}  // namespace quorvane
