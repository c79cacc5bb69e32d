#include "ap/nameward/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

#include "ap/dns/https.h"
#include "ap/dns/socket.h"
#include "ap/dns/tcp.h"
#include "ap/dns/udp.h"
#include "ap/nameward/dhcp.h"
#include "ap/nameward/local.h"
#include "ap/nameward/metrics.h"
#include "ap/syslog/log.h"
#include "ap/vix/context.h"
#include "ap/vix/strings.h"

namespace quorvane {
namespace ap {
namespace nameward {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxMessage = 65535;
// Upstream answers are read into this much room, as the UDP transport does.
constexpr size_t kUpstreamBuffer = dns::kUdpReadBufferSize;
// Client datagrams taken per wake-up before other sockets get a turn.
constexpr int kDatagramsPerWake = 64;
// Answers a TCP client may leave unread before it is dropped.
constexpr size_t kMaxTcpBacklog = 256 * 1024;

enum class Kind { kWake, kUdp, kTcpListener, kTcpConnection, kUpstream };

struct Watch {
  Kind kind;
  uint64_t id = 0;
};

// The resolver list of one configuration, parsed once.
struct Resolvers {
  std::vector<std::string> entries;
  std::vector<dns::SocketAddress> addresses;  // Empty for the marker.
  std::vector<std::string> hosts;             // "" when the entry is bad.
  std::vector<std::string> errors;
};

std::string QuoteList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += " ";
    out += vix::Quote(list[i]);
  }
  return out + "]";
}

bool SplitHostPort(const std::string& text, std::string* host,
                   std::string* error) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *error = "address " + text + ": missing port in address";
    return false;
  }
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  }
  *host = h;
  return true;
}

// Whether a message has the response bit of its header set.
bool IsResponse(std::string_view message) {
  return message.size() >= 3 && (static_cast<uint8_t>(message[2]) & 0x80);
}

}  // namespace

