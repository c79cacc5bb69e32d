#include "platform/webserv/http_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace webserv {

// State of one accepted socket.
struct HttpListener::ConnectionState : ClientTable::Connection {
  MHD_Connection* connection = nullptr;
  int fd = -1;
  base::MessageLoop::TaskId deadline_task = base::MessageLoop::kNullTaskId;
  base::MessageLoop::WatchId read_watch = base::MessageLoop::kNullWatchId;
  base::MessageLoop::WatchId write_watch = base::MessageLoop::kNullWatchId;
  // Whether libmicrohttpd reads the socket in its state after the last
  // run; a socket that turns readable while it does not is left unwatched
  // until it does, so that the loop does not spin on it.
  bool wants_read = true;
  bool read_ready = false;
  // What the head of the request being read showed before its handler
  // runs: a decoded NUL, or a target longer, or with more query fields,
  // than the server holds.
  bool decoded_nul = false;
  bool target_too_long = false;
  // Where the server's copy of the target ends, in its buffer.
  const char* target_end = nullptr;
  // The request waiting at its handler, while |at_handler|.
  RequestState* waiting_request = nullptr;
};

namespace {

// More query fields than this are refused: each costs the connection's
// fixed memory, and past it the server could not even answer.
constexpr size_t kMaxQueryFields = 256;
// A request target may take this share of the head's room: the fields of
// its query are kept in the same room, and what the query leaves must hold
// them and the answer's head.
constexpr size_t kTargetShareOfHead = 4;
// Connections taken off the listen queue in one turn of the loop.
constexpr int kAcceptsPerTurn = 16;
// Passes of libmicrohttpd in one run: an answer queued in one pass is
// written in the next and finished with in the third.
constexpr int kPassesPerRun = 4;
// A listener out of descriptors tries again after this long when no
// connection closes first.
constexpr base::TimeDelta kListenRetry = base::TimeDelta::Milliseconds(500);

}  // namespace

