#include "platform/webserv/http_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace webserv {

// State of one accepted socket.
struct HttpListener::ConnectionState {
  MHD_Connection* connection = nullptr;
  int fd = -1;
  base::MessageLoop::TaskId deadline_task = base::MessageLoop::kNullTaskId;
  // What the head of the request being read showed before its handler
  // runs: a decoded NUL, or more query fields than the server holds.
  bool decoded_nul = false;
  bool too_many_fields = false;
};

namespace {

// More query fields than this are refused: each costs the connection's
// fixed memory, and past it the server could not even answer.
constexpr size_t kMaxQueryFields = 256;

}  // namespace

// State of one request, from its head to its completion.
struct HttpListener::RequestState {
  uint64_t id = 0;
  MHD_Connection* connection = nullptr;
  ConnectionState* socket = nullptr;
  std::unique_ptr<Request> request;
  bool body_too_large = false;
  bool dispatched = false;
  bool suspended = false;
  bool has_reply = false;
  Reply reply;
};

// The source of a streamed answer; owned by the libmicrohttpd response.
struct HttpListener::StreamSource {
  base::WeakPtr<HttpListener> listener;
  base::ScopedFD fd;
  MHD_Connection* connection = nullptr;
  base::MessageLoop::WatchId watch = base::MessageLoop::kNullWatchId;
  base::MessageLoop::TaskId stall_task = base::MessageLoop::kNullTaskId;
  bool suspended = false;
  bool stalled = false;
};

struct ListenerThunks {
  static MHD_Result Accept(void* cls, const sockaddr* /*address*/,
                           socklen_t /*length*/) {
    return static_cast<HttpListener*>(cls)->HasRoom() ? MHD_YES : MHD_NO;
  }
  static MHD_Result Access(void* cls, MHD_Connection* connection,
                           const char* url, const char* method,
                           const char* /*version*/, const char* upload_data,
                           size_t* upload_data_size, void** request_context) {
    return static_cast<HttpListener*>(cls)->OnAccess(
               connection, url, method, upload_data, upload_data_size,
               request_context)
               ? MHD_YES
               : MHD_NO;
  }
  static void Completed(void* cls, MHD_Connection* /*connection*/,
                        void** request_context,
                        MHD_RequestTerminationCode /*code*/) {
    static_cast<HttpListener*>(cls)->OnRequestCompleted(request_context);
  }
  static void Connection(void* cls, MHD_Connection* connection,
                         void** socket_context,
                         MHD_ConnectionNotificationCode code) {
    static_cast<HttpListener*>(cls)->OnConnectionEvent(connection,
                                                       socket_context, code);
  }
  static ssize_t StreamRead(void* cls, uint64_t /*pos*/, char* buffer,
                            size_t max) {
    auto* source = static_cast<HttpListener::StreamSource*>(cls);
    HttpListener* listener = source->listener.get();
    if (!listener) return MHD_CONTENT_READER_END_WITH_ERROR;
    return listener->ReadStream(source, buffer, max);
  }
  static void StreamFree(void* cls) {
    auto* source = static_cast<HttpListener::StreamSource*>(cls);
    if (HttpListener* listener = source->listener.get()) {
      listener->resting_streams_.erase(source);
    }
    base::MessageLoop* loop = base::MessageLoop::current();
    if (loop) {
      if (source->watch != base::MessageLoop::kNullWatchId) {
        loop->CancelWatch(source->watch);
      }
      if (source->stall_task != base::MessageLoop::kNullTaskId) {
        loop->CancelTask(source->stall_task);
      }
    }
    delete source;
  }
  // Sees the request target before the server splits its query: a query
  // with too many fields is cut off here (the head's buffer is ours to
  // write) and the request answered with an error instead of a silent
  // close when the fields outgrow the connection's memory.
  static HttpListener::ConnectionState* SocketOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<HttpListener::ConnectionState*>(
                      info->socket_context)
                : nullptr;
  }
  static void* UriSeen(void* /*cls*/, const char* uri,
                       MHD_Connection* connection) {
    HttpListener::ConnectionState* socket = SocketOf(connection);
    if (!socket) return nullptr;
    socket->decoded_nul = false;
    socket->too_many_fields = false;
    char* query = const_cast<char*>(strchr(uri, '?'));
    if (!query) return nullptr;
    size_t fields = 1;
    for (const char* c = query + 1; *c; ++c) fields += *c == '&';
    if (fields > kMaxQueryFields) {
      socket->too_many_fields = true;
      query[1] = '\0';
    }
    return nullptr;
  }
  // Decodes a path or a query part in place; a NUL it produces would cut
  // the text short for every reader after us, so the request is refused.
  static size_t Unescape(void* /*cls*/, MHD_Connection* connection, char* s) {
    size_t length = MHD_http_unescape(s);
    if (strlen(s) != length) {
      if (HttpListener::ConnectionState* socket = SocketOf(connection)) {
        socket->decoded_nul = true;
      }
    }
    return length;
  }
  static void Log(void* cls, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    size_t length = strlen(text);
    while (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
    VLOG(1) << static_cast<HttpListener*>(cls)->protocol_handler() << ": "
            << text;
  }
};

