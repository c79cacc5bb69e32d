// One request that blocks the calling thread until its answer, for the
// threaded daemons, which have no message loop: the same HTTP/1.1 and TLS
// as the loop's transport, driven by poll().

#ifndef PLATFORM_STAVRO_HTTP_BLOCKING_FETCH_H_
#define PLATFORM_STAVRO_HTTP_BLOCKING_FETCH_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/stavro/http/http_exchange.h"
#include "platform/stavro/http/http_transport.h"

namespace stavro {
namespace http {

struct BlockingFetchOptions {
  std::string method = request_type::kGet;
  HeaderList headers;
  std::string user_agent;
  // Bounds the connection, the handshake and the answer (not the lookup of
  // the host's address); zero for no bound.
  std::chrono::milliseconds timeout{0};
  size_t max_response_body_size = kDefaultMaxResponseBodySize;
  // Where to connect in place of the URL's host and port (empty: the URL's);
  // the Host header, the server name and the certificate check keep the
  // URL's host.
  std::string connect_host;
  uint16_t connect_port = 0;
};

struct BlockingFetchResult {
  // The answer, or null and the failure.
  std::unique_ptr<Response> response;
  std::string error_domain;
  std::string error_code;
  std::string error_message;
  // An answer's head arrived (also when its body was then refused).
  bool answered = false;
};

// |tls| for https URLs (shared by threads); null refuses them.
BlockingFetchResult BlockingFetch(const std::string& url,
                                  const BlockingFetchOptions& options,
                                  const std::shared_ptr<TlsContext>& tls);

}  // namespace http
}  // namespace stavro

#endif  // PLATFORM_STAVRO_HTTP_BLOCKING_FETCH_H_
