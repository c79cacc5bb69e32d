// A DNS query server: one listen address over UDP and TCP, answering from
// the local name tables and forwarding everything else to its resolvers in
// order, passing the first upstream answer back unchanged. No cache.
//
// Event loops serve every client socket and every upstream exchange over
// UDP and TCP without blocking, so a slow or dead resolver holds only the
// queries waiting for it; more loops may share the UDP port so that
// forwarding uses more than one core. Queries that came over TCP go
// upstream over TCP, on one connection per client connection and resolver
// that carries all of that client's queries at once. DNS over HTTPS, whose
// client blocks, runs on a small pool of worker threads, started only when
// such a query first arrives.

#ifndef AP_NAMEWARD_SERVER_H_
#define AP_NAMEWARD_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ap/dns/dns.h"
#include "ap/vix/clock.h"
#include "ap/vix/error.h"

namespace quorvane {
namespace ap {
namespace dns {
class HttpsProtocol;
class Protocol;
}  // namespace dns
namespace nameward {

class Monitor;
class Uploader;

// The resolver entry that stands for DNS over HTTPS.
constexpr char kHttpsMarker[] = "0.0.0.0";

struct ServerOptions {
  // Time allowed for one upstream exchange.
  vix::Duration timeout = std::chrono::seconds(1);
  // Addresses of the built-in public resolvers, which never see reverse
  // lookups of private addresses in automatic mode.
  std::vector<std::string> public_resolvers;
  // A TCP client that neither sends nor reads for this long is closed, so
  // idle clients cannot hold every connection slot.
  vix::Duration tcp_idle_timeout = std::chrono::seconds(10);
  // A TCP message must arrive whole within this time of its first byte,
  // so a client trickling bytes cannot keep its slot for ever.
  vix::Duration tcp_message_timeout = std::chrono::seconds(3);
  // Client TCP connections served at once; the next ones wait, unread, up
  // to `max_tcp_waiting` of them, and more are closed at once.
  size_t max_tcp_connections = 10;
  size_t max_tcp_waiting = 64;
  // The most one client address holds, served or waiting; more are closed
  // at once.
  size_t max_tcp_connections_per_address = 3;
  // When every slot is taken, a connection open this long may give way to a
  // waiting client of an address that holds fewer, even while its queries
  // wait for a slow resolver.
  vix::Duration tcp_give_way_after = std::chrono::milliseconds(500);
  // While every slot is taken, a client of an address whose connection gave
  // way is closed at once, until the address has not tried for this long.
  vix::Duration tcp_gave_way_memory = std::chrono::seconds(30);
  // Queries waiting for an upstream answer at once; more are dropped (and
  // counted).
  size_t max_in_flight = 2048;
  // Threads for DNS over HTTPS exchanges, per loop.
  size_t workers = 16;
  // How long to wait before binding the listen address again after a
  // failure (an address not up yet).
  vix::Duration listen_retry = std::chrono::seconds(5);
  // Event loops sharing the UDP port (0: one per core, up to 4); the first
  // also serves TCP. One by default: at the rates of a home network a
  // single loop answers sooner and for less CPU than several, which wake
  // apart for the same queries and still forward over UDP above what the
  // clients ask.
  size_t udp_loops = 1;
  // A burst that had this many queries in flight at once leaves the heap
  // with free memory that malloc keeps: once no query is in flight and
  // `release_after` has passed since the last time the mark was reached,
  // that memory goes back to the system. Ordinary traffic never reaches the
  // mark, so its pages stay and are not faulted in again and again.
  size_t release_mark = 256;
  vix::Duration release_after = std::chrono::seconds(1);
  // Gives the free memory back (null: base::ReleaseFreeMemory).
  std::function<void()> release_memory;
  // Has a datagram socket tell the interface each datagram arrives on, and
  // returns 0 or the error number (null: IP_PKTINFO); a failure fails the
  // listen, which is tried again.
  std::function<int(int fd)> request_arrival_interface;
  // The query metrics; null: the process's.
  Uploader* uploader = nullptr;
};

class Server {
 public:
  // `https` may be null (no DNS over HTTPS: the marker fails like any
  // unreachable resolver); both servers of the daemon share one, with its
  // trusted roots loaded once.
  Server(ServerOptions options, Monitor* monitor,
         std::shared_ptr<dns::HttpsProtocol> https);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen on `address` ("ip:port"; empty: do not listen) and forward to
  // `resolvers` ("ip:53" or kHttpsMarker). Returns once the server has
  // applied it; an address that can't be bound yet is tried again every
  // `listen_retry`. The same address and resolvers keep the sockets.
  void Configure(const std::string& address,
                 std::vector<std::string> resolvers);
  void SetMode(dns::DnsMode mode);
  void SetUserAgent(const std::string& user_agent);

  // Serves until a listen or read failure, which it returns. Runs on the
  // calling thread.
  vix::Error ListenAndServe();
  // Makes ListenAndServe return (for tests and shutdown).
  void Stop();

  // The UDP and TCP addresses bound now ("" when not listening).
  std::string UdpAddress();
  std::string TcpAddress();
  // Queries dropped because too many were in flight.
  uint64_t dropped() const { return dropped_.load(); }
  // Datagrams and TCP connections of other networks, dropped.
  uint64_t refused() const { return refused_.load(); }

  class Loop;

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane

#endif  // AP_NAMEWARD_SERVER_H_