namespace {

MHD_Result CollectField(void* cls, MHD_ValueKind /*kind*/, const char* key,
                        size_t key_size, const char* value, size_t value_size) {
  auto* fields = static_cast<FieldList*>(cls);
  fields->emplace_back(std::string(key, key_size),
                       value ? std::string(value, value_size) : std::string());
  return MHD_YES;
}

bool EqualsIgnoreCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

HttpListener::Reply HttpListener::TextReply(int status,
                                            const std::string& text) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  auto owner = std::make_shared<std::string>(text);
  reply.body_data = reinterpret_cast<const uint8_t*>(owner->data());
  reply.body_size = owner->size();
  reply.body_owner = std::move(owner);
  return reply;
}

HttpListener::HttpListener(const std::string& protocol_handler,
                           const std::string& address, uint16_t port,
                           const ListenerLimits& limits, Delegate* delegate)
    : protocol_handler_(protocol_handler),
      address_(address),
      port_(port),
      limits_(limits),
      delegate_(delegate) {}

HttpListener::~HttpListener() {
  base::MessageLoop* loop = base::MessageLoop::current();
  if (loop) {
    if (epoll_watch_ != base::MessageLoop::kNullWatchId) {
      loop->CancelWatch(epoll_watch_);
    }
    if (timer_task_ != base::MessageLoop::kNullTaskId) {
      loop->CancelTask(timer_task_);
    }
  }
  if (!daemon_) return;
  // Suspended connections must be resumed before the daemon stops.
  for (auto& [id, state] : waiting_) {
    if (state->suspended) {
      state->suspended = false;
      MHD_resume_connection(state->connection);
    }
  }
  waiting_.clear();
  for (StreamSource* source : resting_streams_) {
    source->suspended = false;
    MHD_resume_connection(source->connection);
  }
  resting_streams_.clear();
  running_ = false;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

bool HttpListener::Start() {
  sockaddr_storage storage = {};
  unsigned int flags =
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address_.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port_);
  } else if (inet_pton(AF_INET6, address_.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port_);
    flags |= MHD_USE_IPv6;
  } else {
    LOG(ERROR) << protocol_handler_ << ": not an IP address: " << address_;
    return false;
  }
  int64_t timeout_seconds = std::max<int64_t>(
      1, (limits_.request_timeout.InMilliseconds() + 999) / 1000);
  // The total cap is ours (Accept above), below the server's own: at its
  // own cap the server stops taking connections off the listen queue,
  // which then fills with whatever a flood left there, and the clients
  // behind it wait for the flood's connections to time out in turn. Ours
  // takes each connection and closes at once what does not fit.
  daemon_ = MHD_start_daemon(
      flags, port_, &ListenerThunks::Accept, this, &ListenerThunks::Access,
      this, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&storage),
      MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned int>(limits_.max_connections + 1),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned int>(limits_.max_connections_per_ip),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(limits_.max_header_bytes),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(timeout_seconds),
      MHD_OPTION_NOTIFY_COMPLETED, &ListenerThunks::Completed, this,
      MHD_OPTION_NOTIFY_CONNECTION, &ListenerThunks::Connection, this,
      MHD_OPTION_EXTERNAL_LOGGER, &ListenerThunks::Log, this,
      MHD_OPTION_URI_LOG_CALLBACK, &ListenerThunks::UriSeen, this,
      MHD_OPTION_UNESCAPE_CALLBACK, &ListenerThunks::Unescape, this,
      MHD_OPTION_LISTENING_ADDRESS_REUSE, static_cast<unsigned int>(1),
      MHD_OPTION_END);
  if (!daemon_) {
    PLOG(ERROR) << protocol_handler_ << ": cannot listen on " << address_ << ":"
                << port_;
    return false;
  }
  const MHD_DaemonInfo* info =
      MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  if (info) port_ = info->port;
  info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  if (!info) {
    LOG(ERROR) << protocol_handler_ << ": no epoll descriptor";
    return false;
  }
  running_ = true;
  epoll_watch_ = base::MessageLoop::current()->WatchFileDescriptor(
      info->epoll_fd, true, base::MessageLoop::kRead,
      [weak = weak_factory_.GetWeakPtr()] {
        if (weak) weak->Run();
      });
  ScheduleRun();
  return true;
}