// State of one request, from its head to its completion.
struct HttpListener::RequestState {
  uint64_t id = 0;
  MHD_Connection* connection = nullptr;
  ConnectionState* socket = nullptr;
  std::unique_ptr<Request> request;
  // Body bytes that arrived, held or not.
  size_t received = 0;
  bool body_too_large = false;
  bool over_budget = false;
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
  static MHD_Result Access(void* cls, MHD_Connection* connection,
                           const char* url, const char* method,
                           const char* version, const char* upload_data,
                           size_t* upload_data_size, void** request_context) {
    if (!*request_context) CheckTargetWhole(connection, version);
    return static_cast<HttpListener*>(cls)->OnAccess(
               connection, url, method, upload_data, upload_data_size,
               request_context)
               ? MHD_YES
               : MHD_NO;
  }
  static void Completed(void* cls, MHD_Connection* /*connection*/,
                        void** request_context,
                        MHD_RequestTerminationCode code) {
    static_cast<HttpListener*>(cls)->OnRequestCompleted(
        request_context, code == MHD_REQUEST_TERMINATED_COMPLETED_OK);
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
  // A NUL in the request target would cut it short for every reader after
  // us, as in a header value: the target ends (where the server put a NUL
  // over the blank before the version) right before the version, unless
  // the line went on past a NUL.
  static void CheckTargetWhole(MHD_Connection* connection,
                               const char* version) {
    HttpListener::ConnectionState* socket = SocketOf(connection);
    if (!socket || !socket->target_end || !version || !*version) return;
    const char* end = socket->target_end;
    socket->target_end = nullptr;
    if (version <= end || version - end > 64 * 1024) return;
    for (const char* c = end; c < version; ++c) {
      if (*c != '\0' && *c != ' ' && *c != '\t') {
        socket->decoded_nul = true;
        return;
      }
    }
  }
  static void* UriSeen(void* cls, const char* uri, MHD_Connection* connection) {
    HttpListener::ConnectionState* socket = SocketOf(connection);
    if (!socket) return nullptr;
    socket->decoded_nul = false;
    socket->target_too_long = false;
    socket->target_end = uri + strlen(uri);
    const size_t max_target =
        static_cast<HttpListener*>(cls)->limits_.max_header_bytes /
        kTargetShareOfHead;
    char* query = const_cast<char*>(strchr(uri, '?'));
    size_t fields = 0;
    if (query) {
      fields = 1;
      for (const char* c = query + 1; *c; ++c) fields += *c == '&';
    }
    if (fields > kMaxQueryFields || strlen(uri) > max_target) {
      socket->target_too_long = true;
      if (query) query[1] = '\0';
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
    auto* listener = static_cast<HttpListener*>(cls);
    VLOG(1) << listener->protocol_handler() << ": " << text;
    // The server's answer to a length it cannot read would go out with its
    // head twice, right after this.
    // ("Failed to parse `Content-Length' header. Closing connection.", or
    // "Too large value of 'Content-Length' header. ...")
    if (strstr(text, "Content-Length' header. Closing connection")) {
      listener->CloseOnBadLength();
    }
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

// Whether a header line held more than the server kept of it: the server
// ends a value at its first NUL, so "Host: localhost\0evil" reads as
// "localhost". The head stays in the connection's buffer, each line where
// it arrived with its line end overwritten by NULs; what lies between the
// end of a value and the next line (or the end of the head) is then only
// NULs and blanks, unless the line went on past a NUL. (A folded line,
// which the server moves elsewhere, is refused the same way, as HTTP/1.1
// allows.)
struct CutValueScan {
  const char* head = nullptr;
  const char* head_end = nullptr;
  const char* previous_end = nullptr;
  bool cut = false;

  bool InHead(const char* p) const { return p > head && p <= head_end; }
};

bool OnlyBlanks(const char* begin, const char* end) {
  for (const char* c = begin; c < end; ++c) {
    if (*c != '\0' && *c != ' ' && *c != '\t') return false;
  }
  return true;
}

MHD_Result ScanForCutValue(void* cls, MHD_ValueKind /*kind*/, const char* key,
                           size_t /*key_size*/, const char* value,
                           size_t value_size) {
  auto* scan = static_cast<CutValueScan*>(cls);
  if (scan->previous_end && scan->InHead(scan->previous_end) &&
      scan->InHead(key) && key > scan->previous_end &&
      !OnlyBlanks(scan->previous_end, key)) {
    scan->cut = true;
  }
  scan->previous_end = value ? value + value_size : nullptr;
  return MHD_YES;
}

bool HasCutHeaderValue(MHD_Connection* connection, const char* method) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(
      connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (!info || !method) return false;
  CutValueScan scan;
  scan.head = method;
  scan.head_end = method + info->header_size;
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &ScanForCutValue,
                              &scan);
  if (scan.previous_end && scan.InHead(scan.previous_end) &&
      !OnlyBlanks(scan.previous_end, scan.head_end)) {
    scan.cut = true;
  }
  return scan.cut;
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
      delegate_(delegate),
      clients_(limits_, base::MessageLoop::current()
                            ? base::MessageLoop::current()->clock()
                            : base::DefaultClock()) {}

void HttpListener::ServeOnlyFrom(std::vector<std::string> interfaces) {
  own_interfaces_only_ = true;
  interfaces_ = std::move(interfaces);
}

HttpListener::~HttpListener() {
  base::MessageLoop* loop = base::MessageLoop::current();
  if (loop) {
    if (listen_watch_ != base::MessageLoop::kNullWatchId) {
      loop->CancelWatch(listen_watch_);
    }
    if (listen_retry_task_ != base::MessageLoop::kNullTaskId) {
      loop->CancelTask(listen_retry_task_);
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
  socklen_t storage_size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  const unsigned int flags =
      MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (inet_pton(AF_INET, address_.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port_);
    storage_size = sizeof(*v4);
  } else if (inet_pton(AF_INET6, address_.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port_);
    storage_size = sizeof(*v6);
  } else {
    LOG(ERROR) << protocol_handler_ << ": not an IP address: " << address_;
    return false;
  }
  listen_socket_.reset(
      socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int one = 1;
  if (!listen_socket_.is_valid() ||
      setsockopt(listen_socket_.get(), SOL_SOCKET, SO_REUSEADDR, &one,
                 sizeof(one)) != 0 ||
      (storage.ss_family == AF_INET6 &&
       setsockopt(listen_socket_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one,
                  sizeof(one)) != 0) ||
      // The accepted sockets inherit it, and can tell where their
      // connection came in (ArrivedOnOwnInterface).
      (own_interfaces_only_ && storage.ss_family == AF_INET &&
       setsockopt(listen_socket_.get(), IPPROTO_IP, IP_PKTINFO, &one,
                  sizeof(one)) != 0) ||
      (own_interfaces_only_ && storage.ss_family == AF_INET6 &&
       setsockopt(listen_socket_.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one,
                  sizeof(one)) != 0) ||
      bind(listen_socket_.get(), reinterpret_cast<sockaddr*>(&storage),
           storage_size) != 0 ||
      listen(listen_socket_.get(), SOMAXCONN) != 0) {
    PLOG(ERROR) << protocol_handler_ << ": cannot listen on " << address_ << ":"
                << port_;
    return false;
  }
  socklen_t bound_size = sizeof(storage);
  if (getsockname(listen_socket_.get(), reinterpret_cast<sockaddr*>(&storage),
                  &bound_size) == 0) {
    port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  }
  int64_t timeout_seconds = std::max<int64_t>(
      1, (limits_.request_timeout.InMilliseconds() + 999) / 1000);
  // The total cap is ours (OnListenReadable), below the server's own: what
  // does not fit is taken off the listen queue and closed at once, so that
  // a flood does not leave the clients behind it waiting for the flood's
  // connections to time out in turn.
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &ListenerThunks::Access, this,
      // Room for the connections being evicted until they are closed.
      MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned int>(limits_.max_connections + kAcceptsPerTurn + 1),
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
      MHD_OPTION_END);
  if (!daemon_) {
    LOG(ERROR) << protocol_handler_ << ": cannot start the HTTP server";
    return false;
  }
  FD_ZERO(&wants_write_);
  FD_ZERO(&writable_);
  running_ = true;
  ResumeListener();
  ScheduleRun();
  return true;
}

void HttpListener::EnforcePendingCap() {
  for (ClientTable::Connection* socket : clients_.TakeOverPendingCap()) {
    Evict(socket);
  }
}

void HttpListener::CloseOnBadLength() {
  for (const auto& [fd, socket] : sockets_) {
    // The head the server is reading now: read whole, and not handed to
    // us (every other one is either not read whole yet, or ours).
    if (socket->phase == Phase::kAnswering || socket->head_seen ||
        socket->evicting ||
        !MHD_get_connection_info(socket->connection,
                                 MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE)) {
      continue;
    }
    LOG_LIMITED(WARNING) << protocol_handler_
                         << ": closed a request with a malformed length";
    clients_.MarkEvicting(socket);
    Evict(socket);
  }
}

void HttpListener::GiveWay(ConnectionState* socket) {
  RequestState* state = socket->waiting_request;
  socket->waiting_request = nullptr;
  if (!state) {
    Evict(socket);
    return;
  }
  LOG_LIMITED(WARNING) << protocol_handler_
                       << ": answered 503 to a request waiting at its handler"
                          " to make room for another address";
  // Its handler's answer, when it comes, finds nobody waiting for it.
  waiting_.erase(state->id);
  given_way_.emplace(state->id, socket->peer);
  state->reply = TextReply(503, "Service Unavailable");
  state->reply.headers.emplace_back("Connection", "close");
  state->has_reply = true;
  if (state->suspended) {
    state->suspended = false;
    MHD_resume_connection(state->connection);
  }
  PostRun();
}

void HttpListener::Evict(ClientTable::Connection* connection) {
  auto* socket = static_cast<ConnectionState*>(connection);
  DisarmRequestDeadline(socket);
  // libmicrohttpd sees the end of the socket on its next run.
  shutdown(socket->fd, SHUT_RDWR);
  if (!socket->read_ready) {
    socket->read_ready = true;
    ready_reads_.push_back(socket->fd);
  }
  PostRun();
}

namespace {

// The address bytes of |address|, the key of the per-address counts.
std::string PeerOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return std::string(reinterpret_cast<const char*>(&v4->sin_addr),
                       sizeof(v4->sin_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return std::string(reinterpret_cast<const char*>(&v6->sin6_addr),
                       sizeof(v6->sin6_addr));
  }
  return std::string();
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr,
              text, sizeof(text));
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6,
              &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof(text));
  }
  return text;
}

// The index of the interface |socket|'s connection came in on, from what
// the kernel kept of its handshake for the IP_PKTINFO the listen socket
// asked for (for IPv6, the last packet's options); 0 when it says none. A
// connection the node makes to one of its own addresses counts as arriving
// on the interface that holds the address (or on the loopback interface).
int ArrivalInterface(int socket, int family) {
  alignas(cmsghdr) char options[256];
  socklen_t length = sizeof(options);
  int index = 0;
  if (family == AF_INET) {
    if (getsockopt(socket, IPPROTO_IP, IP_PKTOPTIONS, options, &length) != 0) {
      return 0;
    }
  } else {
    if (getsockopt(socket, IPPROTO_IPV6, IPV6_2292PKTOPTIONS, options,
                   &length) != 0) {
      return 0;
    }
    // Otherwise the kernel keeps a copy of every packet that arrives.
    int zero = 0;
    setsockopt(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, &zero, sizeof(zero));
  }
  msghdr message = {};
  message.msg_control = options;
  message.msg_controllen = length;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
        header->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      memcpy(&info, CMSG_DATA(header), sizeof(info));
      index = info.ipi_ifindex;
    } else if (header->cmsg_level == IPPROTO_IPV6 &&
               header->cmsg_type == IPV6_PKTINFO &&
               header->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      memcpy(&info, CMSG_DATA(header), sizeof(info));
      index = static_cast<int>(info.ipi6_ifindex);
    }
  }
  return index;
}

}  // namespace

bool HttpListener::ArrivedOnOwnInterface(int socket, const sockaddr* peer) {
  ifreq request = {};
  request.ifr_ifindex = ArrivalInterface(socket, peer->sa_family);
  if (request.ifr_ifindex <= 0 || ioctl(socket, SIOCGIFNAME, &request) != 0) {
    LOG_LIMITED(WARNING) << protocol_handler_ << ": refused "
                         << AddressText(peer)
                         << ", whose interface is not known";
    return false;
  }
  const std::string name(request.ifr_name,
                         strnlen(request.ifr_name, sizeof(request.ifr_name)));
  if (name == "lo" || std::find(interfaces_.begin(), interfaces_.end(), name) !=
                          interfaces_.end()) {
    return true;
  }
  LOG_LIMITED(WARNING) << protocol_handler_ << ": refused " << AddressText(peer)
                       << ", which came in on " << name;
  return false;
}

void HttpListener::OnListenReadable() {
  for (int i = 0; i < kAcceptsPerTurn && running_; ++i) {
    // libmicrohttpd counts the connections being closed to make room until
    // its next run closes them, and refuses whatever passes its cap (set
    // in Start), whoever it comes from: the rest waits in the listen queue
    // for that run.
    if (clients_.connections() >= limits_.max_connections + kAcceptsPerTurn) {
      PostRun();
      break;
    }
    sockaddr_storage address = {};
    socklen_t length = sizeof(address);
    int fd =
        accept4(listen_socket_.get(), reinterpret_cast<sockaddr*>(&address),
                &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      LOG_LIMITED(WARNING) << protocol_handler_ << ": cannot accept ("
                           << strerror(errno) << "); resting the listener";
      PauseListener();
      break;
    }
    base::ScopedFD socket(fd);
    const auto* peer = reinterpret_cast<sockaddr*>(&address);
    if (own_interfaces_only_ && !ArrivedOnOwnInterface(fd, peer)) {
      // Reset rather than closed: the client learns at once, and the
      // connection leaves nothing behind here.
      linger reset = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      continue;
    }
    Admit(std::move(socket), peer, length);
  }
  ScheduleRun();
}

void HttpListener::Admit(base::ScopedFD socket, const sockaddr* peer,
                         socklen_t length) {
  if (!running_) return;
  if (!clients_.HasRoom()) {
    ClientTable::Connection* victim = clients_.VictimFor(PeerOf(peer));
    if (!victim) return;
    if (victim->at_handler) {
      GiveWay(static_cast<ConnectionState*>(victim));
    } else {
      Evict(victim);
    }
  }
  // On refusal (per-address cap, descriptor beyond what a select set
  // holds) libmicrohttpd closes the socket itself.
  MHD_add_connection(daemon_, socket.release(), peer, length);
}

void HttpListener::Adopt(base::ScopedFD socket, const sockaddr* peer,
                         socklen_t length) {
  Admit(std::move(socket), peer, length);
  ScheduleRun();
}

HttpListener::Usage HttpListener::usage() const {
  Usage usage;
  usage.connections = clients_.connections();
  usage.addresses = clients_.addresses();
  usage.buffered_bytes = clients_.budget()->held();
  usage.waiting_requests = waiting_.size();
  usage.resting_streams = resting_streams_.size();
  return usage;
}

void HttpListener::PauseListener() {
  base::MessageLoop* loop = base::MessageLoop::current();
  if (listen_watch_ != base::MessageLoop::kNullWatchId) {
    loop->CancelWatch(listen_watch_);
    listen_watch_ = base::MessageLoop::kNullWatchId;
  }
  if (listen_retry_task_ == base::MessageLoop::kNullTaskId) {
    listen_retry_task_ = loop->PostDelayedTask(
        [weak = weak_factory_.GetWeakPtr()] {
          if (!weak) return;
          weak->listen_retry_task_ = base::MessageLoop::kNullTaskId;
          weak->ResumeListener();
        },
        kListenRetry);
  }
}

void HttpListener::ResumeListener() {
  base::MessageLoop* loop = base::MessageLoop::current();
  if (listen_retry_task_ != base::MessageLoop::kNullTaskId) {
    loop->CancelTask(listen_retry_task_);
    listen_retry_task_ = base::MessageLoop::kNullTaskId;
  }
  if (listen_watch_ != base::MessageLoop::kNullWatchId || !running_) return;
  listen_watch_ = loop->WatchFileDescriptor(
      listen_socket_.get(), true, base::MessageLoop::kRead,
      [weak = weak_factory_.GetWeakPtr()] {
        if (weak) weak->OnListenReadable();
      });
}

void HttpListener::OnSocketReadable(ConnectionState* socket) {
  if (!socket->wants_read) {
    base::MessageLoop::current()->CancelWatch(socket->read_watch);
    socket->read_watch = base::MessageLoop::kNullWatchId;
    return;
  }
  // Whatever arrived (a request's first bytes or more of them, or the end)
  // is progress; bytes after a request being answered are the next one's,
  // which waits its turn.
  if (socket->phase != Phase::kAnswering && !socket->evicting) {
    clients_.SetPhase(socket, Phase::kReading);
    clients_.MarkProgress(socket);
  }
  if (!socket->read_ready) {
    socket->read_ready = true;
    ready_reads_.push_back(socket->fd);
  }
  PostRun();
}

void HttpListener::OnSocketWritable(ConnectionState* socket) {
  FD_SET(socket->fd, &writable_);
  PostRun();
}

void HttpListener::CollectWants() {
  fd_set reads, excepts;
  FD_ZERO(&reads);
  FD_ZERO(&excepts);
  FD_ZERO(&wants_write_);
  MHD_socket max_fd = -1;
  MHD_get_fdset2(daemon_, &reads, &wants_write_, &excepts, &max_fd, FD_SETSIZE);
  for (auto& [fd, socket] : sockets_) {
    socket->wants_read = FD_ISSET(fd, &reads);
  }
}

void HttpListener::Run() {
  run_posted_ = false;
  if (!running_) return;
  connection_closed_ = false;
  base::MessageLoop* loop = base::MessageLoop::current();
  fd_set reads, writes, excepts;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  FD_ZERO(&excepts);
  for (int fd : ready_reads_) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) continue;
    it->second->read_ready = false;
    FD_SET(fd, &reads);
  }
  ready_reads_.clear();
  for (auto& [fd, socket] : sockets_) {
    if (FD_ISSET(fd, &wants_write_) && FD_ISSET(fd, &writable_)) {
      FD_SET(fd, &writes);
    }
  }
  fd_set offered, offered_before;
  FD_ZERO(&offered);
  bool more = true;
  for (int pass = 0; pass < kPassesPerRun && more && running_; ++pass) {
    MHD_run_from_select(daemon_, &reads, &writes, &excepts);
    FD_ZERO(&reads);
    offered_before = offered;
    offered = writes;
    FD_ZERO(&writes);
    CollectWants();
    more = false;
    for (auto& [fd, socket] : sockets_) {
      if (FD_ISSET(fd, &wants_write_)) {
        if (FD_ISSET(fd, &offered) && FD_ISSET(fd, &offered_before)) {
          // Still more to write after two passes that could write: the
          // socket is full, or the answer has many pieces; the loop says
          // when there is room.
          FD_CLR(fd, &writable_);
          if (socket->write_watch == base::MessageLoop::kNullWatchId) {
            socket->write_watch = loop->WatchFileDescriptor(
                fd, true, base::MessageLoop::kWrite,
                [weak = weak_factory_.GetWeakPtr(), s = socket] {
                  if (weak) weak->OnSocketWritable(s);
                });
          }
        } else if (FD_ISSET(fd, &writable_)) {
          // An answer queued in this pass goes out in the next, and is
          // finished with in the one after.
          FD_SET(fd, &writes);
          more = true;
        }
      } else {
        if (socket->write_watch != base::MessageLoop::kNullWatchId) {
          loop->CancelWatch(socket->write_watch);
          socket->write_watch = base::MessageLoop::kNullWatchId;
        }
        FD_SET(fd, &writable_);
      }
      if (socket->wants_read &&
          socket->read_watch == base::MessageLoop::kNullWatchId) {
        socket->read_watch = loop->WatchFileDescriptor(
            fd, true, base::MessageLoop::kRead,
            [weak = weak_factory_.GetWeakPtr(), s = socket] {
              if (weak) weak->OnSocketReadable(s);
            });
      }
    }
  }
  EnforcePendingCap();
  if (more) PostRun();
  // A connection that closed frees a descriptor for the resting listener.
  if (connection_closed_) ResumeListener();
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
  if (!running_) {
    if (timer_task_ != base::MessageLoop::kNullTaskId) {
      loop->CancelTask(timer_task_);
      timer_task_ = base::MessageLoop::kNullTaskId;
    }
    return;
  }
  MHD_UNSIGNED_LONG_LONG timeout_ms = 0;
  if (MHD_get_timeout(daemon_, &timeout_ms) != MHD_YES) return;
  const base::TimeDelta delay =
      base::TimeDelta::Milliseconds(static_cast<int64_t>(timeout_ms));
  const base::TimeTicks due = loop->NowTicks() + delay;
  // A timer due no later stays: one that fires early only runs the server
  // once more. (Moving it on every run, that is every request, costs more
  // than the run.)
  if (timer_task_ != base::MessageLoop::kNullTaskId) {
    if (timer_due_ <= due) return;
    loop->CancelTask(timer_task_);
  }
  timer_due_ = due;
  timer_task_ = loop->PostDelayedTask(
      [weak = weak_factory_.GetWeakPtr()] {
        if (!weak) return;
        weak->timer_task_ = base::MessageLoop::kNullTaskId;
        weak->Run();
      },
      delay);
}

