#include "platform/stavro/http/curl_transport.h"

#include <curl/curl.h>

#include <cctype>
#include <utility>

#include "platform/base/logging.h"
#include "platform/stavro/http/curl_library.h"

namespace stavro {
namespace http {

namespace {

std::string TrimLineEnd(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

}  // namespace

// One easy handle with everything it points at.
class CurlConnection : public Connection {
 public:
  CurlConnection(CURL* easy, curl_slist* headers)
      : easy_(easy), headers_(headers) {}
  ~CurlConnection() override {
    Curl()->easy_cleanup(easy_);
    Curl()->slist_free_all(headers_);
  }

  void SetRequestData(std::string data) override {
    body_ = std::move(data);
    has_body_ = true;
  }

  CURL* easy() const { return easy_; }
  bool has_body() const { return has_body_; }
  const std::string& body() const { return body_; }

  void SetMaxResponseBodySize(size_t bytes) override {
    max_response_body_size_ = bytes;
  }
  bool response_too_large() const { return response_too_large_; }
  size_t max_response_body_size() const { return max_response_body_size_; }

  static size_t OnData(char* data, size_t size, size_t count, void* self) {
    auto* connection = static_cast<CurlConnection*>(self);
    size_t bytes = size * count;
    // Refusing the data makes libcurl end the transfer.
    if (bytes > connection->max_response_body_size_ -
                    connection->response_data_.size()) {
      connection->response_too_large_ = true;
      return 0;
    }
    connection->response_data_.append(data, bytes);
    return bytes;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* connection = static_cast<CurlConnection*>(self);
    std::string line = TrimLineEnd(std::string(data, size * count));
    if (line.compare(0, 5, "HTTP/") == 0) {
      // A new status line (after "100 Continue" or a redirect) starts over.
      connection->response_headers_.clear();
      size_t first = line.find(' ');
      size_t second =
          first == std::string::npos ? first : line.find(' ', first + 1);
      connection->status_text_ =
          second == std::string::npos ? "" : line.substr(second + 1);
    } else {
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t value = line.find_first_not_of(" \t", colon + 1);
        connection->response_headers_.emplace_back(
            line.substr(0, colon),
            value == std::string::npos ? "" : line.substr(value));
      }
    }
    return size * count;
  }

  std::unique_ptr<Response> TakeResponse() {
    long status = 0;
    Curl()->easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return std::make_unique<Response>(
        static_cast<int>(status), std::move(status_text_),
        std::move(response_headers_), std::move(response_data_));
  }

 private:
  CURL* easy_;
  curl_slist* headers_;
  std::string body_;
  bool has_body_ = false;
  size_t max_response_body_size_ = kDefaultMaxResponseBodySize;
  bool response_too_large_ = false;
  std::string status_text_;
  HeaderList response_headers_;
  std::string response_data_;
};

std::shared_ptr<Transport> Transport::CreateDefault() {
  base::MessageLoop* loop = base::MessageLoop::current();
  CHECK(loop) << "The HTTP transport needs a message loop";
  return CurlTransport::Create(loop);
}

std::shared_ptr<CurlTransport> CurlTransport::Create(base::MessageLoop* loop) {
  return std::make_shared<CurlTransport>(loop);
}

CurlTransport::CurlTransport(base::MessageLoop* loop) : loop_(loop) {}

bool CurlTransport::EnsureMulti(ErrorPtr* error) {
  if (multi_) return true;
  const CurlLibrary* curl = Curl();
  if (curl) multi_ = curl->multi_init();
  if (!multi_) {
    Error::AddTo(error, errors::kDomain, errors::kRequestFailed,
                 "libcurl is not available");
    return false;
  }
  curl->multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlTransport::OnSocket);
  curl->multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl->multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlTransport::OnTimer);
  curl->multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  return true;
}

CurlTransport::~CurlTransport() {
  // Pending requests end without callbacks.
  std::map<RequestID, PendingRequest> requests;
  requests.swap(requests_);
  for (auto& entry : requests) {
    Curl()->multi_remove_handle(multi_, entry.second.connection->easy());
  }
  requests.clear();
  for (auto& entry : sockets_) {
    if (entry.second.read) loop_->CancelWatch(entry.second.read);
    if (entry.second.write) loop_->CancelWatch(entry.second.write);
  }
  sockets_.clear();
  if (timer_task_) loop_->CancelTask(timer_task_);
  if (multi_) Curl()->multi_cleanup(multi_);
}