bool HttpListener::HasRoom() const {
  return connections_ < limits_.max_connections;
}

void HttpListener::Run() {
  run_posted_ = false;
  if (!running_) return;
  connection_closed_ = false;
  MHD_run(daemon_);
  // The server takes its listen socket out of its epoll set while it
  // cannot accept (out of descriptors), and puts it back only at the start
  // of a run once a connection closed. That run must come now: the
  // server's timeout may name none (no connection left, or all of them
  // waiting for a handler), and nothing else would wake the loop, so the
  // listener would never accept again.
  if (connection_closed_) PostRun();
  ScheduleRun();
}

void HttpListener::PostRun() {
  if (run_posted_) return;
  run_posted_ = true;
  base::MessageLoop::current()->PostTask([weak = weak_factory_.GetWeakPtr()] {
    if (weak) weak->Run();
  });
}

void HttpListener::ScheduleRun() {
  base::MessageLoop* loop = base::MessageLoop::current();
  if (timer_task_ != base::MessageLoop::kNullTaskId) {
    loop->CancelTask(timer_task_);
    timer_task_ = base::MessageLoop::kNullTaskId;
  }
  if (!running_) return;
  MHD_UNSIGNED_LONG_LONG timeout_ms = 0;
  if (MHD_get_timeout(daemon_, &timeout_ms) != MHD_YES) return;
  timer_task_ = loop->PostDelayedTask(
      [weak = weak_factory_.GetWeakPtr()] {
        if (!weak) return;
        weak->timer_task_ = base::MessageLoop::kNullTaskId;
        weak->Run();
      },
      base::TimeDelta::Milliseconds(static_cast<int64_t>(timeout_ms)));
}

