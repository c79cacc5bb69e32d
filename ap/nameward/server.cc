#include "ap/nameward/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

#include "ap/dns/https.h"
#include "ap/dns/socket.h"
#include "ap/dns/udp.h"
#include "ap/nameward/dhcp.h"
#include "ap/nameward/listen_scope.h"
#include "ap/nameward/local.h"
#include "ap/nameward/metrics.h"
#include "ap/nameward/tcp_clients.h"
#include "ap/syslog/log.h"
#include "ap/vix/context.h"
#include "ap/vix/strings.h"
#include "platform/base/free_memory.h"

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
// Connections taken off the listen queue per wake-up before other sockets
// get a turn; the queue holds more than a table and its waiting room, so
// that a burst between two wake-ups is not lost.
constexpr int kAcceptsPerWake = 64;
constexpr int kListenBacklog = 128;

// What a descriptor in the epoll set is: its kind in the top byte of the
// event's tag and the id of its owner below. Owners are looked up by id,
// so an event of a descriptor closed earlier in the same wake-up finds
// nothing instead of freed memory.
enum class Kind : uint64_t {
  kWake,
  kUdp,
  kTcpListener,
  kTcpConnection,
  kUpstream,
  kUpstreamStream
};

constexpr int kKindShift = 56;

uint64_t Tag(Kind kind, uint64_t id = 0) {
  return (static_cast<uint64_t>(kind) << kKindShift) | id;
}
Kind KindOf(uint64_t tag) { return static_cast<Kind>(tag >> kKindShift); }
uint64_t IdOf(uint64_t tag) { return tag & ((uint64_t{1} << kKindShift) - 1); }

// Client datagrams taken by one receive call.
constexpr int kDatagramBatch = 16;
// Upstream datagram sockets kept between exchanges, per address family:
// about as many as the answers of one wake-up free for the queries read
// after them.
constexpr size_t kSpareUpstreamSockets = 64;
// What an upstream datagram socket does, by descriptor: the id of the query
// whose exchange it carries, or one of these.
constexpr uint64_t kNoExchange = 0;
constexpr uint64_t kSpareSocket = ~uint64_t{0};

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

// Room for the arriving interface of a datagram.
constexpr size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo));