std::shared_ptr<Connection> CurlTransport::CreateConnection(
    const std::string& url, const std::string& method,
    const HeaderList& headers, const std::string& user_agent,
    const std::string& referer, ErrorPtr* error) {
  if (!EnsureMulti(error)) return nullptr;
  CURL* easy = Curl()->easy_init();
  if (!easy) {
    Error::AddTo(error, errors::kDomain, errors::kRequestFailed,
                 "Failed to create a libcurl handle");
    return nullptr;
  }
  curl_slist* header_list = nullptr;
  for (const auto& header : headers) {
    header_list = Curl()->slist_append(
        header_list, (header.first + ": " + header.second).c_str());
  }
  // Send bodies at once instead of waiting for "100 Continue".
  header_list = Curl()->slist_append(header_list, "Expect:");
  auto connection = std::make_shared<CurlConnection>(easy, header_list);
  connection->SetMaxResponseBodySize(max_response_body_size_);

  Curl()->easy_setopt(easy, CURLOPT_URL, url.c_str());
  Curl()->easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  Curl()->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Only HTTP and HTTPS, also for redirects; a URL from the network must not
  // reach files or other protocols.
  Curl()->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl()->easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (!user_agent.empty()) {
    Curl()->easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
  }
  if (!referer.empty())
    Curl()->easy_setopt(easy, CURLOPT_REFERER, referer.c_str());
  if (method == request_type::kHead) {
    Curl()->easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != request_type::kGet) {
    Curl()->easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  Curl()->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlConnection::OnData);
  Curl()->easy_setopt(easy, CURLOPT_WRITEDATA, connection.get());
  Curl()->easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlConnection::OnHeader);
  Curl()->easy_setopt(easy, CURLOPT_HEADERDATA, connection.get());
  Curl()->easy_setopt(easy, CURLOPT_PRIVATE, connection.get());
  return connection;
}

void CurlTransport::RunCallbackAsync(base::OnceClosure callback) {
  loop_->PostTask(std::move(callback));
}

RequestID CurlTransport::StartAsyncTransfer(
    std::shared_ptr<Connection> connection, SuccessCallback success_callback,
    ErrorCallback error_callback) {
  auto curl_connection = std::dynamic_pointer_cast<CurlConnection>(connection);
  CHECK(curl_connection) << "Connection made by another transport";
  CURL* easy = curl_connection->easy();
  if (curl_connection->has_body()) {
    const std::string& body = curl_connection->body();
    Curl()->easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                        static_cast<curl_off_t>(body.size()));
    Curl()->easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  }
  Curl()->easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                      static_cast<long>(default_timeout_.InMilliseconds()));
  if (!ca_file_.empty())
    Curl()->easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());

  RequestID id = ++last_request_id_;
  CURLMcode code = Curl()->multi_add_handle(multi_, easy);
  if (code != CURLM_OK) {
    std::shared_ptr<Error> error(Error::Create(errors::kDomain,
                                               errors::kRequestFailed,
                                               Curl()->multi_strerror(code))
                                     .release());
    RunCallbackAsync([id, error, error_callback = std::move(error_callback)] {
      error_callback(id, error.get());
    });
    return id;
  }
  requests_[id] =
      PendingRequest{std::move(curl_connection), std::move(success_callback),
                     std::move(error_callback)};
  return id;
}

bool CurlTransport::CancelRequest(RequestID request_id) {
  if (!requests_.count(request_id)) return false;
  RemoveRequest(request_id);
  return true;
}

void CurlTransport::RemoveRequest(RequestID request_id) {
  auto it = requests_.find(request_id);
  if (it == requests_.end()) return;
  PendingRequest request = std::move(it->second);
  requests_.erase(it);
  Curl()->multi_remove_handle(multi_, request.connection->easy());
}

void CurlTransport::SetDefaultTimeout(base::TimeDelta timeout) {
  default_timeout_ = timeout;
}

void CurlTransport::SetDefaultMaxResponseBodySize(size_t bytes) {
  max_response_body_size_ = bytes;
}

void CurlTransport::UseCustomCertificate(const std::string& ca_file) {
  ca_file_ = ca_file;
}