bool HttpListener::OnAccess(MHD_Connection* connection, const char* url,
                            const char* method, const char* upload_data,
                            size_t* upload_data_size, void** request_context) {
  auto* state = static_cast<RequestState*>(*request_context);
  if (!state) {
    // The head of a new request.
    state = new RequestState;
    *request_context = state;
    state->connection = connection;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info)
      state->socket = static_cast<ConnectionState*>(info->socket_context);
    state->request = std::make_unique<Request>();
    Request* request = state->request.get();
    request->method = method;
    request->path = url;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &CollectField,
                                &request->headers);
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND,
                                &CollectField, &request->query);
    if (state->socket && state->socket->too_many_fields) {
      Reply reply = TextReply(414, "URI Too Long");
      return QueueReply(connection, &reply);
    }
    size_t hosts = 0;
    for (const auto& [name, value] : request->headers) {
      hosts += EqualsIgnoreCase(name, "Host");
    }
    // Two Host fields name two sites: which one a handler would check is
    // anybody's guess, so neither is taken.
    if (hosts > 1 || (state->socket && state->socket->decoded_nul)) {
      Reply reply = TextReply(400, "Bad Request");
      return QueueReply(connection, &reply);
    }
    if (!delegate_->HasRoute(protocol_handler_, request->path,
                             request->method)) {
      Reply reply = TextReply(404, "Not Found");
      return QueueReply(connection, &reply);
    }
    for (const auto& [name, value] : request->headers) {
      if (!EqualsIgnoreCase(name, "Content-Length")) continue;
      char* end = nullptr;
      errno = 0;
      unsigned long long length = strtoull(value.c_str(), &end, 10);
      if (errno != 0 || length > limits_.max_body_bytes) {
        Reply reply = TextReply(413, "Request Entity Too Large");
        return QueueReply(connection, &reply);
      }
    }
    return true;
  }

  if (*upload_data_size != 0) {
    // A piece of the body. A chunked body that outgrows the limit is read
    // to its end (within the request deadline) and dropped.
    if (!state->body_too_large) {
      if (state->request->body.size() + *upload_data_size >
          limits_.max_body_bytes) {
        state->body_too_large = true;
        std::string().swap(state->request->body);
      } else {
        state->request->body.append(upload_data, *upload_data_size);
      }
    }
    *upload_data_size = 0;
    return true;
  }

  // The request arrived whole (or it is resumed with its answer).
  if (state->socket) DisarmRequestDeadline(state->socket);
  if (state->body_too_large) {
    Reply reply = TextReply(413, "Request Entity Too Large");
    return QueueReply(connection, &reply);
  }
  if (state->has_reply) {
    state->has_reply = false;
    return QueueReply(connection, &state->reply);
  }
  if (state->dispatched) return true;
  state->dispatched = true;
  state->id = next_request_id_++;
  waiting_[state->id] = state;
  state->suspended = true;
  MHD_suspend_connection(connection);
  uint64_t id = state->id;
  delegate_->HandleRequest(
      protocol_handler_, std::move(state->request),
      [weak = weak_factory_.GetWeakPtr(), id](Reply reply) {
        if (weak) weak->OnReply(id, std::move(reply));
      });
  return true;
}

void HttpListener::OnReply(uint64_t request_id, Reply reply) {
  auto it = waiting_.find(request_id);
  if (it == waiting_.end()) return;
  RequestState* state = it->second;
  waiting_.erase(it);
  state->reply = std::move(reply);
  state->has_reply = true;
  if (state->suspended) {
    state->suspended = false;
    MHD_resume_connection(state->connection);
  }
  PostRun();
}

bool HttpListener::QueueReply(MHD_Connection* connection, Reply* reply) {
  MHD_Response* response;
  if (reply->stream.is_valid()) {
    int fd = reply->stream.get();
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    auto* source = new StreamSource;
    source->listener = weak_factory_.GetWeakPtr();
    source->fd = std::move(reply->stream);
    source->connection = connection;
    response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 32 * 1024, &ListenerThunks::StreamRead, source,
        &ListenerThunks::StreamFree);
    if (!response) delete source;
  } else {
    // The body stays where the reply keeps it until the answer is sent.
    auto* owner = new std::shared_ptr<const void>(std::move(reply->body_owner));
    response = MHD_create_response_from_buffer_with_free_callback_cls(
        reply->body_size,
        const_cast<void*>(static_cast<const void*>(reply->body_data)),
        [](void* cls) {
          delete static_cast<std::shared_ptr<const void>*>(cls);
        },
        owner);
    if (!response) delete owner;
  }
  if (!response) return false;
  for (const auto& [name, value] : reply->headers) {
    if (MHD_add_response_header(response, name.c_str(), value.c_str()) !=
        MHD_YES) {
      LOG_LIMITED(WARNING) << protocol_handler_ << ": header "
                           << base::Quoted(name) << " dropped from an answer";
    }
  }
  MHD_Result result = MHD_queue_response(
      connection, static_cast<unsigned int>(reply->status), response);
  MHD_destroy_response(response);
  return result == MHD_YES;
}

