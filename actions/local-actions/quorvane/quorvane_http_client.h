// The HTTP client of nearhand on the platform's transport: JSON requests to
// devices on the LAN, with a 30 s time-out and answers of at most 256 KiB.

#ifndef ACTIONS_LOCAL_ACTIONS_QUORVANE_QUORVANE_HTTP_CLIENT_H_
#define ACTIONS_LOCAL_ACTIONS_QUORVANE_QUORVANE_HTTP_CLIENT_H_

#include <memory>
#include <string>

#include "actions/local-actions/http_client.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/http/http_transport.h"

namespace quorvane {
namespace actions {

// A LAN device has no business sending more: a full bridge answers its 63
// lights or its 200 scenes in well under 100 KiB. An answer is read whole
// and parsed into a tree several times its size, every 10 s for the lights.
constexpr size_t kMaxAnswerSize = 256 * 1024;
// And of at most this many JSON values (a full bridge's lights or scenes
// are some 5,000): many small ones inside the size would still make a tree
// of megabytes.
constexpr size_t kMaxAnswerValues = 10000;

class QuorvaneHttpClient : public HttpClient {
 public:
  // The platform's default transport.
  QuorvaneHttpClient();
  explicit QuorvaneHttpClient(
      std::shared_ptr<stavro::http::Transport> transport);
  QuorvaneHttpClient(const QuorvaneHttpClient&) = delete;
  QuorvaneHttpClient& operator=(const QuorvaneHttpClient&) = delete;
  ~QuorvaneHttpClient() override;

  // HttpClient:
  void PostJson(const std::string& url, const nlohmann::json* body,
                SuccessCallback success_callback,
                ErrorCallback error_callback) override;
  void PutJson(const std::string& url, const nlohmann::json* body,
               SuccessCallback success_callback,
               ErrorCallback error_callback) override;
  void Get(const std::string& url, SuccessCallback success_callback,
           ErrorCallback error_callback) override;

 private:
  // |secret_answer|: the answer's text stays out of errors and logs.
  void OnResponse(bool secret_answer, SuccessCallback success_callback,
                  ErrorCallback error_callback,
                  stavro::http::RequestID request_id,
                  std::unique_ptr<stavro::http::Response> response);
  void OnError(ErrorCallback error_callback, stavro::http::RequestID request_id,
               const stavro::Error* error);
  stavro::http::SuccessCallback BindResponse(bool secret_answer,
                                             SuccessCallback success_callback,
                                             ErrorCallback error_callback);
  stavro::http::ErrorCallback BindError(ErrorCallback error_callback);

  std::shared_ptr<stavro::http::Transport> transport_;
  base::WeakPtrFactory<QuorvaneHttpClient> weak_factory_{this};
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_QUORVANE_QUORVANE_HTTP_CLIENT_H_