namespace {

// Methods whose requests carry no body for any handler of ours: a body
// sent with one is neither read nor held, and the connection closes after
// the answer.
bool TakesBody(const char* method) {
  for (const char* without : {"GET", "HEAD", "OPTIONS", "TRACE"}) {
    if (strcmp(method, without) == 0) return false;
  }
  return true;
}

// How the transfer codings of a request, all its Transfer-Encoding fields
// together, frame its body.
enum class Coding { kNone, kChunked, kUnknown, kBad };

Coding CodingOf(const FieldList& headers) {
  size_t fields = 0, codings = 0;
  bool unknown = false;
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    ++fields;
    for (const std::string& coding : base::SplitString(
             value, ",", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
      ++codings;
      unknown |= !EqualsIgnoreCase(coding, "chunked");
    }
  }
  if (fields == 0) return Coding::kNone;
  // Only chunked is taken, once: anything else (gzip beside it, or a
  // coding nobody knows) is not implemented, and chunked twice, or no
  // coding at all, frames nothing.
  if (unknown) return Coding::kUnknown;
  return codings == 1 ? Coding::kChunked : Coding::kBad;
}

}  // namespace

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
    if (state->socket) clients_.MarkHead(state->socket);
    state->request = std::make_unique<Request>();
    Request* request = state->request.get();
    request->method = method;
    request->path = url;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &CollectField,
                                &request->headers);
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND,
                                &CollectField, &request->query);
    if (state->socket && state->socket->target_too_long) {
      return Refuse(state, 414, "URI Too Long");
    }
    size_t hosts = 0;
    bool has_nul = HasCutHeaderValue(connection, method);
    const Coding coding = CodingOf(request->headers);
    const std::string* length = nullptr;
    bool lengths_differ = false;
    for (const auto& [name, value] : request->headers) {
      hosts += EqualsIgnoreCase(name, "Host");
      if (EqualsIgnoreCase(name, "Content-Length")) {
        lengths_differ |= length && *length != value;
        length = &value;
      }
    }
    // Two Host fields name two sites: which one a handler would check is
    // anybody's guess, so neither is taken. Two lengths, or a length beside
    // a transfer coding, frame the body two ways: a proxy in front of us
    // could read another request into it than we do.
    if (hosts > 1 || has_nul || lengths_differ ||
        (length && coding != Coding::kNone) || coding == Coding::kBad ||
        (state->socket && state->socket->decoded_nul)) {
      return Refuse(state, 400, "Bad Request");
    }
    // The server would wait for a body it cannot frame.
    if (coding == Coding::kUnknown) {
      return Refuse(state, 501, "Not Implemented");
    }
    if (!delegate_->HasRoute(protocol_handler_, request->path,
                             request->method)) {
      return Refuse(state, 404, "Not Found");
    }
    unsigned long long declared = 0;
    if (length) {
      char* end = nullptr;
      errno = 0;
      declared = strtoull(length->c_str(), &end, 10);
      if (errno != 0) declared = ULLONG_MAX;
    }
    if (!TakesBody(method)) {
      // Answered without its body, which the server then skips by closing
      // the connection after the answer; nothing of it is held meanwhile.
      if (declared > 0 || coding == Coding::kChunked) {
        if (state->socket) DisarmRequestDeadline(state->socket);
        return Dispatch(state);
      }
      return true;
    }
    // A body past what one address may hold could never be taken, however
    // idle the listener: too large, not a refusal to retry.
    if (declared > BodyLimitFor(state)) {
      return Refuse(state, 413, "Request Entity Too Large");
    }
    // A declared body is counted whole before it arrives, and held in one
    // block of its size.
    if (state->socket && state->socket->address) {
      request->hold = BodyBudget::Hold(state->socket->address->budget);
      state->socket->reservation = &request->hold;
    } else {
      request->hold = BodyBudget::Hold(clients_.budget());
    }
    if (declared > 0) {
      if (!Reserve(state, declared)) {
        return Refuse(state, 503, "Service Unavailable");
      }
      request->body.reserve(declared);
    }
    return true;
  }

  if (*upload_data_size != 0) {
    // A piece of the body. A chunked body that outgrows the limit, or the
    // room it may take, is read to its end (within the request deadline)
    // and dropped; one past the limit gets 413 however far it got.
    // (What arrives on a connection being closed to make room is dropped.)
    if (state->socket && state->socket->evicting) state->over_budget = true;
    state->received += *upload_data_size;
    if (state->received > BodyLimitFor(state)) state->body_too_large = true;
    if (!state->body_too_large && !state->over_budget && state->request) {
      Request* request = state->request.get();
      const size_t size = request->body.size() + *upload_data_size;
      if (state->socket) clients_.MarkBody(state->socket);
      if (size > request->hold.bytes() &&
          !Reserve(state, size - request->hold.bytes())) {
        state->over_budget = true;
      } else {
        request->body.append(upload_data, *upload_data_size);
      }
      if (state->body_too_large || state->over_budget) {
        std::string().swap(request->body);
        request->hold.Reset();
      }
    } else if (state->request) {
      std::string().swap(state->request->body);
      state->request->hold.Reset();
    }
    *upload_data_size = 0;
    return true;
  }

  // The request arrived whole (or it is resumed with its answer).
  if (state->socket) DisarmRequestDeadline(state->socket);
  if (state->body_too_large) {
    return Refuse(state, 413, "Request Entity Too Large");
  }
  if (state->over_budget) {
    return Refuse(state, 503, "Service Unavailable");
  }
  if (state->has_reply) {
    state->has_reply = false;
    return QueueReply(connection, &state->reply);
  }
  if (state->dispatched) return true;
  return Dispatch(state);
}