int CurlTransport::OnSocket(CURL* /*easy*/, int fd, int what, void* transport,
                            void* /*socket_data*/) {
  auto* self = static_cast<CurlTransport*>(transport);
  if (what == CURL_POLL_REMOVE) {
    self->UnwatchSocket(fd);
  } else {
    self->WatchSocket(fd, what);
  }
  return 0;
}

int CurlTransport::OnTimer(CURLM* /*multi*/, long timeout_ms, void* transport) {
  auto* self = static_cast<CurlTransport*>(transport);
  if (self->timer_task_) {
    self->loop_->CancelTask(self->timer_task_);
    self->timer_task_ = base::MessageLoop::kNullTaskId;
  }
  if (timeout_ms < 0) return 0;
  // libcurl may not be re-entered from here: even a zero timeout runs as a
  // task of its own.
  std::weak_ptr<Transport> weak = self->weak_from_this();
  self->timer_task_ = self->loop_->PostDelayedTask(
      [weak] {
        auto transport = std::static_pointer_cast<CurlTransport>(weak.lock());
        if (!transport) return;
        transport->timer_task_ = base::MessageLoop::kNullTaskId;
        transport->OnSocketEvent(CURL_SOCKET_TIMEOUT, 0);
      },
      base::TimeDelta::Milliseconds(timeout_ms));
  return 0;
}

void CurlTransport::WatchSocket(int fd, int what) {
  SocketWatches& watches = sockets_[fd];
  bool want_read = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
  bool want_write = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
  std::weak_ptr<Transport> weak = weak_from_this();
  auto make_callback = [weak, fd](int mask) {
    return [weak, fd, mask] {
      auto transport = std::static_pointer_cast<CurlTransport>(weak.lock());
      if (transport) transport->OnSocketEvent(fd, mask);
    };
  };
  if (want_read && !watches.read) {
    watches.read = loop_->WatchFileDescriptor(
        fd, true, base::MessageLoop::kRead, make_callback(CURL_CSELECT_IN));
  } else if (!want_read && watches.read) {
    loop_->CancelWatch(watches.read);
    watches.read = base::MessageLoop::kNullWatchId;
  }
  if (want_write && !watches.write) {
    watches.write = loop_->WatchFileDescriptor(
        fd, true, base::MessageLoop::kWrite, make_callback(CURL_CSELECT_OUT));
  } else if (!want_write && watches.write) {
    loop_->CancelWatch(watches.write);
    watches.write = base::MessageLoop::kNullWatchId;
  }
}

void CurlTransport::UnwatchSocket(int fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  if (it->second.read) loop_->CancelWatch(it->second.read);
  if (it->second.write) loop_->CancelWatch(it->second.write);
  sockets_.erase(it);
}

void CurlTransport::OnSocketEvent(int fd, int event_mask) {
  int running = 0;
  Curl()->multi_socket_action(multi_, fd, event_mask, &running);
  ProcessCompletedTransfers();
}

void CurlTransport::ProcessCompletedTransfers() {
  // Collect first: a callback may start or cancel requests, or drop the
  // last reference to the transport.
  std::vector<std::pair<RequestID, CURLcode>> done;
  int queued = 0;
  while (CURLMsg* message = Curl()->multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* connection = nullptr;
    Curl()->easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &connection);
    for (const auto& entry : requests_) {
      if (entry.second.connection.get() == connection) {
        done.emplace_back(entry.first, message->data.result);
        break;
      }
    }
  }
  for (const auto& result : done) {
    auto it = requests_.find(result.first);
    if (it == requests_.end()) continue;  // cancelled by an earlier callback
    PendingRequest request = std::move(it->second);
    requests_.erase(it);
    Curl()->multi_remove_handle(multi_, request.connection->easy());
    if (result.second == CURLE_OK) {
      request.success_callback(result.first,
                               request.connection->TakeResponse());
    } else if (request.connection->response_too_large()) {
      ErrorPtr error = Error::Create(
          errors::kDomain, errors::kResponseTooLarge,
          "Response body larger than " +
              std::to_string(request.connection->max_response_body_size()) +
              " bytes");
      request.error_callback(result.first, error.get());
    } else {
      ErrorPtr error =
          Error::Create(errors::kCurlDomain, std::to_string(result.second),
                        Curl()->easy_strerror(result.second));
      request.error_callback(result.first, error.get());
    }
  }
}

}  // namespace http
}  // namespace stavro
