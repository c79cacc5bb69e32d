#include "platform/stavro/http/blocking_fetch.h"

#include <errno.h>
#include <poll.h>

#include <utility>
#include <vector>

namespace stavro {
namespace http {

namespace {

BlockingFetchResult Failure(const std::string& code,
                            const std::string& message) {
  BlockingFetchResult result;
  result.error_domain = errors::kTransferDomain;
  result.error_code = code;
  result.error_message = message;
  return result;
}

}  // namespace

BlockingFetchResult BlockingFetch(const std::string& url_text,
                                  const BlockingFetchOptions& options,
                                  const std::shared_ptr<TlsContext>& tls) {
  using Clock = std::chrono::steady_clock;
  Url url;
  std::string error;
  if (!ParseUrl(url_text, &url, &error)) {
    return Failure(errors::kUnsupportedUrl, error);
  }
  if (url.tls && !tls) {
    return Failure(errors::kTlsFailed, "No TLS settings for " + url_text);
  }
  std::string request;
  if (!BuildRequest(options.method, url, options.headers, options.user_agent,
                    "", nullptr, &request, &error)) {
    return Failure(errors::kUnsupportedUrl, error);
  }
  std::vector<SocketAddress> addresses;
  const std::string& host =
      options.connect_host.empty() ? url.host : options.connect_host;
  const uint16_t port = options.connect_port ? options.connect_port : url.port;
  if (!ResolveHost(host, port, &addresses, &error)) {
    return Failure(errors::kResolveFailed, error);
  }
  const bool bounded = options.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.timeout;
  HttpExchange exchange(
      url, std::move(request), options.method == request_type::kHead,
      options.max_response_body_size, url.tls ? tls : nullptr);
  HttpExchange::Wait wait = exchange.Start(std::move(addresses));
  while (wait != HttpExchange::Wait::kDone) {
    int wait_ms = -1;
    if (bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (left.count() <= 0) {
        BlockingFetchResult result =
            Failure(errors::kTimedOut,
                    "No whole answer within " +
                        std::to_string(options.timeout.count()) + " ms");
        result.answered = exchange.answered();
        return result;
      }
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    pollfd descriptor = {};
    descriptor.fd = exchange.fd();
    descriptor.events = wait == HttpExchange::Wait::kRead ? POLLIN : POLLOUT;
    int ready = poll(&descriptor, 1, wait_ms);
    if (ready < 0 && errno != EINTR) {
      return Failure(errors::kReceiveFailed, "poll failed");
    }
    if (ready > 0) wait = exchange.Continue();
  }
  BlockingFetchResult result;
  result.response = exchange.TakeResponse();
  result.error_domain = exchange.error_domain();
  result.error_code = exchange.error_code();
  result.error_message = exchange.error_message();
  result.answered = exchange.answered();
  return result;
}

}  // namespace http
}  // namespace stavro