size_t HttpListener::BodyLimitFor(const RequestState* state) const {
  if (!state->socket || !state->socket->address) return limits_.max_body_bytes;
  return std::min(limits_.max_body_bytes, clients_.address_bytes());
}

bool HttpListener::Reserve(RequestState* state, size_t bytes) {
  BodyBudget::Hold* hold = &state->request->hold;
  if (!state->socket || !state->socket->address) return hold->TryGrow(bytes);
  std::vector<ClientTable::Connection*> victims;
  const bool reserved = clients_.Reserve(state->socket, hold, bytes, &victims);
  if (!victims.empty()) {
    LOG_LIMITED(WARNING) << protocol_handler_ << ": closed " << victims.size()
                         << " stalled request(s) to make room for a body";
  }
  for (ClientTable::Connection* victim : victims) Evict(victim);
  return reserved;
}

bool HttpListener::Refuse(RequestState* state, int status, const char* text) {
  if (state->socket) clients_.SetPhase(state->socket, Phase::kAnswering);
  state->request.reset();
  Reply reply = TextReply(status, text);
  return QueueReply(state->connection, &reply);
}

bool HttpListener::Dispatch(RequestState* state) {
  if (state->socket && state->socket->address &&
      state->socket->phase != Phase::kAnswering &&
      !clients_.MayWaitForAnswer(*state->socket->address)) {
    LOG_LIMITED(WARNING) << protocol_handler_
                         << ": refused a request from an address with "
                         << state->socket->address->answering
                         << " waiting for their answer";
    return Refuse(state, 503, "Service Unavailable");
  }
  if (state->socket) {
    clients_.MarkAtHandler(state->socket, true);
    state->socket->waiting_request = state;
  }
  state->dispatched = true;
  state->id = next_request_id_++;
  waiting_[state->id] = state;
  state->suspended = true;
  MHD_suspend_connection(state->connection);
  uint64_t id = state->id;
  // The body and what it counts go with the request.
  delegate_->HandleRequest(
      protocol_handler_, std::move(state->request),
      [weak = weak_factory_.GetWeakPtr(), id](Reply reply) {
        if (weak) weak->OnReply(id, std::move(reply));
      });
  return true;
}

