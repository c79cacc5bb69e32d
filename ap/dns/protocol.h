// The transports the forwarder moves DNS messages over. UDP and TCP serve
// both sides (clients on the LAN, upstream resolvers); HTTPS only asks
// upstream. Every upstream query uses a fresh socket or request.
//
// Operations take the context of the query they serve; its deadline, when
// it has one, bounds every wait on the network.

#ifndef AP_DNS_PROTOCOL_H_
#define AP_DNS_PROTOCOL_H_

#include <memory>
#include <string>
#include <string_view>

#include "ap/dns/dns.h"
#include "ap/dns/socket.h"
#include "ap/vix/context.h"

namespace quorvane {
namespace ap {
namespace dns {

// Where a client socket listens and takes its connections (UDP: the one
// bound socket; TCP: each accepted connection).
class Listener {
 public:
  virtual ~Listener() = default;

  virtual bool Listen(const std::string& address, std::string* error) = 0;
  virtual bool Accept(Connection* connection, std::string* error) = 0;
  virtual void CloseConnection(const Connection& connection) = 0;
  virtual SocketAddress GetLocalAddr() = 0;
  virtual bool GetLocalIp(std::string* ip, std::string* error) = 0;
  // Wakes every task waiting on the listener or its connections.
  virtual void Stop() = 0;
};

class Protocol {
 public:
  virtual ~Protocol() = default;

  virtual bool Dial(const vix::Context& context, const std::string& address,
                    Connection* connection, std::string* error) = 0;
  // One whole upstream exchange: the answer's bytes as the resolver sent
  // them.
  virtual bool Get(const vix::Context& context, const std::string& resolver,
                   const Packet& query, std::string* answer,
                   std::string* error) = 0;
  // A new listener that does not listen yet; none where the transport
  // cannot serve clients.
  virtual std::unique_ptr<Listener> GetListener() = 0;
  // One message and who sent it.
  virtual bool Read(const vix::Context& context, const Connection& connection,
                    std::string* message, SocketAddress* peer,
                    std::string* error) = 0;
  // Sends `answer` to the client that asked `query`, in the form the
  // transport needs.
  virtual bool Respond(const vix::Context& context,
                       const Connection& connection, const SocketAddress& peer,
                       const Packet& query, std::string_view answer,
                       size_t* written, std::string* error) = 0;
  // Sends to `peer`, or on the connected socket when the peer is empty.
  virtual bool Write(const vix::Context& context, const Connection& connection,
                     const SocketAddress& peer, std::string_view bytes,
                     size_t* written, std::string* error) = 0;
};

}  // namespace dns
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DNS_PROTOCOL_H_
