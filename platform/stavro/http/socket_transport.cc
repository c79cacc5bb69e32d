#include "platform/stavro/http/socket_transport.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <vector>

#include "platform/base/logging.h"
#include "platform/stavro/http/http_exchange.h"

namespace stavro {
namespace http {

namespace {

// Enough for the system resolver and its modules; the default of 8 MB
// would only be mapped, but every page it touches stays with the process.
constexpr size_t kResolverStackSize = 256 * 1024;

}  // namespace

// A name being resolved. The thread and the transport share it; the
// transport learns of the end through the pipe.
struct PendingResolution {
  std::string host;
  uint16_t port = 0;
  int read_fd = -1;
  int write_fd = -1;
  std::atomic<bool> done{false};
  bool ok = false;
  std::vector<SocketAddress> addresses;
  std::string error;

  ~PendingResolution() {
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
  }
};

namespace {

void* RunResolution(void* argument) {
  std::unique_ptr<std::shared_ptr<PendingResolution>> holder(
      static_cast<std::shared_ptr<PendingResolution>*>(argument));
  std::shared_ptr<PendingResolution> resolution = std::move(*holder);
  resolution->ok = ResolveHost(resolution->host, resolution->port,
                               &resolution->addresses, &resolution->error);
  resolution->done.store(true, std::memory_order_release);
  const char byte = 1;
  ssize_t ignored = write(resolution->write_fd, &byte, 1);
  (void)ignored;
  return nullptr;
}

// Starts resolving on a detached thread; false when no thread can start.
bool StartResolution(const std::shared_ptr<PendingResolution>& resolution) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  resolution->read_fd = fds[0];
  resolution->write_fd = fds[1];
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kResolverStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto* holder = new std::shared_ptr<PendingResolution>(resolution);
  pthread_t thread;
  const int code = pthread_create(&thread, &attributes, &RunResolution, holder);
  pthread_attr_destroy(&attributes);
  if (code != 0) {
    delete holder;
    return false;
  }
  return true;
}

}  // namespace

// One request as the caller prepared it.
class SocketConnection : public Connection {
 public:
  SocketConnection(const std::string& url, const std::string& method,
                   const HeaderList& headers, const std::string& user_agent,
                   const std::string& referer)
      : method_(method),
        headers_(headers),
        user_agent_(user_agent),
        referer_(referer) {
    url_ok_ = ParseUrl(url, &url_, &url_error_);
  }

  void SetRequestData(std::string data) override { body_ = std::move(data); }
  void SetMaxResponseBodySize(size_t bytes) override {
    max_response_body_size_ = bytes;
  }
  void SetResponseBodyBudget(
      std::shared_ptr<ResponseBodyBudget> budget) override {
    budget_ = std::move(budget);
  }

  const Url& url() const { return url_; }
  bool url_ok() const { return url_ok_; }
  const std::string& url_error() const { return url_error_; }
  size_t max_response_body_size() const { return max_response_body_size_; }
  const std::shared_ptr<ResponseBodyBudget>& budget() const { return budget_; }
  bool no_body() const { return method_ == request_type::kHead; }

  bool BuildRequest(std::string* request, std::string* error) const {
    return http::BuildRequest(method_, url_, headers_, user_agent_, referer_,
                              body_ ? &*body_ : nullptr, request, error);
  }

