// The event loop of a DNS query server (Server::Loop), private to the
// server. One loop serves the UDP port it shares with the others and, the
// first, the TCP port; it owns every socket, query and stream it serves, on
// its own thread. Its concerns lie in files of their own, named beside each
// group of its methods below.

#ifndef AP_NAMEWARD_SERVER_LOOP_H_
#define AP_NAMEWARD_SERVER_LOOP_H_

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ap/dns/dns.h"
#include "ap/dns/socket.h"
#include "ap/dns/udp.h"
#include "ap/nameward/listen_scope.h"
#include "ap/nameward/metrics.h"
#include "ap/nameward/server.h"
#include "ap/nameward/tcp_clients.h"
#include "ap/vix/error.h"

namespace quorvane {
namespace ap {
namespace nameward {

class Server::Loop {
 public:
  // Only the primary loop serves TCP and logs the listeners; the others
  // share its UDP address.
  Loop(Server* server, ServerOptions options, Monitor* monitor,
       std::shared_ptr<dns::HttpsProtocol> https, bool primary);
  ~Loop();

  // Called from other threads.
  void Configure(const std::string& address, std::vector<std::string> list);
  void SetMode(dns::DnsMode mode) { mode_.store(mode); }
  void SetUserAgent(const std::string& user_agent);
  void Stop(vix::Error reason = vix::Error("server stopped"));
  std::string UdpAddress();
  std::string TcpAddress();

  // Serves until a listen or read failure, or Stop.
  vix::Error Run();

 private:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kMaxMessage = 65535;
  // Upstream answers are read into this much room, as the UDP transport
  // does.
  static constexpr size_t kUpstreamBuffer = dns::kUdpReadBufferSize;
  // Client datagrams taken per wake-up before other sockets get a turn.
  static constexpr int kDatagramsPerWake = 64;
  // Answers a TCP client may leave unread before it is dropped.
  static constexpr size_t kMaxTcpBacklog = 256 * 1024;
  // Connections taken off the listen queue per wake-up before other sockets
  // get a turn; the queue holds more than a table and its waiting room, so
  // that a burst between two wake-ups is not lost.
  static constexpr int kAcceptsPerWake = 64;
  static constexpr int kListenBacklog = 128;
  // Upstream datagram sockets kept between exchanges, per address family:
  // about as many as the answers of one wake-up free for the queries read
  // after them.
  static constexpr size_t kSpareUpstreamSockets = 64;
  // What an upstream datagram socket does, by descriptor: the id of the
  // query whose exchange it carries, or one of these.
  static constexpr uint64_t kNoExchange = 0;
  static constexpr uint64_t kSpareSocket = ~uint64_t{0};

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
  static constexpr int kKindShift = 56;
  static uint64_t Tag(Kind kind, uint64_t id = 0) {
    return (static_cast<uint64_t>(kind) << kKindShift) | id;
  }
  static Kind KindOf(uint64_t tag) {
    return static_cast<Kind>(tag >> kKindShift);
  }
  static uint64_t IdOf(uint64_t tag) {
    return tag & ((uint64_t{1} << kKindShift) - 1);
  }

  // Whether a message has the response bit of its header set.
  static bool IsResponse(std::string_view message) {
    return message.size() >= 3 && (static_cast<uint8_t>(message[2]) & 0x80);
  }

  // The resolver list of one configuration, parsed once.
  struct Resolvers {
    std::vector<std::string> entries;
    std::vector<dns::SocketAddress> addresses;  // Empty for the marker.
    std::vector<std::string> hosts;             // "" when the entry is bad.
    std::vector<std::string> errors;
  };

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

  // The loop: waiting for events and handling them, configuration and the
  // listeners (server.cc).
  void Wake();
  void Add(int fd, uint32_t events, uint64_t tag);
  void Modify(int fd, uint32_t events, uint64_t tag);
  void Remove(int fd) { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }
  vix::Error Serve();
  static bool IsAnswer(const epoll_event& event);
  vix::Error Dispatch(const epoll_event& event);
  int NextWaitMs();
  void ExpireDeadlines();
  void FlushDirty();
  void ReleaseMemoryWhenQuiet();
  vix::Error HandleCommands();
  vix::Error Apply(const Command& command);
  void Listen();
  bool Bind(std::string* error);
  int RequestArrivalInterface(int fd);
  void Refused(int count);
  void CloseListeners();

  // The client side: datagrams read, connections taken and closed
  // (server_clients.cc).
  vix::Error ReadDatagrams();
  void AcceptConnections();
  void SeatWaiting();
  void CloseConnection(uint64_t id);

  // One TCP client connection: its messages read and its answers written
  // (server_tcp_connection.cc).
  void SetEvents(TcpConnection* connection, uint32_t events);
  void MarkDirty(TcpConnection* connection);
  void HandleConnection(uint64_t id, uint32_t ready);
  bool Flush(TcpConnection* connection);

  // Serving, forwarding and answering one query, and the time-out of its
  // upstream exchange (server_queries.cc).
  void Serve(std::unique_ptr<Query> query);
  void Forward(Query* query);
  void Answered(Query* query, std::string answer);
  void Complete(Query* query, std::optional<std::string> answer);
  void Finish(std::unique_ptr<Query> query, std::optional<std::string> answer);
  void Respond(const Query& query, const std::string& answer);
  void EndExchange(Query* query);
  void Arm(Query* query);
  void Disarm(Query* query);

  // Upstream exchanges over UDP, each on a socket of its own
  // (server_upstream_udp.cc).
  bool StartUdpExchange(Query* query, const dns::SocketAddress& address,
                        std::string* error);
  int TakeUpstreamSocket(int family, std::string* error);
  std::vector<int>& SparesOf(int family);
  void CloseUpstreamSocket(int fd);
  void CloseSpareSockets();
  void RecycleUpstreamSocket(Query* query);
  void HandleUpstream(int fd);
  void DrainSpareSocket(int fd);

  // Upstream TCP streams, one per client connection and resolver
  // (server_upstream_tcp.cc).
  bool SendOnStream(Query* query, size_t i, bool arm, std::string* error);
  Stream* OpenStream(TcpConnection* connection,
                     std::shared_ptr<const Resolvers> resolvers, size_t i,
                     std::string* error);
  void HandleStream(uint64_t id, uint32_t ready);
  bool FlushStream(Stream* stream);
  void ReadStream(Stream* stream, uint32_t ready);
  void TakeAnswers(Stream* stream);
  void StreamFailed(Stream* failed, const std::string& error);

  // DNS over HTTPS, whose client blocks, on worker threads (server_https.cc).
  void Submit(Job job);
  void Work();
  void HandleResults();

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

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane

#endif  // AP_NAMEWARD_SERVER_LOOP_H_