void HttpListener::OnReply(uint64_t request_id, Reply reply) {
  auto it = waiting_.find(request_id);
  if (it == waiting_.end()) {
    auto given_way = given_way_.find(request_id);
    if (given_way != given_way_.end()) {
      clients_.MarkGivenWayAnswered(given_way->second);
      given_way_.erase(given_way);
    }
    return;
  }
  RequestState* state = it->second;
  waiting_.erase(it);
  if (state->socket) {
    clients_.MarkAtHandler(state->socket, false);
    state->socket->waiting_request = nullptr;
  }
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
    // The server takes no empty value; a blank one is the same field to
    // every client (a value's surrounding blanks are not part of it), as
    // the empty Access-Control-Allow-Origin of a request without an
    // Origin must reach the client.
    const char* text = value.empty() ? " " : value.c_str();
    if (MHD_add_response_header(response, name.c_str(), text) != MHD_YES) {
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
    LOG_LIMITED(WARNING) << protocol_handler_ << ": a streamed answer stalled";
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

void HttpListener::OnRequestCompleted(void** request_context, bool answered) {
  auto* state = static_cast<RequestState*>(*request_context);
  *request_context = nullptr;
  if (!state) return;
  if (state->id != 0) waiting_.erase(state->id);
  if (state->socket && state->socket->waiting_request == state) {
    state->socket->waiting_request = nullptr;
  }
  state->request.reset();
  if (state->socket) clients_.MarkRequestDone(state->socket, answered);
  // The connection may carry another request: it gets a fresh deadline.
  if (state->socket && running_) ArmRequestDeadline(state->socket);
  delete state;
}

void HttpListener::OnConnectionEvent(MHD_Connection* connection,
                                     void** socket_context, int event) {
  base::MessageLoop* loop = base::MessageLoop::current();
  if (event == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* socket = new ConnectionState;
    socket->connection = connection;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) socket->fd = info->connect_fd;
    info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    clients_.Add(socket, info && info->client_addr ? PeerOf(info->client_addr)
                                                   : std::string());
    *socket_context = socket;
    if (socket->fd >= 0) {
      sockets_[socket->fd] = socket;
      FD_SET(socket->fd, &writable_);
      socket->read_watch = loop->WatchFileDescriptor(
          socket->fd, true, base::MessageLoop::kRead,
          [weak = weak_factory_.GetWeakPtr(), socket] {
            if (weak) weak->OnSocketReadable(socket);
          });
    }
    ArmRequestDeadline(socket);
    return;
  }
  connection_closed_ = true;
  auto* socket = static_cast<ConnectionState*>(*socket_context);
  *socket_context = nullptr;
  if (!socket) return;
  clients_.Remove(socket);
  DisarmRequestDeadline(socket);
  // Told before the socket is closed.
  if (socket->fd >= 0) {
    if (loop) {
      if (socket->read_watch != base::MessageLoop::kNullWatchId) {
        loop->CancelWatch(socket->read_watch);
      }
      if (socket->write_watch != base::MessageLoop::kNullWatchId) {
        loop->CancelWatch(socket->write_watch);
      }
    }
    sockets_.erase(socket->fd);
    FD_CLR(socket->fd, &writable_);
    FD_CLR(socket->fd, &wants_write_);
  }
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
  if (socket->fd >= 0) {
    shutdown(socket->fd, SHUT_RDWR);
    if (!socket->read_ready) {
      socket->read_ready = true;
      ready_reads_.push_back(socket->fd);
    }
  }
  Run();
}

}  // namespace webserv
