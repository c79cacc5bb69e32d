// DNS over TCP (messages behind a two-byte length), towards clients and
// upstream resolvers.

#ifndef AP_DNS_TCP_H_
#define AP_DNS_TCP_H_

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ap/dns/protocol.h"

namespace quorvane {
namespace ap {
namespace dns {

// Accepted connections a listener keeps open at most.
constexpr size_t kMaxTcpConnections = 10;
extern const char kErrorTooManyConnections[];  // "Too many TCP connections."

class TcpListener : public Listener {
 public:
  TcpListener() = default;
  ~TcpListener() override;

  bool Listen(const std::string& address, std::string* error) override;
  // Refuses with kErrorTooManyConnections while 10 accepted connections are
  // open, leaving the next client in the kernel's queue.
  bool Accept(Connection* connection, std::string* error) override;
  void CloseConnection(const Connection& connection) override;
  SocketAddress GetLocalAddr() override;
  bool GetLocalIp(std::string* ip, std::string* error) override;
  void Stop() override;

  size_t ConnectionCount();

 private:
  std::mutex mutex_;
  Connection listener_;
  std::set<Connection> conns_;
};

class TcpProtocol : public Protocol {
 public:
  bool Dial(const vix::Context& context, const std::string& address,
            Connection* connection, std::string* error) override;
  bool Get(const vix::Context& context, const std::string& resolver,
           const Packet& query, std::string* answer,
           std::string* error) override;
  std::unique_ptr<Listener> GetListener() override;
  // A clean close by the peer before a message begins fails with
  // kErrorEndOfInput.
  bool Read(const vix::Context& context, const Connection& connection,
            std::string* message, SocketAddress* peer,
            std::string* error) override;
  // The answer whole; TCP answers are never cut.
  bool Respond(const vix::Context& context, const Connection& connection,
               const SocketAddress& peer, const Packet& query,
               std::string_view answer, size_t* written,
               std::string* error) override;
  // The length prefix and the bytes; a message longer than the prefix can
  // say is refused ("invalid length").
  bool Write(const vix::Context& context, const Connection& connection,
             const SocketAddress& peer, std::string_view bytes, size_t* written,
             std::string* error) override;
};

}  // namespace dns
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DNS_TCP_H_
