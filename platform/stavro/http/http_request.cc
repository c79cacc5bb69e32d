#include "platform/stavro/http/http_request.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/stavro/http/http_exchange.h"
#include "platform/stavro/json_reader.h"

namespace stavro {
namespace http {

namespace {

std::string ToLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(c));
  return text;
}

// "application/json; charset=utf-8" -> "application/json".
std::string MimeTypeOf(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  size_t begin = type.find_first_not_of(" \t");
  size_t end = type.find_last_not_of(" \t");
  if (begin == std::string::npos) return "";
  return ToLower(type.substr(begin, end - begin + 1));
}

}  // namespace

Request::Request(const std::string& url, const std::string& method,
                 std::shared_ptr<Transport> transport)
    : url_(url), method_(method), transport_(std::move(transport)) {}

void Request::AddHeader(const std::string& name, const std::string& value) {
  headers_.emplace_back(name, value);
}

void Request::AddHeaders(const HeaderList& headers) {
  headers_.insert(headers_.end(), headers.begin(), headers.end());
}

void Request::SetContentType(const std::string& content_type) {
  AddHeader(request_header::kContentType, content_type);
}

void Request::SetAccept(const std::string& accept) {
  AddHeader(request_header::kAccept, accept);
}

RequestID Request::Send(SuccessCallback success_callback,
                        ErrorCallback error_callback) {
  ErrorPtr error;
  std::shared_ptr<Connection> connection = transport_->CreateConnection(
      url_, method_, headers_, user_agent_, referer_, &error);
  if (!connection) {
    if (!error) {
      Error::AddTo(&error, errors::kDomain, errors::kRequestFailed,
                   "Failed to create a connection");
    }
    std::shared_ptr<Error> shared_error(error.release());
    transport_->RunCallbackAsync(
        [shared_error, error_callback = std::move(error_callback)] {
          error_callback(0, shared_error.get());
        });
    return 0;
  }
  if (body_) connection->SetRequestData(*body_);
  if (max_response_body_size_) {
    connection->SetMaxResponseBodySize(*max_response_body_size_);
  }
  if (budget_) connection->SetResponseBodyBudget(budget_);
  return transport_->StartAsyncTransfer(std::move(connection),
                                        std::move(success_callback),
                                        std::move(error_callback));
}

RequestID SendRequest(const std::string& method, const std::string& url,
                      const std::string& data, const std::string& mime_type,
                      const HeaderList& headers,
                      std::shared_ptr<Transport> transport,
                      SuccessCallback success_callback,
                      ErrorCallback error_callback) {
  Request request(url, method, std::move(transport));
  request.AddHeaders(headers);
  if (!mime_type.empty()) request.SetContentType(mime_type);
  request.SetBody(data);
  return request.Send(std::move(success_callback), std::move(error_callback));
}

RequestID SendRequestWithNoData(const std::string& method,
                                const std::string& url,
                                const HeaderList& headers,
                                std::shared_ptr<Transport> transport,
                                SuccessCallback success_callback,
                                ErrorCallback error_callback) {
  Request request(url, method, std::move(transport));
  request.AddHeaders(headers);
  return request.Send(std::move(success_callback), std::move(error_callback));
}

RequestID Get(const std::string& url, const HeaderList& headers,
              std::shared_ptr<Transport> transport,
              SuccessCallback success_callback, ErrorCallback error_callback) {
  return SendRequestWithNoData(
      request_type::kGet, url, headers, std::move(transport),
      std::move(success_callback), std::move(error_callback));
}

RequestID PostText(const std::string& url, const std::string& data,
                   const std::string& mime_type, const HeaderList& headers,
                   std::shared_ptr<Transport> transport,
                   SuccessCallback success_callback,
                   ErrorCallback error_callback) {
  return SendRequest(request_type::kPost, url, data, mime_type, headers,
                     std::move(transport), std::move(success_callback),
                     std::move(error_callback));
}

std::string EncodeFormData(const FormFieldList& fields) {
  std::string data;
  for (const auto& field : fields) {
    if (!data.empty()) data += '&';
    data += PercentEncode(field.first) + "=" + PercentEncode(field.second);
  }
  return data;
}

RequestID PostFormData(const std::string& url, const FormFieldList& fields,
                       const HeaderList& headers,
                       std::shared_ptr<Transport> transport,
                       SuccessCallback success_callback,
                       ErrorCallback error_callback) {
  return PostText(url, EncodeFormData(fields),
                  mime::kApplicationWwwFormUrlEncoded, headers,
                  std::move(transport), std::move(success_callback),
                  std::move(error_callback));
}

RequestID PostJson(const std::string& url, const nlohmann::json* json,
                   const HeaderList& headers,
                   std::shared_ptr<Transport> transport,
                   SuccessCallback success_callback,
                   ErrorCallback error_callback) {
  return SendRequest(request_type::kPost, url, json ? json->dump() : "",
                     mime::kApplicationJson, headers, std::move(transport),
                     std::move(success_callback), std::move(error_callback));
}

RequestID PutJson(const std::string& url, const nlohmann::json* json,
                  const HeaderList& headers,
                  std::shared_ptr<Transport> transport,
                  SuccessCallback success_callback,
                  ErrorCallback error_callback) {
  return SendRequest(request_type::kPut, url, json ? json->dump() : "",
                     mime::kApplicationJson, headers, std::move(transport),
                     std::move(success_callback), std::move(error_callback));
}

std::optional<nlohmann::json> ParseJsonResponse(const Response* response,
                                                int* status_code,
                                                ErrorPtr* error) {
  if (!response) return std::nullopt;
  if (status_code) *status_code = response->GetStatusCode();
  std::string mime_type = MimeTypeOf(response->GetContentType());
  if (mime_type != mime::kApplicationJson && mime_type != mime::kTextPlain) {
    Error::AddTo(
        error, errors::kDomain, "non_json_content_type",
        "Unexpected response content type: " + response->GetContentType());
    return std::nullopt;
  }
  nlohmann::json json = ParseJson(response->GetData());
  if (json.is_discarded()) {
    Error::AddTo(error, errors::kDomain, "json_parse_error",
                 "Response is not valid JSON");
    return std::nullopt;
  }
  if (!json.is_object()) {
    Error::AddTo(error, errors::kDomain, "json_object_expected",
                 "Response is not a JSON object");
    return std::nullopt;
  }
  return json;
}

}  // namespace http
}  // namespace stavro
