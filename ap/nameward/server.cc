#include "ap/nameward/server.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "ap/dns/https.h"
#include "ap/nameward/server_loop.h"
#include "ap/syslog/log.h"
#include "ap/vix/strings.h"
#include "platform/base/free_memory.h"

namespace quorvane {
namespace ap {
namespace nameward {

namespace {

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

}  // namespace

Server::Loop::Loop(Server* server, ServerOptions options, Monitor* monitor,
                   std::shared_ptr<dns::HttpsProtocol> https, bool primary)
    : server_(server),
      primary_(primary),
      options_(std::move(options)),
      monitor_(monitor),
      uploader_(options_.uploader ? options_.uploader : Uploader::ForProcess()),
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

Server::Loop::~Loop() {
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

void Server::Loop::Configure(const std::string& address,
                             std::vector<std::string> list) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t ticket = ++commands_sent_;
  commands_.push_back({address, std::move(list), ticket});
  Wake();
  done_cv_.wait(lock, [&] { return commands_done_ >= ticket || ended_; });
}

void Server::Loop::SetUserAgent(const std::string& user_agent) {
  if (https_) https_->SetUserAgent(user_agent);
}

void Server::Loop::Stop(vix::Error reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_requested_) return;
  stop_requested_ = true;
  stop_reason_ = std::move(reason);
  Wake();
}

std::string Server::Loop::UdpAddress() {
  std::lock_guard<std::mutex> lock(mu_);
  return udp_address_;
}

std::string Server::Loop::TcpAddress() {
  std::lock_guard<std::mutex> lock(mu_);
  return tcp_address_;
}

vix::Error Server::Loop::Run() {
  vix::Error result = Serve();
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  commands_done_ = commands_sent_;
  done_cv_.notify_all();
  return result;
}

void Server::Loop::Wake() {
  const uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

void Server::Loop::Add(int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
}

void Server::Loop::Modify(int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
}

vix::Error Server::Loop::Serve() {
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
void Server::Loop::ReleaseMemoryWhenQuiet() {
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

bool Server::Loop::IsAnswer(const epoll_event& event) {
  const Kind kind = KindOf(event.data.u64);
  return kind == Kind::kUpstream || kind == Kind::kUpstreamStream;
}

// Handles one ready descriptor; an error ends the loop.
vix::Error Server::Loop::Dispatch(const epoll_event& event) {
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

int Server::Loop::NextWaitMs() {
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
  return static_cast<int>(
      std::min<int64_t>((left + 999) / 1000, std::numeric_limits<int>::max()));
}

// The time-outs of the upstream exchanges, a listen to try again and the
// TCP clients idle or trickling for too long.
void Server::Loop::ExpireDeadlines() {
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

// Writes the answers and queries queued during this wake-up: one write
// for all that a client or a resolver gets at once.
void Server::Loop::FlushDirty() {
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

vix::Error Server::Loop::HandleCommands() {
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

vix::Error Server::Loop::Apply(const Command& command) {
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
void Server::Loop::Listen() {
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

bool Server::Loop::Bind(std::string* error) {
  dns::Connection udp =
      dns::BindSocket(address_, SOCK_DGRAM, error, /*reuse_port=*/true);
  if (!udp) return false;
  scope_ = ListenScope(dns::LocalAddress(udp).storage);
  // Without the arriving interface no datagram could be served.
  if (scope_.limited()) {
    const int failure = RequestArrivalInterface(udp->fd());
    if (failure != 0) {
      *error =
          "setsockopt IP_PKTINFO " + address_ + ": " + dns::ErrnoText(failure);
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

void Server::Loop::Refused(int count) {
  server_->refused_ += static_cast<uint64_t>(count);
  uploader_->Count(Event::kRefusedOtherNetwork, count);
}

int Server::Loop::RequestArrivalInterface(int fd) {
  if (options_.request_arrival_interface) {
    return options_.request_arrival_interface(fd);
  }
  const int on = 1;
  return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0 ? 0
                                                                      : errno;
}

void Server::Loop::CloseListeners() {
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