 private:
  Url url_;
  bool url_ok_ = false;
  std::string url_error_;
  std::string method_;
  HeaderList headers_;
  std::string user_agent_;
  std::string referer_;
  std::optional<std::string> body_;
  size_t max_response_body_size_ = kDefaultMaxResponseBodySize;
  std::shared_ptr<ResponseBodyBudget> budget_;
};

struct SocketTransport::PendingRequest {
  std::shared_ptr<SocketConnection> connection;
  SuccessCallback success_callback;
  ErrorCallback error_callback;
  std::shared_ptr<PendingResolution> resolution;
  std::unique_ptr<HttpExchange> exchange;
  base::MessageLoop::WatchId watch = base::MessageLoop::kNullWatchId;
  base::MessageLoop::TaskId task = base::MessageLoop::kNullTaskId;
  base::MessageLoop::TaskId deadline = base::MessageLoop::kNullTaskId;
};

std::shared_ptr<Transport> Transport::CreateDefault() {
  base::MessageLoop* loop = base::MessageLoop::current();
  CHECK(loop) << "The HTTP transport needs a message loop";
  return SocketTransport::Create(loop);
}

std::shared_ptr<SocketTransport> SocketTransport::Create(
    base::MessageLoop* loop) {
  return std::make_shared<SocketTransport>(loop);
}

SocketTransport::SocketTransport(base::MessageLoop* loop) : loop_(loop) {}

SocketTransport::~SocketTransport() {
  // Pending requests end without callbacks.
  while (!requests_.empty()) Remove(requests_.begin()->first);
}

std::shared_ptr<Connection> SocketTransport::CreateConnection(
    const std::string& url, const std::string& method,
    const HeaderList& headers, const std::string& user_agent,
    const std::string& referer, ErrorPtr* /*error*/) {
  // A URL that can't be asked for fails through the callback, as any
  // other failure of the transfer.
  auto connection = std::make_shared<SocketConnection>(url, method, headers,
                                                       user_agent, referer);
  connection->SetMaxResponseBodySize(max_response_body_size_);
  return connection;
}

void SocketTransport::RunCallbackAsync(base::OnceClosure callback) {
  loop_->PostTask(std::move(callback));
}

RequestID SocketTransport::StartAsyncTransfer(
    std::shared_ptr<Connection> connection, SuccessCallback success_callback,
    ErrorCallback error_callback) {
  auto socket_connection =
      std::dynamic_pointer_cast<SocketConnection>(connection);
  CHECK(socket_connection) << "Connection made by another transport";
  RequestID id = ++last_request_id_;
  auto request = std::make_unique<PendingRequest>();
  request->connection = std::move(socket_connection);
  request->success_callback = std::move(success_callback);
  request->error_callback = std::move(error_callback);
  std::weak_ptr<Transport> weak = weak_from_this();
  // Callbacks never run before this returns.
  request->task = loop_->PostTask([weak, id] {
    auto transport = std::static_pointer_cast<SocketTransport>(weak.lock());
    if (transport) transport->Begin(id);
  });
  if (default_timeout_ > base::TimeDelta()) {
    request->deadline = loop_->PostDelayedTask(
        [weak, id] {
          auto transport =
              std::static_pointer_cast<SocketTransport>(weak.lock());
          if (transport) transport->OnTimeout(id);
        },
        default_timeout_);
  }
  requests_[id] = std::move(request);
  return id;
}

void SocketTransport::Begin(RequestID id) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  PendingRequest* request = it->second.get();
  request->task = base::MessageLoop::kNullTaskId;
  const SocketConnection& connection = *request->connection;
  if (!connection.url_ok()) {
    Fail(id, errors::kTransferDomain, errors::kUnsupportedUrl,
         connection.url_error());
    return;
  }
  const Url& url = connection.url();
  std::vector<SocketAddress> addresses;
  if (AddressesOfLiteral(url.host, url.port, &addresses)) {
    Connect(id, std::move(addresses));
    return;
  }
  auto resolution = std::make_shared<PendingResolution>();
  resolution->host = url.host;
  resolution->port = url.port;
  if (!StartResolution(resolution)) {
    Fail(id, errors::kTransferDomain, errors::kResolveFailed,
         "Cannot start resolving " + url.host);
    return;
  }
  request->resolution = resolution;
  std::weak_ptr<Transport> weak = weak_from_this();
  request->watch = loop_->WatchFileDescriptor(
      resolution->read_fd, false, base::MessageLoop::kRead, [weak, id] {
        auto transport = std::static_pointer_cast<SocketTransport>(weak.lock());
        if (transport) transport->OnResolved(id);
      });
}

void SocketTransport::OnResolved(RequestID id) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  PendingRequest* request = it->second.get();
  request->watch = base::MessageLoop::kNullWatchId;
  std::shared_ptr<PendingResolution> resolution =
      std::move(request->resolution);
  if (!resolution->done.load(std::memory_order_acquire) || !resolution->ok) {
    Fail(id, errors::kTransferDomain, errors::kResolveFailed,
         resolution->error.empty() ? "Cannot resolve " + resolution->host
                                   : resolution->error);
    return;
  }
  Connect(id, std::move(resolution->addresses));
}