long HttpListener::ReadStream(StreamSource* source, char* buffer, size_t max) {
  if (source->stalled) return MHD_CONTENT_READER_END_WITH_ERROR;
  ssize_t n = read(source->fd.get(), buffer, max);
  if (n > 0) return n;
  if (n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  if (errno == EINTR) return 0;
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  // Nothing yet: rest the connection until the source has more, so the
  // loop does not spin on it.
  base::MessageLoop* loop = base::MessageLoop::current();
  source->suspended = true;
  resting_streams_.insert(source);
  MHD_suspend_connection(source->connection);
  source->watch = loop->WatchFileDescriptor(
      source->fd.get(), false, base::MessageLoop::kRead,
      [weak = weak_factory_.GetWeakPtr(), source] {
        if (weak) weak->OnStreamEvent(source, false);
      });
  source->stall_task = loop->PostDelayedTask(
      [weak = weak_factory_.GetWeakPtr(), source] {
        if (weak) weak->OnStreamEvent(source, true);
      },
      limits_.stream_stall_timeout);
  return 0;
}

void HttpListener::OnStreamEvent(StreamSource* source, bool stalled) {
  base::MessageLoop* loop = base::MessageLoop::current();
  if (stalled) {
    source->stall_task = base::MessageLoop::kNullTaskId;
    if (source->watch != base::MessageLoop::kNullWatchId) {
      loop->CancelWatch(source->watch);
    }
    LOG(WARNING) << protocol_handler_ << ": a streamed answer stalled";
    source->stalled = true;
  } else {
    if (source->stall_task != base::MessageLoop::kNullTaskId) {
      loop->CancelTask(source->stall_task);
    }
    source->stall_task = base::MessageLoop::kNullTaskId;
  }
  source->watch = base::MessageLoop::kNullWatchId;
  if (source->suspended) {
    source->suspended = false;
    resting_streams_.erase(source);
    MHD_resume_connection(source->connection);
  }
  Run();
}

void HttpListener::OnRequestCompleted(void** request_context) {
  auto* state = static_cast<RequestState*>(*request_context);
  *request_context = nullptr;
  if (!state) return;
  if (state->id != 0) waiting_.erase(state->id);
  // The connection may carry another request: it gets a fresh deadline.
  if (state->socket && running_) ArmRequestDeadline(state->socket);
  delete state;
}

void HttpListener::OnConnectionEvent(MHD_Connection* connection,
                                     void** socket_context, int event) {
  if (event == MHD_CONNECTION_NOTIFY_STARTED) {
    ++connections_;
    auto* socket = new ConnectionState;
    socket->connection = connection;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) socket->fd = info->connect_fd;
    *socket_context = socket;
    ArmRequestDeadline(socket);
    return;
  }
  --connections_;
  connection_closed_ = true;
  auto* socket = static_cast<ConnectionState*>(*socket_context);
  *socket_context = nullptr;
  if (!socket) return;
  DisarmRequestDeadline(socket);
  delete socket;
}

void HttpListener::ArmRequestDeadline(ConnectionState* socket) {
  DisarmRequestDeadline(socket);
  socket->deadline_task = base::MessageLoop::current()->PostDelayedTask(
      [weak = weak_factory_.GetWeakPtr(), socket] {
        if (weak) weak->OnRequestDeadline(socket);
      },
      limits_.request_timeout);
}

void HttpListener::DisarmRequestDeadline(ConnectionState* socket) {
  if (socket->deadline_task == base::MessageLoop::kNullTaskId) return;
  base::MessageLoop* loop = base::MessageLoop::current();
  if (loop) loop->CancelTask(socket->deadline_task);
  socket->deadline_task = base::MessageLoop::kNullTaskId;
}

void HttpListener::OnRequestDeadline(ConnectionState* socket) {
  socket->deadline_task = base::MessageLoop::kNullTaskId;
  // libmicrohttpd sees the end of the socket on its next run and closes
  // the connection the usual way.
  VLOG(1) << protocol_handler_ << ": request deadline passed, closing";
  if (socket->fd >= 0) shutdown(socket->fd, SHUT_RDWR);
  Run();
}

}  // namespace webserv
