// The default transport: libcurl's multi interface driven by the message
// loop. libcurl tells us which sockets to watch and when its next timeout
// falls due; the loop's descriptor watchers and one delayed task hand control
// back to it. No threads, no polling.

#ifndef PLATFORM_STAVRO_HTTP_CURL_TRANSPORT_H_
#define PLATFORM_STAVRO_HTTP_CURL_TRANSPORT_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/stavro/http/http_transport.h"

typedef void CURLM;
typedef void CURL;

namespace stavro {
namespace http {

class CurlConnection;

class CurlTransport : public Transport {
 public:
  // Use Create: the transport hands out weak references to itself.
  explicit CurlTransport(base::MessageLoop* loop);
  ~CurlTransport() override;

  static std::shared_ptr<CurlTransport> Create(base::MessageLoop* loop);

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
  // Loads libcurl and makes the multi handle with the first connection.
  bool EnsureMulti(ErrorPtr* error);

  struct PendingRequest {
    std::shared_ptr<CurlConnection> connection;
    SuccessCallback success_callback;
    ErrorCallback error_callback;
  };
  struct SocketWatches {
    base::MessageLoop::WatchId read = base::MessageLoop::kNullWatchId;
    base::MessageLoop::WatchId write = base::MessageLoop::kNullWatchId;
  };

  static int OnSocket(CURL* easy, int fd, int what, void* transport,
                      void* socket_data);
  static int OnTimer(CURLM* multi, long timeout_ms, void* transport);

  void WatchSocket(int fd, int what);
  void UnwatchSocket(int fd);
  // Hands an event (or the timeout) to libcurl, then finishes what is done.
  void OnSocketEvent(int fd, int event_mask);
  void ProcessCompletedTransfers();
  void RemoveRequest(RequestID request_id);

  base::MessageLoop* loop_;
  CURLM* multi_ = nullptr;
  base::TimeDelta default_timeout_;
  std::string ca_file_;
  size_t max_response_body_size_ = kDefaultMaxResponseBodySize;
  RequestID last_request_id_ = 0;
  std::map<RequestID, PendingRequest> requests_;
  std::map<int, SocketWatches> sockets_;
  base::MessageLoop::TaskId timer_task_ = base::MessageLoop::kNullTaskId;
};

}  // namespace http
}  // namespace stavro

#endif  // PLATFORM_STAVRO_HTTP_CURL_TRANSPORT_H_