void SocketTransport::Connect(RequestID id,
                              std::vector<SocketAddress> addresses) {
  PendingRequest* request = requests_[id].get();
  const SocketConnection& connection = *request->connection;
  std::string bytes;
  std::string error;
  if (!connection.BuildRequest(&bytes, &error)) {
    Fail(id, errors::kDomain, errors::kRequestFailed, error);
    return;
  }
  std::shared_ptr<TlsContext> tls;
  if (connection.url().tls) {
    if (!tls_context_) {
      tls_context_ = TlsContext::Create(ca_file_, nullptr, &error);
      if (!tls_context_) {
        Fail(id, errors::kTransferDomain, errors::kTlsFailed, error);
        return;
      }
    }
    tls = tls_context_;
  }
  request->exchange = std::make_unique<HttpExchange>(
      connection.url(), std::move(bytes), connection.no_body(),
      connection.max_response_body_size(), std::move(tls), connection.budget());
  Proceed(id, static_cast<int>(request->exchange->Start(std::move(addresses))));
}

void SocketTransport::Proceed(RequestID id, int wait) {
  PendingRequest* request = requests_[id].get();
  auto what = static_cast<HttpExchange::Wait>(wait);
  if (what != HttpExchange::Wait::kDone) {
    std::weak_ptr<Transport> weak = weak_from_this();
    request->watch = loop_->WatchFileDescriptor(
        request->exchange->fd(), false,
        what == HttpExchange::Wait::kRead ? base::MessageLoop::kRead
                                          : base::MessageLoop::kWrite,
        [weak, id] {
          auto transport =
              std::static_pointer_cast<SocketTransport>(weak.lock());
          if (transport) transport->OnReady(id);
        });
    return;
  }
  std::unique_ptr<PendingRequest> done = Remove(id);
  std::unique_ptr<Response> response = done->exchange->TakeResponse();
  if (response) {
    done->success_callback(id, std::move(response));
    return;
  }
  ErrorPtr error = Error::Create(done->exchange->error_domain(),
                                 done->exchange->error_code(),
                                 done->exchange->error_message());
  done->error_callback(id, error.get());
}

void SocketTransport::OnReady(RequestID id) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  it->second->watch = base::MessageLoop::kNullWatchId;
  Proceed(id, static_cast<int>(it->second->exchange->Continue()));
}

void SocketTransport::OnTimeout(RequestID id) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  it->second->deadline = base::MessageLoop::kNullTaskId;
  Fail(id, errors::kTransferDomain, errors::kTimedOut,
       "No whole answer within " +
           std::to_string(default_timeout_.InMilliseconds()) + " ms");
}

void SocketTransport::Fail(RequestID id, const std::string& domain,
                           const std::string& code,
                           const std::string& message) {
  std::unique_ptr<PendingRequest> request = Remove(id);
  if (!request) return;
  ErrorPtr error = Error::Create(domain, code, message);
  request->error_callback(id, error.get());
}

std::unique_ptr<SocketTransport::PendingRequest> SocketTransport::Remove(
    RequestID id) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return nullptr;
  std::unique_ptr<PendingRequest> request = std::move(it->second);
  requests_.erase(it);
  if (request->watch) loop_->CancelWatch(request->watch);
  if (request->task) loop_->CancelTask(request->task);
  if (request->deadline) loop_->CancelTask(request->deadline);
  request->watch = base::MessageLoop::kNullWatchId;
  request->task = base::MessageLoop::kNullTaskId;
  request->deadline = base::MessageLoop::kNullTaskId;
  return request;
}

bool SocketTransport::CancelRequest(RequestID request_id) {
  return Remove(request_id) != nullptr;
}

void SocketTransport::SetDefaultTimeout(base::TimeDelta timeout) {
  default_timeout_ = timeout;
}

void SocketTransport::SetDefaultMaxResponseBodySize(size_t bytes) {
  max_response_body_size_ = bytes;
}

void SocketTransport::UseCustomCertificate(const std::string& ca_file) {
  if (ca_file == ca_file_) return;
  ca_file_ = ca_file;
  tls_context_.reset();
}

}  // namespace http
}  // namespace stavro
