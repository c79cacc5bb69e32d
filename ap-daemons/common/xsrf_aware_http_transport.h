// An HTTP transport that adds fixed request headers to every request made
// through it and otherwise hands everything to the transport it wraps. The
// daemons send X-XSRF-Protection this way, which the nodes' local API asks
// of every JSON request other than GET.

#ifndef AP_DAEMONS_COMMON_XSRF_AWARE_HTTP_TRANSPORT_H_
#define AP_DAEMONS_COMMON_XSRF_AWARE_HTTP_TRANSPORT_H_

#include <memory>
#include <string>

#include "platform/stavro/http/http_transport.h"

namespace quorvane {
namespace ap {

// The header and value the daemons add.
extern const char kXsrfProtectionHeader[];
extern const char kXsrfProtectionValue[];

class XsrfAwareHttpTransport : public stavro::http::Transport {
 public:
  XsrfAwareHttpTransport(std::shared_ptr<stavro::http::Transport> transport,
                         stavro::http::HeaderList extra_headers);
  XsrfAwareHttpTransport(const XsrfAwareHttpTransport&) = delete;
  XsrfAwareHttpTransport& operator=(const XsrfAwareHttpTransport&) = delete;
  ~XsrfAwareHttpTransport() override;

  // The wrapped transport's connection with the extra headers first, in
  // their order, then the request's own; nothing is merged, so a request
  // that names an extra header itself sends it twice.
  std::shared_ptr<stavro::http::Connection> CreateConnection(
      const std::string& url, const std::string& method,
      const stavro::http::HeaderList& headers, const std::string& user_agent,
      const std::string& referer, stavro::ErrorPtr* error) override;

  // Forwarded unchanged.
  void RunCallbackAsync(base::OnceClosure callback) override;
  stavro::http::RequestID StartAsyncTransfer(
      std::shared_ptr<stavro::http::Connection> connection,
      stavro::http::SuccessCallback success_callback,
      stavro::http::ErrorCallback error_callback) override;
  bool CancelRequest(stavro::http::RequestID request_id) override;
  void SetDefaultTimeout(base::TimeDelta timeout) override;

  void UseCustomCertificate(const std::string& ca_file) override;
  void SetDefaultMaxResponseBodySize(size_t bytes) override;

  // The platform's default transport with X-XSRF-Protection: 1.
  static std::shared_ptr<XsrfAwareHttpTransport> CreateDefault();

 private:
  std::shared_ptr<stavro::http::Transport> transport_;
  const stavro::http::HeaderList extra_headers_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_XSRF_AWARE_HTTP_TRANSPORT_H_