class Server::Loop {
 public:
  // Only the primary loop serves TCP and logs the listeners; the others
  // share its UDP address.
  Loop(Server* server, ServerOptions options, Monitor* monitor,
       std::shared_ptr<dns::HttpsProtocol> https, bool primary)
      : server_(server),
        primary_(primary),
        options_(std::move(options)),
        monitor_(monitor),
        uploader_(options_.uploader ? options_.uploader
                                    : Uploader::ForProcess()),
        https_(std::move(https)),
        current_(std::make_shared<Resolvers>()) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    wake_watch_.kind = Kind::kWake;
    Add(wake_fd_, EPOLLIN, &wake_watch_);
    // Datagrams are read whole into it and TCP streams piece by piece, so
    // it need not hold the largest message.
    buffer_.resize(dns::kUdpReadBufferSize);
  }

  ~Loop() {
    {
      std::lock_guard<std::mutex> lock(jobs_mu_);
      stopping_workers_ = true;
    }
    jobs_cv_.notify_all();
    for (std::thread& t : workers_) t.join();
    CloseListeners();
    for (auto& [id, query] : in_flight_) {
      if (query->upstream_fd >= 0) close(query->upstream_fd);
    }
    close(wake_fd_);
    close(epoll_);
  }

  // --- Called from other threads.

  void Configure(const std::string& address, std::vector<std::string> list) {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t ticket = ++commands_sent_;
    commands_.push_back({address, std::move(list), ticket});
    Wake();
    done_cv_.wait(lock, [&] { return commands_done_ >= ticket || ended_; });
  }

  void SetMode(dns::DnsMode mode) { mode_.store(mode); }

  void SetUserAgent(const std::string& user_agent) {
    if (https_) https_->SetUserAgent(user_agent);
  }

  void Stop(vix::Error reason = vix::Error("server stopped")) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_requested_) return;
    stop_requested_ = true;
    stop_reason_ = std::move(reason);
    Wake();
  }

  std::string UdpAddress() {
    std::lock_guard<std::mutex> lock(mu_);
    return udp_address_;
  }
  std::string TcpAddress() {
    std::lock_guard<std::mutex> lock(mu_);
    return tcp_address_;
  }

  // --- The loop.

  vix::Error Run() {
    vix::Error result = Serve();
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    commands_done_ = commands_sent_;
    done_cv_.notify_all();
    return result;
  }

 private:
  struct Command {
    std::string address;
    std::vector<std::string> resolvers;
    uint64_t ticket;
  };

  struct Query {
    uint64_t id = 0;
    std::string bytes;
    dns::Packet packet;
    QueryRecord record;
    // Where the answer goes: the UDP socket and peer, or a TCP connection.
    dns::Connection udp_socket;
    dns::SocketAddress peer;
    uint64_t connection = 0;
    std::shared_ptr<const Resolvers> resolvers;
    size_t next = 0;   // The next resolver to try.
    size_t tried = 0;  // How many were asked (alternative counting).
    bool is_private = false;
    int upstream_fd = -1;
    uint64_t attempt = 0;  // Bumped on every exchange; stale timeouts skip.
    Clock::time_point upstream_start;
    bool in_worker = false;
    Watch watch{Kind::kUpstream};
  };

  struct TcpConnection {
    uint64_t id;
    dns::Connection socket;
    dns::SocketAddress peer;
    std::string in;
    std::string out;
    Clock::time_point last_activity;
    // When the first byte of the message being read arrived.
    Clock::time_point message_start;
    int pending = 0;
    bool read_closed = false;
    Watch watch{Kind::kTcpConnection};
  };

  struct Job {
    uint64_t query;
    uint64_t attempt;
    dns::Protocol* protocol;
    std::string resolver;
    dns::Packet packet;
  };

  struct JobResult {
    uint64_t query;
    uint64_t attempt;
    bool ok;
    std::string answer;
    std::string error;
  };

  void Wake() {
    const uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
  }

  void Add(int fd, uint32_t events, Watch* watch) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = watch;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void Modify(int fd, uint32_t events, Watch* watch) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = watch;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
  }
  void Remove(int fd) { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

  vix::Error Serve() {
    epoll_event events[64];
    for (;;) {
      const int wait_ms = NextWaitMs();
      const int n = epoll_wait(epoll_, events, 64, wait_ms);
      if (n < 0 && errno != EINTR) {
        return vix::Error(std::string("epoll: ") + dns::ErrnoText(errno));
      }
      for (int i = 0; i < n; ++i) {
        Watch* watch = static_cast<Watch*>(events[i].data.ptr);
        const uint32_t ready = events[i].events;
        switch (watch->kind) {
          case Kind::kWake: {
            uint64_t value;
            ssize_t ignored = read(wake_fd_, &value, sizeof(value));
            (void)ignored;
            if (vix::Error err = HandleCommands()) return err;
            HandleResults();
            break;
          }
          case Kind::kUdp:
            if (vix::Error err = ReadDatagrams()) return err;
            break;
          case Kind::kTcpListener:
            AcceptConnections();
            break;
          case Kind::kTcpConnection:
            HandleConnection(watch->id, ready);
            break;
          case Kind::kUpstream:
            HandleUpstream(watch->id);
            break;
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_requested_) return stop_reason_;
      }
      ExpireDeadlines();
    }
  }

  int NextWaitMs() {
    std::optional<Clock::time_point> next = listen_retry_at_;
    if (!deadlines_.empty() && (!next || deadlines_.front().when < *next)) {
      next = deadlines_.front().when;
    }
    for (const auto& [id, connection] : connections_) {
      const Clock::time_point idle =
          connection->last_activity + options_.tcp_idle_timeout;
      if (!next || idle < *next) next = idle;
      if (!connection->in.empty()) {
        const Clock::time_point cut =
            connection->message_start + options_.tcp_message_timeout;
        if (cut < *next) next = cut;
      }
    }
    if (!next) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *next - Clock::now())
                          .count();
    return left <= 0 ? 0 : static_cast<int>(left) + 1;
  }

  // --- Configuration.

  vix::Error HandleCommands() {
    for (;;) {
      Command command;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (commands_.empty()) return vix::Error();
        command = std::move(commands_.front());
        commands_.pop_front();
      }
      vix::Error err = Apply(command);
      {
        std::lock_guard<std::mutex> lock(mu_);
        commands_done_ = command.ticket;
      }
      done_cv_.notify_all();
      if (err) return err;
    }
  }

  vix::Error Apply(const Command& command) {
    if (configured_ && command.address == address_ &&
        command.resolvers == current_->entries) {
      return vix::Error();
    }
    configured_ = true;
    address_ = command.address;
    auto resolvers = std::make_shared<Resolvers>();
    for (const std::string& entry : command.resolvers) {
      resolvers->entries.push_back(entry);
      dns::SocketAddress parsed;
      std::string host;
      std::string error;
      if (entry != kHttpsMarker) {
        if (!dns::ParseSocketAddress(entry, false, &parsed, &error)) {
          parsed = dns::SocketAddress();
        }
        if (!SplitHostPort(entry, &host, &error)) host.clear();
      }
      resolvers->addresses.push_back(parsed);
      resolvers->hosts.push_back(host);
      resolvers->errors.push_back(error);
    }
    current_ = resolvers;
    CloseListeners();
    listen_retry_at_.reset();
    listen_failures_ = 0;
    if (address_.empty()) return vix::Error();
    Listen();
    return vix::Error();
  }

  // Binds the listen address. The address may not exist yet (the guest
  // bridge comes up after the daemon): a failure is tried again a few
  // seconds later instead of stopping the server.
  void Listen() {
    listen_retry_at_.reset();
    std::string error;
    if (!Bind(&error)) {
      if (primary_ && listen_failures_++ == 0) {
        SLOG() << "Cannot listen on " << address_ << ": " << error
               << "; trying again every "
               << std::chrono::duration_cast<std::chrono::seconds>(
                      options_.listen_retry)
                      .count()
               << " s";
      }
      listen_retry_at_ = Clock::now() + options_.listen_retry;
      return;
    }
    listen_failures_ = 0;
  }

  bool Bind(std::string* error) {
    dns::Connection udp =
        dns::BindSocket(address_, SOCK_DGRAM, error, /*reuse_port=*/true);
    if (!udp) return false;
    if (!primary_) {
      udp_ = udp;
      udp_watch_.kind = Kind::kUdp;
      Add(udp_->fd(), EPOLLIN, &udp_watch_);
      std::lock_guard<std::mutex> lock(mu_);
      udp_address_ = dns::LocalAddress(udp_).ToString();
      return true;
    }
    dns::Connection tcp = dns::BindSocket(address_, SOCK_STREAM, error);
    if (!tcp) {
      udp->Close();
      return false;
    }
    if (listen(tcp->fd(), 16) != 0) {
      *error = "listen tcp " + address_ + ": " + dns::ErrnoText(errno);
      udp->Close();
      tcp->Close();
      return false;
    }
    udp_ = udp;
    tcp_ = tcp;
    udp_watch_.kind = Kind::kUdp;
    tcp_watch_.kind = Kind::kTcpListener;
    Add(udp_->fd(), EPOLLIN, &udp_watch_);
    Add(tcp_->fd(), EPOLLIN, &tcp_watch_);
    tcp_paused_ = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      udp_address_ = dns::LocalAddress(udp_).ToString();
      tcp_address_ = dns::LocalAddress(tcp_).ToString();
    }
    const std::string list = QuoteList(current_->entries);
    SLOG() << "Starting server on " << address_ << ", using resolvers " << list;
    return true;
  }

  void CloseListeners() {
    if (udp_) {
      if (primary_) {
        SLOG() << "Stopping server on " << dns::LocalAddress(udp_).ToString();
      }
      Remove(udp_->fd());
      udp_->Close();
      udp_.reset();
    }
    if (tcp_) {
      SLOG() << "Stopping server on " << dns::LocalAddress(tcp_).ToString();
      Remove(tcp_->fd());
      tcp_->Close();
      tcp_.reset();
    }
    while (!connections_.empty()) CloseConnection(connections_.begin()->first);
    std::lock_guard<std::mutex> lock(mu_);
    udp_address_.clear();
    tcp_address_.clear();
  }

  // --- Clients.

  vix::Error ReadDatagrams() {
    for (int i = 0; i < kDatagramsPerWake && udp_; ++i) {
      dns::SocketAddress peer;
      peer.length = sizeof(peer.storage);
      const ssize_t n = recvfrom(
          udp_->fd(), buffer_.data(), dns::kUdpReadBufferSize, MSG_DONTWAIT,
          reinterpret_cast<sockaddr*>(&peer.storage), &peer.length);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        // ICMP errors of earlier answers are no fault of the listener.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH ||
            errno == ENETUNREACH) {
          continue;
        }
        return vix::Error("read udp " + address_ + ": " +
                          dns::ErrnoText(errno));
      }
      // Answers have no business on the server port: forwarding them would
      // let anyone bounce traffic through the node.
      if (IsResponse(
              std::string_view(buffer_.data(), static_cast<size_t>(n)))) {
        continue;
      }
      auto query = std::make_unique<Query>();
      query->bytes.assign(buffer_.data(), static_cast<size_t>(n));
      query->udp_socket = udp_;
      query->peer = peer;
      Serve(std::move(query));
    }
    return vix::Error();
  }

  void AcceptConnections() {
    while (tcp_ && connections_.size() < options_.max_tcp_connections) {
      dns::SocketAddress peer;
      peer.length = sizeof(peer.storage);
      const int fd =
          accept4(tcp_->fd(), reinterpret_cast<sockaddr*>(&peer.storage),
                  &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      // One address may not hold most of the slots.
      const std::string ip = peer.Ip();
      size_t same = 0;
      for (const auto& [id, other] : connections_) {
        same += other->peer.Ip() == ip;
      }
      if (same >= options_.max_tcp_connections_per_address) {
        close(fd);
        continue;
      }
      auto connection = std::make_unique<TcpConnection>();
      connection->id = ++next_id_;
      connection->socket = std::make_shared<dns::Socket>(fd);
      connection->peer = peer;
      connection->last_activity = Clock::now();
      connection->watch.id = connection->id;
      Add(fd, EPOLLIN | EPOLLRDHUP, &connection->watch);
      connections_[connection->id] = std::move(connection);
    }
    if (tcp_ && connections_.size() >= options_.max_tcp_connections &&
        !tcp_paused_) {
      // Further clients wait in the kernel's queue until a slot frees.
      Modify(tcp_->fd(), 0, &tcp_watch_);
      tcp_paused_ = true;
    }
  }

  void CloseConnection(uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Remove(it->second->socket->fd());
    it->second->socket->Close();
    connections_.erase(it);
    if (tcp_ && tcp_paused_ &&
        connections_.size() < options_.max_tcp_connections) {
      Modify(tcp_->fd(), EPOLLIN, &tcp_watch_);
      tcp_paused_ = false;
    }
  }

  void HandleConnection(uint64_t id, uint32_t ready) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    TcpConnection* connection = it->second.get();
    if (ready & EPOLLOUT) {
      if (!Flush(connection)) return CloseConnection(id);
    }
    if (!(ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ||
        connection->read_closed) {
      return;
    }
    for (;;) {
      const ssize_t n = recv(connection->socket->fd(), buffer_.data(),
                             buffer_.size(), MSG_DONTWAIT);
      if (n > 0) {
        if (connection->in.empty()) connection->message_start = Clock::now();
        connection->in.append(buffer_.data(), static_cast<size_t>(n));
        connection->last_activity = Clock::now();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      // Closed by the peer or failed: answer what was asked, then close.
      connection->read_closed = true;
      break;
    }
    // Whole messages, each behind its two-byte length.
    size_t offset = 0;
    while (connection->in.size() - offset >= 2) {
      const size_t length =
          (static_cast<uint8_t>(connection->in[offset]) << 8) |
          static_cast<uint8_t>(connection->in[offset + 1]);
      if (connection->in.size() - offset - 2 < length) break;
      const size_t start = offset + 2;
      offset += 2 + length;
      // As over UDP: an answer is never forwarded.
      if (IsResponse(std::string_view(connection->in).substr(start, length))) {
        continue;
      }
      auto query = std::make_unique<Query>();
      query->bytes.assign(connection->in, start, length);
      query->connection = id;
      query->peer = connection->peer;
      ++connection->pending;
      Serve(std::move(query));
      // Serving may have closed the connection.
      if (connections_.find(id) == connections_.end()) return;
    }
    connection->in.erase(0, offset);
    // The rest is the start of the next message.
    if (offset > 0) connection->message_start = Clock::now();
    if (connection->read_closed) {
      Modify(connection->socket->fd(),
             connection->out.empty() ? 0u : uint32_t{EPOLLOUT},
             &connection->watch);
      MaybeFinish(connection);
    }
  }

  // Closes a connection the client has finished with once every answer it
  // asked for is written.
  void MaybeFinish(TcpConnection* connection) {
    if (connection->read_closed && connection->pending == 0 &&
        connection->out.empty()) {
      CloseConnection(connection->id);
    }
  }

  bool Flush(TcpConnection* connection) {
    while (!connection->out.empty()) {
      const ssize_t n =
          send(connection->socket->fd(), connection->out.data(),
               connection->out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return false;
      }
      connection->out.erase(0, static_cast<size_t>(n));
      connection->last_activity = Clock::now();
    }
    uint32_t events = connection->read_closed ? 0 : (EPOLLIN | EPOLLRDHUP);
    if (!connection->out.empty()) events |= EPOLLOUT;
    Modify(connection->socket->fd(), events, &connection->watch);
    if (connection->out.empty() && connection->read_closed &&
        connection->pending == 0) {
      return false;
    }
    return true;
  }

  // --- Queries.

  void Serve(std::unique_ptr<Query> query) {
    query->record.started = Clock::now();
    std::string error;
    if (!dns::Decode(query->bytes, &query->packet, &error)) {
      query->record.RecordEvent(Event::kFailedToDecodeRequest);
      SLOG_LIMITED() << "Failed to decode request: " << error;
      return Finish(std::move(query), std::nullopt);
    }
    const Clock::time_point start = query->record.started;
    std::optional<LocalAnswer> local =
        HandleLocalRequest(query->packet, *monitor_);
    if (!local)
      local = HandlePtrQuestion(query->packet, *monitor_, &query->is_private);
    if (local) return Finish(std::move(query), std::move(local->bytes));
    query->record.RecordTimeSince(Timer::kLocalLatency, start, Clock::now());
    if (in_flight_.size() >= options_.max_in_flight) {
      const uint64_t dropped = ++server_->dropped_;
      if (dropped == 1 || dropped % 1000 == 0) {
        SLOG_LIMITED() << "Too many queries in flight, " << dropped
                       << " dropped";
      }
      return Finish(std::move(query), std::nullopt);
    }
    query->resolvers = current_;
    query->id = ++next_id_;
    query->watch.id = query->id;
    Query* raw = query.get();
    in_flight_[raw->id] = std::move(query);
    Forward(raw);
  }

  // Asks the next resolver that may be asked; answers or gives up when none
  // is left.
  void Forward(Query* query) {
    const Resolvers& list = *query->resolvers;
    while (query->next < list.entries.size()) {
      const size_t i = query->next++;
      const std::string& resolver = list.entries[i];
      if (query->is_private && mode_.load() == dns::kDnsModeAuto &&
          resolver != kHttpsMarker) {
        if (list.hosts[i].empty()) {
          SLOG_LIMITED() << "Error checking address (" << resolver
                         << "): " << list.errors[i];
          continue;
        }
        bool is_public = false;
        for (const std::string& host : options_.public_resolvers) {
          if (host == list.hosts[i]) is_public = true;
        }
        if (is_public) continue;
      }
      query->tried = i;
      query->upstream_start = Clock::now();
      ++query->attempt;
      const bool over_tcp = query->connection != 0;
      if (resolver == kHttpsMarker || over_tcp) {
        dns::Protocol* protocol =
            resolver == kHttpsMarker
                ? static_cast<dns::Protocol*>(https_.get())
                : static_cast<dns::Protocol*>(&tcp_protocol_);
        if (!protocol) {
          SLOG_LIMITED()
              << "Query to " << resolver
              << " failed: Failed to forward packet using given resolver: "
              << resolver;
          continue;
        }
        query->in_worker = true;
        Submit(
            Job{query->id, query->attempt, protocol, resolver, query->packet});
        return;
      }
      std::string error;
      if (StartUdpExchange(query, list.addresses[i], &error)) return;
      SLOG_LIMITED() << "Query to " << resolver << " failed: " << error;
    }
    // Nobody answered: tell the client at once rather than leave it to its
    // own time-out.
    std::optional<LocalAnswer> error = query->is_private
                                           ? NameError(query->packet)
                                           : ServerFailure(query->packet);
    std::optional<std::string> answer;
    if (error) answer = std::move(error->bytes);
    Complete(query, std::move(answer));
  }

  bool StartUdpExchange(Query* query, const dns::SocketAddress& address,
                        std::string* error) {
    if (address.empty()) {
      *error = "invalid resolver address";
      return false;
    }
    const int fd = socket(address.storage.ss_family,
                          SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = "dial udp: " + dns::ErrnoText(errno);
      return false;
    }
    if (connect(fd, address.get(), address.length) != 0 ||
        send(fd, query->packet.raw.data(), query->packet.raw.size(),
             MSG_NOSIGNAL) < 0) {
      *error = "write udp: " + dns::ErrnoText(errno);
      close(fd);
      return false;
    }
    query->upstream_fd = fd;
    Add(fd, EPOLLIN, &query->watch);
    deadlines_.push_back(
        {Clock::now() + options_.timeout, query->id, query->attempt});
    return true;
  }

  void EndUdpExchange(Query* query) {
    if (query->upstream_fd < 0) return;
    Remove(query->upstream_fd);
    close(query->upstream_fd);
    query->upstream_fd = -1;
  }

  void HandleUpstream(uint64_t id) {
    auto it = in_flight_.find(id);
    if (it == in_flight_.end()) return;
    Query* query = it->second.get();
    for (;;) {
      // MSG_TRUNC gives the datagram's whole length, so that an answer
      // larger than the buffer is known to be cut.
      const ssize_t n = recv(query->upstream_fd, buffer_.data(),
                             kUpstreamBuffer, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        // Refused or unreachable: this resolver failed.
        const std::string error = "read udp: " + dns::ErrnoText(errno);
        EndUdpExchange(query);
        SLOG_LIMITED() << "Query to " << query->resolvers->entries[query->tried]
                       << " failed: " << error;
        return Forward(query);
      }
      const bool cut = static_cast<size_t>(n) > kUpstreamBuffer;
      const std::string_view answer(
          buffer_.data(), std::min(static_cast<size_t>(n), kUpstreamBuffer));
      // Anyone can send to the resolver's port with a guessed socket: only
      // the answer to this question counts.
      if (!dns::AnswersQuery(answer, query->packet)) continue;
      EndUdpExchange(query);
      // A cut answer is never passed on: the client gets the truncation
      // flag and asks again over TCP.
      return Answered(query, cut ? dns::TruncatedAnswer(answer, query->packet)
                                 : std::string(answer));
    }
  }

  void Answered(Query* query, std::string answer) {
    const Clock::time_point now = Clock::now();
    query->record.RecordTimeSince(Timer::kUpstreamLatency,
                                  query->upstream_start, now);
    if (query->tried > 0) {
      query->record.RecordEvent(Event::kUsedAlternativeResolver);
    }
    Complete(query, std::move(answer));
  }

  void ExpireDeadlines() {
    const Clock::time_point now = Clock::now();
    if (listen_retry_at_ && *listen_retry_at_ <= now) Listen();
    while (!deadlines_.empty() && deadlines_.front().when <= now) {
      const Deadline deadline = deadlines_.front();
      deadlines_.pop_front();
      auto it = in_flight_.find(deadline.query);
      if (it == in_flight_.end() || it->second->attempt != deadline.attempt ||
          it->second->upstream_fd < 0) {
        continue;
      }
      Query* query = it->second.get();
      EndUdpExchange(query);
      SLOG_LIMITED() << "Query to " << query->resolvers->entries[query->tried]
                     << " failed: " << dns::kErrorTimeout;
      Forward(query);
    }
    std::vector<uint64_t> idle;
    for (const auto& [id, connection] : connections_) {
      // Part of a message for too long: the client trickles its bytes.
      if (!connection->in.empty() &&
          now - connection->message_start >= options_.tcp_message_timeout) {
        idle.push_back(id);
        continue;
      }
      // A client waiting for its answers is not idle.
      if (connection->pending > 0) continue;
      if (now - connection->last_activity >= options_.tcp_idle_timeout) {
        idle.push_back(id);
      }
    }
    for (uint64_t id : idle) CloseConnection(id);
  }

  // Takes the query out of flight and answers it.
  void Complete(Query* query, std::optional<std::string> answer) {
    auto it = in_flight_.find(query->id);
    std::unique_ptr<Query> owned = std::move(it->second);
    in_flight_.erase(it);
    Finish(std::move(owned), std::move(answer));
  }

  void Finish(std::unique_ptr<Query> query, std::optional<std::string> answer) {
    // Recorded before the answer leaves, so a client that has its answer
    // finds its query counted.
    query->record.finished = Clock::now();
    uploader_->Add(query->record);
    if (answer && !answer->empty()) Respond(*query, *answer);
    if (query->connection) {
      auto it = connections_.find(query->connection);
      if (it != connections_.end()) {
        --it->second->pending;
        it->second->last_activity = Clock::now();
        MaybeFinish(it->second.get());
      }
    }
  }

  void Respond(const Query& query, const std::string& answer) {
    if (query.connection) {
      auto it = connections_.find(query.connection);
      if (it == connections_.end()) return;
      TcpConnection* connection = it->second.get();
      if (answer.size() > kMaxMessage) return;
      if (connection->out.size() + answer.size() > kMaxTcpBacklog) {
        // The client does not read its answers.
        CloseConnection(connection->id);
        return;
      }
      connection->out.push_back(static_cast<char>(answer.size() >> 8));
      connection->out.push_back(static_cast<char>(answer.size() & 0xff));
      connection->out += answer;
      if (!Flush(connection)) CloseConnection(connection->id);
      return;
    }
    if (!query.udp_socket || query.udp_socket->closed()) return;
    // An offer under the protocol's 512 bytes counts as 512.
    const size_t limit = static_cast<size_t>(std::max(
        dns::GetMaxPayloadSize(query.packet, dns::kDefaultUdpAnswerLimit),
        dns::kDefaultUdpAnswerLimit));
    if (answer.size() > limit) {
      const std::string cut = dns::TruncatedAnswer(answer, query.packet);
      sendto(query.udp_socket->fd(), cut.data(), cut.size(),
             MSG_DONTWAIT | MSG_NOSIGNAL, query.peer.get(), query.peer.length);
      return;
    }
    sendto(query.udp_socket->fd(), answer.data(), answer.size(),
           MSG_DONTWAIT | MSG_NOSIGNAL, query.peer.get(), query.peer.length);
  }

  // --- Blocking exchanges on the workers.

  void Submit(Job job) {
    {
      std::lock_guard<std::mutex> lock(jobs_mu_);
      jobs_.push_back(std::move(job));
      if (idle_workers_ == 0 && workers_.size() < options_.workers) {
        workers_.emplace_back([this] { Work(); });
      }
    }
    jobs_cv_.notify_one();
  }

  void Work() {
    std::unique_lock<std::mutex> lock(jobs_mu_);
    for (;;) {
      ++idle_workers_;
      jobs_cv_.wait(lock, [&] { return stopping_workers_ || !jobs_.empty(); });
      --idle_workers_;
      if (stopping_workers_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      auto [context, cancel] =
          vix::WithTimeout(vix::Context::Background(), options_.timeout);
      JobResult result{job.query, job.attempt, false, {}, {}};
      result.ok = job.protocol->Get(context, job.resolver, job.packet,
                                    &result.answer, &result.error);
      cancel();
      lock.lock();
      results_.push_back(std::move(result));
      Wake();
    }
  }

  void HandleResults() {
    std::deque<JobResult> results;
    {
      std::lock_guard<std::mutex> lock(jobs_mu_);
      results.swap(results_);
    }
    for (JobResult& result : results) {
      auto it = in_flight_.find(result.query);
      if (it == in_flight_.end()) continue;
      Query* query = it->second.get();
      query->in_worker = false;
      if (result.ok) {
        Answered(query, std::move(result.answer));
      } else {
        SLOG_LIMITED() << "Query to " << query->resolvers->entries[query->tried]
                       << " failed: " << result.error;
        Forward(query);
      }
    }
  }

  struct Deadline {
    Clock::time_point when;
    uint64_t query;
    uint64_t attempt;
  };

  Server* const server_;
  const bool primary_;
  const ServerOptions options_;
  Monitor* const monitor_;
  Uploader* const uploader_;
  std::shared_ptr<dns::HttpsProtocol> https_;
  dns::TcpProtocol tcp_protocol_;
  std::atomic<dns::DnsMode> mode_{dns::kDnsModeAuto};

  int epoll_ = -1;
  int wake_fd_ = -1;
  Watch wake_watch_{Kind::kWake};
  Watch udp_watch_{Kind::kUdp};
  Watch tcp_watch_{Kind::kTcpListener};
  // When to try binding the listen address again, after a failure.
  std::optional<Clock::time_point> listen_retry_at_;
  int listen_failures_ = 0;
  std::string buffer_;

  // Loop state.
  bool configured_ = false;
  std::string address_;
  std::shared_ptr<const Resolvers> current_;
  dns::Connection udp_;
  dns::Connection tcp_;
  bool tcp_paused_ = false;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Query>> in_flight_;
  std::map<uint64_t, std::unique_ptr<TcpConnection>> connections_;
  // Every exchange has the same timeout, so deadlines arrive in order.
  std::deque<Deadline> deadlines_;

  // Shared with other threads.
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<Command> commands_;
  uint64_t commands_sent_ = 0;
  uint64_t commands_done_ = 0;
  bool ended_ = false;
  bool stop_requested_ = false;
  vix::Error stop_reason_;
  std::string udp_address_;
  std::string tcp_address_;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<Job> jobs_;
  std::deque<JobResult> results_;
  std::vector<std::thread> workers_;
  size_t idle_workers_ = 0;
  bool stopping_workers_ = false;
};

Server::Server(ServerOptions options, Monitor* monitor,
               std::shared_ptr<dns::HttpsProtocol> https) {
  std::shared_ptr<dns::HttpsProtocol> shared(std::move(https));
  size_t count = options.udp_loops;
  if (count == 0) {
    count = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  }
  for (size_t i = 0; i < count; ++i) {
    loops_.push_back(
        std::make_unique<Loop>(this, options, monitor, shared, i == 0));
  }
}

Server::~Server() = default;

void Server::Configure(const std::string& address,
                       std::vector<std::string> resolvers) {
  loops_[0]->Configure(address, resolvers);
  // The other loops take their share of the datagrams on the very address
  // the first one bound (its port when the address asked for any).
  const std::string bound = address.empty() ? "" : loops_[0]->UdpAddress();
  for (size_t i = 1; i < loops_.size(); ++i) {
    loops_[i]->Configure(bound, resolvers);
  }
}

void Server::SetMode(dns::DnsMode mode) {
  for (auto& loop : loops_) loop->SetMode(mode);
}

void Server::SetUserAgent(const std::string& user_agent) {
  loops_[0]->SetUserAgent(user_agent);
}

vix::Error Server::ListenAndServe() {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([this, i] {
      // A failure of any loop ends the whole server.
      if (vix::Error err = loops_[i]->Run()) loops_[0]->Stop(err);
    });
  }
  vix::Error err = loops_[0]->Run();
  for (size_t i = 1; i < loops_.size(); ++i) loops_[i]->Stop();
  for (std::thread& thread : threads) thread.join();
  return err;
}

void Server::Stop() { loops_[0]->Stop(); }
std::string Server::UdpAddress() { return loops_[0]->UdpAddress(); }
std::string Server::TcpAddress() { return loops_[0]->TcpAddress(); }

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
