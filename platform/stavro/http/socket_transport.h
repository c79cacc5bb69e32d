// The default transport: HTTP/1.1 on non-blocking sockets watched by the
// message loop, one connection per request, TLS through OpenSSL loaded with
// the first HTTPS request. A host name is resolved on a short-lived thread
// of its own so that a slow resolver never holds the loop; addresses in URLs
// connect at once.

#ifndef PLATFORM_STAVRO_HTTP_SOCKET_TRANSPORT_H_
#define PLATFORM_STAVRO_HTTP_SOCKET_TRANSPORT_H_

#include <map>
#include <memory>
#include <string>

#include "platform/base/message_loop.h"
#include "platform/stavro/http/http_transport.h"

namespace stavro {
namespace http {

class HttpExchange;
class SocketConnection;
class TlsContext;
struct PendingResolution;
struct SocketAddress;

class SocketTransport : public Transport {
 public:
  // Use Create: the transport hands out weak references to itself.
  explicit SocketTransport(base::MessageLoop* loop);
  ~SocketTransport() override;

  static std::shared_ptr<SocketTransport> Create(base::MessageLoop* loop);

  std::shared_ptr<Connection> CreateConnection(const std::string& url,
                                               const std::string& method,
                                               const HeaderList& headers,
                                               const std::string& user_agent,
                                               const std::string& referer,
                                               ErrorPtr* error) override;
  void RunCallbackAsync(base::OnceClosure callback) override;
  RequestID StartAsyncTransfer(std::shared_ptr<Connection> connection,
                               SuccessCallback success_callback,
                               ErrorCallback error_callback) override;
  bool CancelRequest(RequestID request_id) override;
  void SetDefaultTimeout(base::TimeDelta timeout) override;
  void UseCustomCertificate(const std::string& ca_file) override;
  void SetDefaultMaxResponseBodySize(size_t bytes) override;

  size_t PendingRequestCountForTesting() const { return requests_.size(); }

 private:
  struct PendingRequest;

  // Resolves the host, or starts at once for an address.
  void Begin(RequestID id);
  void OnResolved(RequestID id);
  void Connect(RequestID id, std::vector<SocketAddress> addresses);
  // Waits for what the exchange asked, or ends the request.
  void Proceed(RequestID id, int wait);
  void OnReady(RequestID id);
  void OnTimeout(RequestID id);
  // Ends a request with an error of the transfer domain.
  void Fail(RequestID id, const std::string& domain, const std::string& code,
            const std::string& message);
  // Takes the request out of the table and stops what it waits for.
  std::unique_ptr<PendingRequest> Remove(RequestID id);

  base::MessageLoop* loop_;
  base::TimeDelta default_timeout_;
  std::string ca_file_;
  std::shared_ptr<TlsContext> tls_context_;
  size_t max_response_body_size_ = kDefaultMaxResponseBodySize;
  RequestID last_request_id_ = 0;
  std::map<RequestID, std::unique_ptr<PendingRequest>> requests_;
};

}  // namespace http
}  // namespace stavro

#endif  // PLATFORM_STAVRO_HTTP_SOCKET_TRANSPORT_H_