// The interface a datagram received with IP_PKTINFO arrived on; 0 when it
// does not say.
int ArrivingInterface(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof(info));
      return info.ipi_ifindex;
    }
  }
  return 0;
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
        current_(std::make_shared<Resolvers>()),
        clients_(TcpClients::Limits{
            options_.max_tcp_connections,
            options_.max_tcp_connections_per_address, options_.tcp_idle_timeout,
            options_.tcp_message_timeout, options_.tcp_give_way_after,
            options_.max_tcp_waiting, options_.tcp_gave_way_memory}) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Add(wake_fd_, EPOLLIN, Tag(Kind::kWake));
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
    CloseSpareSockets();
    for (auto& [id, stream] : streams_) close(stream->fd);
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
    // The exchange under way: a UDP socket of its own, or a place on an
    // upstream TCP stream.
    int upstream_fd = -1;
    uint64_t stream = 0;
    // Sent again on a new stream once already, after a reused stream
    // closed under it.
    bool resent = false;
    Clock::time_point upstream_start;
    bool in_worker = false;
    uint64_t attempt = 0;  // Bumped on every exchange; stale results skip.
    // The time-out of the exchange under way, in the loop's list of them.
    Clock::time_point deadline;
    Query* deadline_prev = nullptr;
    Query* deadline_next = nullptr;
    bool armed = false;
  };

  struct TcpConnection {
    uint64_t id;
    dns::Connection socket;
    dns::SocketAddress peer;
    std::string in;
    std::string out;
    // What the table of connections weighs; `client.reading` tells whether
    // `in` holds part of a message.
    TcpClients::Client client;
    // The events asked of epoll now, so that they change only when needed.
    uint32_t events = 0;
    // Answers are queued and written once per wake-up.
    bool dirty = false;
    // The upstream streams carrying this client's queries, one per
    // resolver asked.
    std::vector<uint64_t> streams;
  };

  // An upstream TCP connection carrying the queries of one client
  // connection to one resolver, several at once; the answers are matched
  // to the queries by ID and question, in whatever order they come.
  struct Stream {
    uint64_t id = 0;
    uint64_t connection = 0;
    size_t resolver = 0;  // Index in `resolvers`.
    std::shared_ptr<const Resolvers> resolvers;
    int fd = -1;
    bool connected = false;
    // An answer came on it: the resolver may close it as idle later, which
    // is no failure of the queries then waiting.
    bool answered = false;
    bool dirty = false;
    std::string in;
    std::string out;
    std::deque<uint64_t> pending;  // Query ids, in the order written.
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

  void Add(int fd, uint32_t events, uint64_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void Modify(int fd, uint32_t events, uint64_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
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
      // Upstream answers first: an answer waiting completes its query at
      // once, and would otherwise wait behind the forwarding of every new
      // query read in the same wake-up.
      for (int i = 0; i < n; ++i) {
        if (IsAnswer(events[i])) Dispatch(events[i]);
      }
      for (int i = 0; i < n; ++i) {
        if (IsAnswer(events[i])) continue;
        if (vix::Error err = Dispatch(events[i])) return err;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_requested_) return stop_reason_;
      }
      ExpireDeadlines();
      SeatWaiting();
      FlushDirty();
      ReleaseMemoryWhenQuiet();
    }
  }

  // After a burst: once every query of it has ended and the queries in
  // flight have stayed under the mark for a while, hands the heap's free
  // memory back, so that the daemon does not keep for good what its busiest
  // second took. Light traffic meanwhile does not hold it up.
  void ReleaseMemoryWhenQuiet() {
    if (!release_due_ || !in_flight_.empty() ||
        Clock::now() - burst_seen_ < options_.release_after) {
      return;
    }
    release_due_ = false;
    // Its bucket array grew with the burst and never shrinks by itself.
    in_flight_ = decltype(in_flight_)();
    CloseSpareSockets();
    if (options_.release_memory) {
      options_.release_memory();
    } else {
      base::ReleaseFreeMemory();
    }
  }

  static bool IsAnswer(const epoll_event& event) {
    const Kind kind = KindOf(event.data.u64);
    return kind == Kind::kUpstream || kind == Kind::kUpstreamStream;
  }

  // Handles one ready descriptor; an error ends the loop.
  vix::Error Dispatch(const epoll_event& event) {
    const uint64_t tag = event.data.u64;
    const uint32_t ready = event.events;
    switch (KindOf(tag)) {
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
        HandleConnection(IdOf(tag), ready);
        break;
      case Kind::kUpstream:
        HandleUpstream(static_cast<int>(IdOf(tag)));
        break;
      case Kind::kUpstreamStream:
        HandleStream(IdOf(tag), ready);
        break;
    }
    return vix::Error();
  }

  int NextWaitMs() {
    std::optional<Clock::time_point> next = listen_retry_at_;
    if (release_due_ && in_flight_.empty()) {
      const Clock::time_point release = burst_seen_ + options_.release_after;
      if (!next || release < *next) next = release;
    }
    if (deadline_head_ && (!next || deadline_head_->deadline < *next)) {
      next = deadline_head_->deadline;
    }
    if (std::optional<Clock::time_point> expiry = clients_.NextExpiry()) {
      if (!next || *expiry < *next) next = expiry;
    }
    if (clients_.waiting() > 0) {
      if (std::optional<Clock::time_point> room = clients_.NextRoom()) {
        if (!next || *room < *next) next = room;
      }
    }
    if (!next) return -1;
    // Rounded up: a wait cut short would spin until the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                          *next - Clock::now())
                          .count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<int64_t>((left + 999) / 1000,
                                              std::numeric_limits<int>::max()));
  }

  // --- Deadlines of the upstream exchanges. Every exchange has the same
  // time-out, so the list is in order when each goes to its end.

  void Arm(Query* query) {
    Disarm(query);
    query->deadline = Clock::now() + options_.timeout;
    query->armed = true;
    query->deadline_prev = deadline_tail_;
    query->deadline_next = nullptr;
    if (deadline_tail_) {
      deadline_tail_->deadline_next = query;
    } else {
      deadline_head_ = query;
    }
    deadline_tail_ = query;
  }

  void Disarm(Query* query) {
    if (!query->armed) return;
    query->armed = false;
    if (query->deadline_prev) {
      query->deadline_prev->deadline_next = query->deadline_next;
    } else {
      deadline_head_ = query->deadline_next;
    }
    if (query->deadline_next) {
      query->deadline_next->deadline_prev = query->deadline_prev;
    } else {
      deadline_tail_ = query->deadline_prev;
    }
    query->deadline_prev = query->deadline_next = nullptr;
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
    scope_ = ListenScope(dns::LocalAddress(udp).storage);
    // Without the arriving interface no datagram could be served.
    if (scope_.limited()) {
      const int failure = RequestArrivalInterface(udp->fd());
      if (failure != 0) {
        *error = "setsockopt IP_PKTINFO " + address_ + ": " +
                 dns::ErrnoText(failure);
        udp->Close();
        return false;
      }
    }
    if (!primary_) {
      udp_ = udp;
      Add(udp_->fd(), EPOLLIN, Tag(Kind::kUdp));
      std::lock_guard<std::mutex> lock(mu_);
      udp_address_ = dns::LocalAddress(udp_).ToString();
      return true;
    }
    dns::Connection tcp = dns::BindSocket(address_, SOCK_STREAM, error);
    if (!tcp) {
      udp->Close();
      return false;
    }
    if (listen(tcp->fd(), kListenBacklog) != 0) {
      *error = "listen tcp " + address_ + ": " + dns::ErrnoText(errno);
      udp->Close();
      tcp->Close();
      return false;
    }
    udp_ = udp;
    tcp_ = tcp;
    Add(udp_->fd(), EPOLLIN, Tag(Kind::kUdp));
    Add(tcp_->fd(), EPOLLIN, Tag(Kind::kTcpListener));
    {
      std::lock_guard<std::mutex> lock(mu_);
      udp_address_ = dns::LocalAddress(udp_).ToString();
      tcp_address_ = dns::LocalAddress(tcp_).ToString();
    }
    const std::string list = QuoteList(current_->entries);
    SLOG() << "Starting server on " << address_ << ", using resolvers " << list;
    return true;
  }

  void Refused(int count) {
    server_->refused_ += static_cast<uint64_t>(count);
    uploader_->Count(Event::kRefusedOtherNetwork, count);
  }

  int RequestArrivalInterface(int fd) {
    if (options_.request_arrival_interface) {
      return options_.request_arrival_interface(fd);
    }
    const int on = 1;
    return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0 ? 0
                                                                        : errno;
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
    scope_ = ListenScope();
    std::lock_guard<std::mutex> lock(mu_);
    udp_address_.clear();
    tcp_address_.clear();
  }

  // --- Clients.

  vix::Error ReadDatagrams() {
    constexpr size_t kSize = dns::kUdpReadBufferSize;
    // Left uninitialised: a small query touches one page of its slot.
    if (!batch_) batch_.reset(new char[kDatagramBatch * kSize]);
    mmsghdr messages[kDatagramBatch];
    iovec vectors[kDatagramBatch];
    dns::SocketAddress peers[kDatagramBatch];
    // The interface each datagram arrived on, when only one is served.
    alignas(cmsghdr) char controls[kDatagramBatch][kControlSize];
    const bool limited = scope_.limited();
    int refused = 0;
    for (int taken = 0; taken < kDatagramsPerWake && udp_;) {
      for (int i = 0; i < kDatagramBatch; ++i) {
        vectors[i].iov_base = batch_.get() + i * kSize;
        vectors[i].iov_len = kSize;
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &peers[i].storage;
        messages[i].msg_hdr.msg_namelen = sizeof(peers[i].storage);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (limited) {
          messages[i].msg_hdr.msg_control = controls[i];
          messages[i].msg_hdr.msg_controllen = kControlSize;
        }
      }
      // One call takes every datagram waiting, up to the batch: fewer than
      // the batch means the queue is empty, with no call to learn it.
      const int n =
          recvmmsg(udp_->fd(), messages, kDatagramBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        // ICMP errors of earlier answers are no fault of the listener.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH ||
            errno == ENETUNREACH) {
          ++taken;
          continue;
        }
        return vix::Error("read udp " + address_ + ": " +
                          dns::ErrnoText(errno));
      }
      taken += n;
      for (int i = 0; i < n; ++i) {
        const std::string_view bytes(batch_.get() + i * kSize,
                                     messages[i].msg_len);
        peers[i].length = messages[i].msg_hdr.msg_namelen;
        // Answers have no business on the server port: forwarding them
        // would let anyone bounce traffic through the node.
        if (IsResponse(bytes)) continue;
        if (limited) {
          const int arrived = ArrivingInterface(messages[i].msg_hdr);
          if (!scope_.ServesInterface(arrived)) {
            ++refused;
            SLOG_LIMITED() << "Dropped a query to " << address_ << " from "
                           << peers[i].ToString() << " on interface " << arrived
                           << ", of another network";
            continue;
          }
        }
        auto query = std::make_unique<Query>();
        query->bytes.assign(bytes);
        query->udp_socket = udp_;
        query->peer = peers[i];
        Serve(std::move(query));
      }
      if (n < kDatagramBatch) break;
    }
    if (refused > 0) Refused(refused);
    return vix::Error();
  }

  // Every connection is taken off the listen queue as it comes and weighed
  // at once: it is served, waits unread for a slot, or is closed. Left in
  // the kernel's queue while the table is full, it would wait behind the
  // clients that reconnect as soon as they are closed, and each freed slot
  // would go to one of them.
  void AcceptConnections() {
    for (int taken = 0; tcp_ && taken < kAcceptsPerWake; ++taken) {
      dns::SocketAddress peer;
      peer.length = sizeof(peer.storage);
      const int fd =
          accept4(tcp_->fd(), reinterpret_cast<sockaddr*>(&peer.storage),
                  &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      // A client of another network, which routes through the node.
      if (!scope_.ServesPeer(peer.storage)) {
        close(fd);
        Refused(1);
        SLOG_LIMITED() << "Closed a TCP connection to " << address_ << " from "
                       << peer.ToString() << ", of another network";
        continue;
      }
      const Clock::time_point now = Clock::now();
      auto connection = std::make_unique<TcpConnection>();
      connection->id = ++next_id_;
      connection->socket = std::make_shared<dns::Socket>(fd);
      connection->peer = peer;
      connection->client.id = connection->id;
      connection->client.address = peer.Ip();
      connection->client.opened = now;
      connection->client.last_activity = now;
      switch (clients_.Arrive(&connection->client, now)) {
        case TcpClients::Arrival::kRefused:
          connection->socket->Close();
          continue;
        case TcpClients::Arrival::kServed:
          connection->events = EPOLLIN | EPOLLRDHUP;
          break;
        case TcpClients::Arrival::kWaiting:
          // Unread until it has a slot; only a reset is noticed meanwhile.
          connection->events = 0;
          break;
      }
      Add(fd, connection->events, Tag(Kind::kTcpConnection, connection->id));
      connections_[connection->id] = std::move(connection);
    }
  }

  // Gives the clients waiting the slots they may have now; those that give
  // way to them close.
  void SeatWaiting() {
    if (clients_.waiting() == 0) return;
    const Clock::time_point now = Clock::now();
    while (std::optional<TcpClients::Seat> seat = clients_.SeatNext(now)) {
      if (seat->victim) CloseConnection(seat->victim->id);
      auto it = connections_.find(seat->client->id);
      if (it != connections_.end()) {
        SetEvents(it->second.get(), EPOLLIN | EPOLLRDHUP);
      }
    }
  }

  // Connections close only here, between the handling of events, so that
  // no handler loses the connection or stream it works on.
  void CloseConnection(uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    std::unique_ptr<TcpConnection> connection = std::move(it->second);
    connections_.erase(it);
    clients_.Remove(&connection->client);
    Remove(connection->socket->fd());
    connection->socket->Close();
    // The queries still waiting upstream have nobody to answer.
    for (uint64_t stream_id : connection->streams) {
      auto found = streams_.find(stream_id);
      if (found == streams_.end()) continue;
      std::unique_ptr<Stream> stream = std::move(found->second);
      streams_.erase(found);
      close(stream->fd);
      for (uint64_t query_id : stream->pending) {
        auto query = in_flight_.find(query_id);
        if (query == in_flight_.end()) continue;
        query->second->stream = 0;
        Complete(query->second.get(), std::nullopt);
      }
    }
  }

  void SetEvents(TcpConnection* connection, uint32_t events) {
    if (connection->events == events) return;
    connection->events = events;
    Modify(connection->socket->fd(), events,
           Tag(Kind::kTcpConnection, connection->id));
  }

  void MarkDirty(TcpConnection* connection) {
    if (connection->dirty) return;
    connection->dirty = true;
    dirty_connections_.push_back(connection->id);
  }

  void HandleConnection(uint64_t id, uint32_t ready) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    TcpConnection* connection = it->second.get();
    // Reset, or gone both ways: nothing more can be written to it.
    if (ready & (EPOLLERR | EPOLLHUP)) return CloseConnection(id);
    if (connection->client.waiting) return;
    if (ready & EPOLLOUT) {
      if (!Flush(connection)) return CloseConnection(id);
    }
    TcpClients::Client& client = connection->client;
    if (!(ready & (EPOLLIN | EPOLLRDHUP)) || client.read_closed) return;
    for (;;) {
      const ssize_t n = recv(connection->socket->fd(), buffer_.data(),
                             buffer_.size(), MSG_DONTWAIT);
      if (n > 0) {
        if (connection->in.empty()) client.message_start = Clock::now();
        connection->in.append(buffer_.data(), static_cast<size_t>(n));
        client.last_activity = Clock::now();
        // A short read emptied the socket's queue.
        if (static_cast<size_t>(n) < buffer_.size() && !(ready & EPOLLRDHUP)) {
          break;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return CloseConnection(id);
      // Closed by the client: answer what was asked, then close.
      client.read_closed = true;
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
      clients_.QueryStarted(&client, Clock::now());
      Serve(std::move(query));
    }
    connection->in.erase(0, offset);
    // The rest is the start of the next message.
    if (offset > 0) client.message_start = Clock::now();
    client.reading = !connection->in.empty();
    if (client.read_closed) MarkDirty(connection);
  }

  // Writes what the client takes now; false when the connection is done
  // with (every answer written to a client that has finished asking) or
  // broken.
  bool Flush(TcpConnection* connection) {
    size_t written = 0;
    while (written < connection->out.size()) {
      const ssize_t n =
          send(connection->socket->fd(), connection->out.data() + written,
               connection->out.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return false;
      }
      written += static_cast<size_t>(n);
    }
    const TcpClients::Client& client = connection->client;
    if (written > 0) {
      connection->out.erase(0, written);
      connection->client.last_activity = Clock::now();
    }
    uint32_t events = client.read_closed ? 0 : (EPOLLIN | EPOLLRDHUP);
    if (!connection->out.empty()) events |= EPOLLOUT;
    SetEvents(connection, events);
    return !(connection->out.empty() && client.read_closed &&
             client.pending == 0);
  }

  // Writes the answers and queries queued during this wake-up: one write
  // for all that a client or a resolver gets at once.
  void FlushDirty() {
    while (!dirty_streams_.empty() || !dirty_connections_.empty()) {
      std::vector<uint64_t> ids;
      ids.swap(dirty_streams_);
      for (uint64_t id : ids) {
        auto it = streams_.find(id);
        if (it == streams_.end()) continue;
        it->second->dirty = false;
        FlushStream(it->second.get());
      }
      ids.clear();
      ids.swap(dirty_connections_);
      for (uint64_t id : ids) {
        auto it = connections_.find(id);
        if (it == connections_.end()) continue;
        TcpConnection* connection = it->second.get();
        connection->dirty = false;
        if (connection->client.doomed || !Flush(connection)) {
          CloseConnection(id);
        }
      }
    }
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
    // Notifications, updates and the rest, and queries that ask nothing,
    // are neither answered from the tables nor passed on.
    std::optional<LocalAnswer> local = RefuseUnserved(query->packet);
    if (!local) local = HandleLocalRequest(query->packet, *monitor_);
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
    Query* raw = query.get();
    in_flight_[raw->id] = std::move(query);
    if (in_flight_.size() >= options_.release_mark) {
      release_due_ = true;
      burst_seen_ = Clock::now();
    }
    Forward(raw);
  }

  // Asks the next resolver that may be asked; answers or gives up when none
  // is left.
  void Forward(Query* query) {
    if (query->connection && !connections_.count(query->connection)) {
      // The client hung up: nobody waits for an answer.
      return Complete(query, std::nullopt);
    }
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
      query->resent = false;
      if (resolver == kHttpsMarker) {
        if (!https_) {
          SLOG_LIMITED()
              << "Query to " << resolver
              << " failed: Failed to forward packet using given resolver: "
              << resolver;
          continue;
        }
        query->in_worker = true;
        Submit(Job{query->id, query->attempt, https_.get(), resolver,
                   query->packet});
        return;
      }
      std::string error;
      const bool started =
          query->connection != 0
              ? SendOnStream(query, i, /*arm=*/true, &error)
              : StartUdpExchange(query, list.addresses[i], &error);
      if (started) return;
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

  // A socket of its own for every upstream datagram exchange, on a fresh
  // random source port each time, keeps answers hard to forge. Connected,
  // so that the kernel drops datagrams from anyone but the resolver and a
  // refusal fails the exchange at once: connecting an unbound socket binds
  // it to a random free port.
  //
  // A socket whose exchange got its answer is disconnected, which unbinds
  // it and frees its port, and kept for a later exchange, which binds it
  // anew on connecting: the port is as fresh as a new socket's, without
  // the cost of making one, registering it for events and closing it for
  // every query. Sockets are registered under their descriptor, and
  // `exchange_of_socket_` says what each one is doing.
  bool StartUdpExchange(Query* query, const dns::SocketAddress& address,
                        std::string* error) {
    if (address.empty()) {
      *error = "invalid resolver address";
      return false;
    }
    const int fd = TakeUpstreamSocket(address.storage.ss_family, error);
    if (fd < 0) return false;
    if (connect(fd, address.get(), address.length) != 0 ||
        send(fd, query->packet.raw.data(), query->packet.raw.size(),
             MSG_NOSIGNAL) < 0) {
      *error = "write udp: " + dns::ErrnoText(errno);
      CloseUpstreamSocket(fd);
      return false;
    }
    exchange_of_socket_[static_cast<size_t>(fd)] = query->id;
    query->upstream_fd = fd;
    Arm(query);
    return true;
  }

  // A spare socket of the family, or a new one registered for events.
  int TakeUpstreamSocket(int family, std::string* error) {
    std::vector<int>& spares = SparesOf(family);
    if (!spares.empty()) {
      const int fd = spares.back();
      spares.pop_back();
      return fd;
    }
    const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = "dial udp: " + dns::ErrnoText(errno);
      return -1;
    }
    const size_t slot = static_cast<size_t>(fd);
    if (slot >= exchange_of_socket_.size()) {
      exchange_of_socket_.resize(slot + 1, kNoExchange);
    }
    Add(fd, EPOLLIN, Tag(Kind::kUpstream, slot));
    return fd;
  }

  std::vector<int>& SparesOf(int family) {
    return family == AF_INET6 ? spare_sockets_v6_ : spare_sockets_v4_;
  }

  // Closing it also takes it out of the epoll set.
  void CloseUpstreamSocket(int fd) {
    exchange_of_socket_[static_cast<size_t>(fd)] = kNoExchange;
    close(fd);
  }

  void CloseSpareSockets() {
    for (std::vector<int>* spares : {&spare_sockets_v4_, &spare_sockets_v6_}) {
      for (int fd : *spares) CloseUpstreamSocket(fd);
      spares->clear();
      spares->shrink_to_fit();
    }
  }

  // After the exchange's answer: the socket is disconnected and kept, or
  // closed when enough are kept or the disconnect fails. Datagrams that
  // reached it before the disconnect (a resolver's second copy of the
  // answer) are read away if they wake the loop, and fail the answer check
  // of the next exchange otherwise.
  void RecycleUpstreamSocket(Query* query) {
    const int fd = query->upstream_fd;
    query->upstream_fd = -1;
    std::vector<int>& spares =
        SparesOf(query->resolvers->addresses[query->tried].storage.ss_family);
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    if (spares.size() >= kSpareUpstreamSockets ||
        connect(fd, &unspecified, sizeof(unspecified)) != 0) {
      return CloseUpstreamSocket(fd);
    }
    exchange_of_socket_[static_cast<size_t>(fd)] = kSpareSocket;
    spares.push_back(fd);
  }

  // Ends the exchange under way, if any. A socket whose exchange ended
  // without its answer is closed: an answer or an error still on its way
  // belongs to that exchange alone.
  void EndExchange(Query* query) {
    Disarm(query);
    if (query->upstream_fd >= 0) {
      CloseUpstreamSocket(query->upstream_fd);
      query->upstream_fd = -1;
    }
    if (query->stream) {
      auto it = streams_.find(query->stream);
      if (it != streams_.end()) {
        std::deque<uint64_t>& pending = it->second->pending;
        auto place = std::find(pending.begin(), pending.end(), query->id);
        if (place != pending.end()) pending.erase(place);
      }
      query->stream = 0;
    }
  }

  void HandleUpstream(int fd) {
    const uint64_t id = exchange_of_socket_[static_cast<size_t>(fd)];
    if (id == kSpareSocket) return DrainSpareSocket(fd);
    // Closed earlier in this wake-up, or ended and reused: nothing, or a
    // read that finds nothing.
    if (id == kNoExchange) return;
    auto it = in_flight_.find(id);
    if (it == in_flight_.end()) return;
    Query* query = it->second.get();
    if (query->upstream_fd != fd) return;
    for (;;) {
      // MSG_TRUNC gives the datagram's whole length, so that an answer
      // larger than the buffer is known to be cut.
      const ssize_t n =
          recv(fd, buffer_.data(), kUpstreamBuffer, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        // Refused or unreachable: this resolver failed.
        const std::string error = "read udp: " + dns::ErrnoText(errno);
        EndExchange(query);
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
      // A cut answer is never passed on: the client gets the truncation
      // flag and asks again over TCP.
      std::string passed = cut ? dns::TruncatedAnswer(answer, query->packet)
                               : std::string(answer);
      RecycleUpstreamSocket(query);
      return Answered(query, std::move(passed));
    }
  }

  // A spare socket is unbound and receives nothing new: what wakes the loop
  // arrived before its disconnect.
  void DrainSpareSocket(int fd) {
    for (;;) {
      const ssize_t n = recv(fd, buffer_.data(), kUpstreamBuffer, MSG_DONTWAIT);
      if (n >= 0 || errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // An error pending on it: reading took it; the next read says more.
    }
  }

  // --- Upstream TCP streams.

  // Queues the query on the client connection's stream to resolver `i`,
  // opening one when there is none. With `arm`, its time-out starts now;
  // a query sent again keeps the one it has.
  bool SendOnStream(Query* query, size_t i, bool arm, std::string* error) {
    auto found = connections_.find(query->connection);
    if (found == connections_.end()) {
      *error = dns::kErrorClosed;
      return false;
    }
    TcpConnection* connection = found->second.get();
    const Resolvers& list = *query->resolvers;
    Stream* stream = nullptr;
    for (uint64_t id : connection->streams) {
      auto found_stream = streams_.find(id);
      if (found_stream == streams_.end()) continue;
      Stream* candidate = found_stream->second.get();
      if (candidate->resolvers->entries[candidate->resolver] ==
          list.entries[i]) {
        stream = candidate;
        break;
      }
    }
    if (!stream) {
      stream = OpenStream(connection, query->resolvers, i, error);
      if (!stream) return false;
    }
    const std::string_view bytes = query->packet.raw;
    stream->out.push_back(static_cast<char>(bytes.size() >> 8));
    stream->out.push_back(static_cast<char>(bytes.size() & 0xff));
    stream->out.append(bytes);
    stream->pending.push_back(query->id);
    query->stream = stream->id;
    if (arm) Arm(query);
    if (!stream->dirty) {
      stream->dirty = true;
      dirty_streams_.push_back(stream->id);
    }
    return true;
  }

  Stream* OpenStream(TcpConnection* connection,
                     std::shared_ptr<const Resolvers> resolvers, size_t i,
                     std::string* error) {
    const dns::SocketAddress& address = resolvers->addresses[i];
    if (address.empty()) {
      *error = "invalid resolver address";
      return nullptr;
    }
    const int fd = socket(address.storage.ss_family,
                          SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = "dial tcp: " + dns::ErrnoText(errno);
      return nullptr;
    }
    const bool connected = connect(fd, address.get(), address.length) == 0;
    if (!connected && errno != EINPROGRESS) {
      *error = "connect " + address.ToString() + ": " + dns::ErrnoText(errno);
      close(fd);
      return nullptr;
    }
    auto stream = std::make_unique<Stream>();
    stream->id = ++next_id_;
    stream->connection = connection->id;
    stream->resolvers = std::move(resolvers);
    stream->resolver = i;
    stream->fd = fd;
    stream->connected = connected;
    // Edge-triggered: the interest never changes, so it is set once.
    Add(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
        Tag(Kind::kUpstreamStream, stream->id));
    Stream* raw = stream.get();
    connection->streams.push_back(raw->id);
    streams_[raw->id] = std::move(stream);
    return raw;
  }

  void HandleStream(uint64_t id, uint32_t ready) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream* stream = it->second.get();
    if (ready & EPOLLERR) {
      int result = 0;
      socklen_t length = sizeof(result);
      getsockopt(stream->fd, SOL_SOCKET, SO_ERROR, &result, &length);
      const char* step = stream->connected ? "read tcp " : "connect ";
      return StreamFailed(
          stream,
          step + stream->resolvers->addresses[stream->resolver].ToString() +
              ": " + dns::ErrnoText(result ? result : EIO));
    }
    if (ready & EPOLLOUT) {
      stream->connected = true;
      if (!FlushStream(stream)) return;
    }
    if (ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) ReadStream(stream, ready);
  }

  // Writes the queries queued; false when that failed the stream.
  bool FlushStream(Stream* stream) {
    if (!stream->connected) return true;  // Written once connected.
    size_t written = 0;
    while (written < stream->out.size()) {
      const ssize_t n =
          send(stream->fd, stream->out.data() + written,
               stream->out.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        StreamFailed(stream, "write tcp: " + dns::ErrnoText(errno));
        return false;
      }
      written += static_cast<size_t>(n);
    }
    stream->out.erase(0, written);
    return true;
  }

  void ReadStream(Stream* stream, uint32_t ready) {
    for (;;) {
      const ssize_t n =
          recv(stream->fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n > 0) {
        stream->in.append(buffer_.data(), static_cast<size_t>(n));
        TakeAnswers(stream);
        // A short read emptied the queue; later data brings a new edge.
        if (static_cast<size_t>(n) < buffer_.size() &&
            !(ready & (EPOLLRDHUP | EPOLLHUP))) {
          return;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      return StreamFailed(stream, n == 0
                                      ? std::string(dns::kErrorEndOfInput)
                                      : "read tcp: " + dns::ErrnoText(errno));
    }
  }

  // Passes on every whole answer read, each to the query it answers.
  void TakeAnswers(Stream* stream) {
    size_t offset = 0;
    while (stream->in.size() - offset >= 2) {
      const size_t length = (static_cast<uint8_t>(stream->in[offset]) << 8) |
                            static_cast<uint8_t>(stream->in[offset + 1]);
      if (stream->in.size() - offset - 2 < length) break;
      const std::string_view answer(stream->in.data() + offset + 2, length);
      offset += 2 + length;
      for (auto it = stream->pending.begin(); it != stream->pending.end();
           ++it) {
        auto found = in_flight_.find(*it);
        if (found == in_flight_.end()) continue;
        Query* query = found->second.get();
        if (!dns::AnswersQuery(answer, query->packet)) continue;
        stream->pending.erase(it);
        query->stream = 0;
        stream->answered = true;
        Answered(query, std::string(answer));
        break;
      }
    }
    stream->in.erase(0, offset);
  }

  // Ends a stream that failed or that the resolver closed. Its queries go
  // to the next resolver, unless the resolver closed a stream it had
  // already served (as idle, while a query was on its way): those are sent
  // once more on a new stream.
  void StreamFailed(Stream* failed, const std::string& error) {
    auto it = streams_.find(failed->id);
    std::unique_ptr<Stream> stream = std::move(it->second);
    streams_.erase(it);
    close(stream->fd);
    auto connection = connections_.find(stream->connection);
    if (connection != connections_.end()) {
      std::vector<uint64_t>& ids = connection->second->streams;
      ids.erase(std::find(ids.begin(), ids.end(), stream->id));
    }
    for (uint64_t id : stream->pending) {
      auto found = in_flight_.find(id);
      if (found == in_flight_.end()) continue;
      Query* query = found->second.get();
      query->stream = 0;
      if (stream->answered && !query->resent) {
        query->resent = true;
        std::string ignored;
        if (SendOnStream(query, stream->resolver, /*arm=*/false, &ignored)) {
          continue;
        }
      }
      Disarm(query);
      SLOG_LIMITED() << "Query to "
                     << stream->resolvers->entries[stream->resolver]
                     << " failed: " << error;
      Forward(query);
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
    while (deadline_head_ && deadline_head_->deadline <= now) {
      Query* query = deadline_head_;
      const uint64_t stream_id = query->stream;
      EndExchange(query);
      // A stream that never answered, or whose resolver has not taken the
      // queries written to it all this time, is no use to the queries after
      // this one either: they go on at once, and the next ones get a new
      // stream.
      auto stream = streams_.find(stream_id);
      if (stream != streams_.end() &&
          (!stream->second->answered || !stream->second->out.empty())) {
        StreamFailed(stream->second.get(), dns::kErrorTimeout);
      }
      SLOG_LIMITED() << "Query to " << query->resolvers->entries[query->tried]
                     << " failed: " << dns::kErrorTimeout;
      Forward(query);
    }
    for (uint64_t id : clients_.Expired(now)) CloseConnection(id);
  }

  // Takes the query out of flight and answers it.
  void Complete(Query* query, std::optional<std::string> answer) {
    EndExchange(query);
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
        clients_.QueryEnded(&it->second->client, Clock::now());
        MarkDirty(it->second.get());
      }
    }
  }

  void Respond(const Query& query, const std::string& answer) {
    if (query.connection) {
      auto it = connections_.find(query.connection);
      if (it == connections_.end()) return;
      TcpConnection* connection = it->second.get();
      if (answer.size() > kMaxMessage || connection->client.doomed) return;
      if (connection->out.size() + answer.size() > kMaxTcpBacklog) {
        // The client does not read its answers.
        connection->client.doomed = true;
        MarkDirty(connection);
        return;
      }
      connection->out.push_back(static_cast<char>(answer.size() >> 8));
      connection->out.push_back(static_cast<char>(answer.size() & 0xff));
      connection->out += answer;
      MarkDirty(connection);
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

  // --- DNS over HTTPS, whose client blocks, on worker threads.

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
      if (!query->in_worker || query->attempt != result.attempt) continue;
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

  Server* const server_;
  const bool primary_;
  const ServerOptions options_;
  Monitor* const monitor_;
  Uploader* const uploader_;
  std::shared_ptr<dns::HttpsProtocol> https_;
  std::atomic<dns::DnsMode> mode_{dns::kDnsModeAuto};

  int epoll_ = -1;
  int wake_fd_ = -1;
  // When to try binding the listen address again, after a failure.
  std::optional<Clock::time_point> listen_retry_at_;
  int listen_failures_ = 0;
  std::string buffer_;
  std::unique_ptr<char[]> batch_;

  // Loop state.
  bool configured_ = false;
  std::string address_;
  std::shared_ptr<const Resolvers> current_;
  dns::Connection udp_;
  dns::Connection tcp_;
  // The network the listeners serve.
  ListenScope scope_;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Query>> in_flight_;
  // By descriptor, for the upstream datagram sockets open.
  std::vector<uint64_t> exchange_of_socket_;
  std::vector<int> spare_sockets_v4_;
  std::vector<int> spare_sockets_v6_;
  std::map<uint64_t, std::unique_ptr<TcpConnection>> connections_;
  TcpClients clients_;
  std::unordered_map<uint64_t, std::unique_ptr<Stream>> streams_;
  // Connections and streams with bytes to write at the end of the wake-up.
  std::vector<uint64_t> dirty_connections_;
  std::vector<uint64_t> dirty_streams_;
  // The armed queries, soonest time-out first.
  Query* deadline_head_ = nullptr;
  Query* deadline_tail_ = nullptr;
  // A burst reached the release mark, last at `burst_seen_`: its memory
  // goes back once no query is in flight and long enough has passed.
  bool release_due_ = false;
  Clock::time_point burst_seen_;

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
