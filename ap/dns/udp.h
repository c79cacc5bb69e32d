// DNS over UDP, towards clients and upstream resolvers.

#ifndef AP_DNS_UDP_H_
#define AP_DNS_UDP_H_

#include <memory>
#include <mutex>
#include <string>

#include "ap/dns/protocol.h"

namespace quorvane {
namespace ap {
namespace dns {

// Datagrams are read into this much room; longer ones are cut.
constexpr size_t kUdpReadBufferSize = 4096;
// What a client gets without advertising more.
constexpr int kDefaultUdpAnswerLimit = 512;

class UdpListener : public Listener {
 public:
  UdpListener() = default;
  ~UdpListener() override;

  bool Listen(const std::string& address, std::string* error) override;
  // The bound socket, every time.
  bool Accept(Connection* connection, std::string* error) override;
  void CloseConnection(const Connection& connection) override;
  SocketAddress GetLocalAddr() override;
  bool GetLocalIp(std::string* ip, std::string* error) override;
  void Stop() override;

 private:
  std::mutex mutex_;
  Connection conn_;
};

class UdpProtocol : public Protocol {
 public:
  bool Dial(const vix::Context& context, const std::string& address,
            Connection* connection, std::string* error) override;
  // Sends the query as the client sent it and waits for the datagram that
  // answers it: same ID, same question. Anything else arriving on the
  // socket is skipped until the deadline.
  bool Get(const vix::Context& context, const std::string& resolver,
           const Packet& query, std::string* answer,
           std::string* error) override;
  std::unique_ptr<Listener> GetListener() override;
  bool Read(const vix::Context& context, const Connection& connection,
            std::string* message, SocketAddress* peer,
            std::string* error) override;
  // An answer longer than the client can take (512 bytes, or what its EDNS
  // option advertises) goes as its header and question with the truncation
  // flag set, so the client asks again over TCP.
  bool Respond(const vix::Context& context, const Connection& connection,
               const SocketAddress& peer, const Packet& query,
               std::string_view answer, size_t* written,
               std::string* error) override;
  bool Write(const vix::Context& context, const Connection& connection,
             const SocketAddress& peer, std::string_view bytes, size_t* written,
             std::string* error) override;
};

// Whether `answer` (wire bytes) answers `query`: the same ID and the same
// question (name case-insensitively, type and class).
bool AnswersQuery(std::string_view answer, const Packet& query);

// The header and question of `answer` with the truncation flag set and no
// records, for a client that cannot take the whole answer.
std::string TruncatedAnswer(std::string_view answer, const Packet& query);

}  // namespace dns
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DNS_UDP_H_
