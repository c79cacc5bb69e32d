// JSON requests to devices on the LAN.

#ifndef ACTIONS_LOCAL_ACTIONS_HTTP_CLIENT_H_
#define ACTIONS_LOCAL_ACTIONS_HTTP_CLIENT_H_

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "actions/common/action.h"

namespace quorvane {
namespace actions {

class HttpClient {
 public:
  // The answer parsed as JSON, whatever its HTTP status.
  using SuccessCallback = std::function<void(const nlohmann::json& response)>;
  // A transport failure (its own code and message) or "parsing_error".
  using ErrorCallback = std::function<void(const ActionError& error)>;

  virtual ~HttpClient() = default;

  // |body| may be null (an empty body). Exactly one callback runs, later,
  // unless the client is destroyed first. The answer to a POST may carry a
  // credential: it never appears in an error or a log.
  virtual void PostJson(const std::string& url, const nlohmann::json* body,
                        SuccessCallback success_callback,
                        ErrorCallback error_callback) = 0;
  virtual void PutJson(const std::string& url, const nlohmann::json* body,
                       SuccessCallback success_callback,
                       ErrorCallback error_callback) = 0;
  virtual void Get(const std::string& url, SuccessCallback success_callback,
                   ErrorCallback error_callback) = 0;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_HTTP_CLIENT_H_
