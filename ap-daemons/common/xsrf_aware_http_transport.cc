#include "ap-daemons/common/xsrf_aware_http_transport.h"

#include <utility>

namespace quorvane {
namespace ap {

const char kXsrfProtectionHeader[] = "X-XSRF-Protection";
const char kXsrfProtectionValue[] = "1";

XsrfAwareHttpTransport::XsrfAwareHttpTransport(
    std::shared_ptr<stavro::http::Transport> transport,
    stavro::http::HeaderList extra_headers)
    : transport_(std::move(transport)),
      extra_headers_(std::move(extra_headers)) {}

XsrfAwareHttpTransport::~XsrfAwareHttpTransport() = default;

std::shared_ptr<stavro::http::Connection>
XsrfAwareHttpTransport::CreateConnection(
    const std::string& url, const std::string& method,
    const stavro::http::HeaderList& headers, const std::string& user_agent,
    const std::string& referer, stavro::ErrorPtr* error) {
  stavro::http::HeaderList all_headers = extra_headers_;
  all_headers.insert(all_headers.end(), headers.begin(), headers.end());
  return transport_->CreateConnection(url, method, all_headers, user_agent,
                                      referer, error);
}

void XsrfAwareHttpTransport::RunCallbackAsync(base::OnceClosure callback) {
  transport_->RunCallbackAsync(std::move(callback));
}

stavro::http::RequestID XsrfAwareHttpTransport::StartAsyncTransfer(
    std::shared_ptr<stavro::http::Connection> connection,
    stavro::http::SuccessCallback success_callback,
    stavro::http::ErrorCallback error_callback) {
  return transport_->StartAsyncTransfer(std::move(connection),
                                        std::move(success_callback),
                                        std::move(error_callback));
}

bool XsrfAwareHttpTransport::CancelRequest(stavro::http::RequestID request_id) {
  return transport_->CancelRequest(request_id);
}

void XsrfAwareHttpTransport::SetDefaultTimeout(base::TimeDelta timeout) {
  transport_->SetDefaultTimeout(timeout);
}

void XsrfAwareHttpTransport::UseCustomCertificate(
    const std::string& ca_file) {
  transport_->UseCustomCertificate(ca_file);
}

void XsrfAwareHttpTransport::SetDefaultMaxResponseBodySize(size_t bytes) {
  transport_->SetDefaultMaxResponseBodySize(bytes);
}

// static
std::shared_ptr<XsrfAwareHttpTransport>
XsrfAwareHttpTransport::CreateDefault() {
  return std::make_shared<XsrfAwareHttpTransport>(
      stavro::http::Transport::CreateDefault(),
      stavro::http::HeaderList{{kXsrfProtectionHeader, kXsrfProtectionValue}});
}

}  // namespace ap
}  // namespace quorvane
