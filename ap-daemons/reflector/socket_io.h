// Datagram input and output of the reflector's sockets.

#ifndef AP_DAEMONS_REFLECTOR_SOCKET_IO_H_
#define AP_DAEMONS_REFLECTOR_SOCKET_IO_H_

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestro {
class Sockets;
}  // namespace kestro

namespace quorvane {
namespace ap {

class SocketIO {
 public:
  // |sockets| is not owned and must outlive this object.
  explicit SocketIO(kestro::Sockets* sockets);
  SocketIO(const SocketIO&) = delete;
  SocketIO& operator=(const SocketIO&) = delete;
  virtual ~SocketIO();

  // Receives one datagram into |buffer|, whose size on entry is its
  // capacity and on success the datagram's length (the caller reuses one
  // buffer: its storage is kept); |sender| receives the sender's IPv4
  // address. A datagram that fills the whole buffer may have been cut short
  // and is dropped.
  virtual bool RecvFrom(int fd, std::vector<uint8_t>* buffer, in_addr* sender);
  // Sends |data| as one datagram to |to|.
  virtual bool SendTo(int fd, const std::vector<uint8_t>& data,
                      const sockaddr_in& to);

 private:
  kestro::Sockets* sockets_;
};

// Binds |fd| to |group|:|port| and joins |group| on the interface of
// |index|; logs and returns false on failure. |interface| names it in logs.
bool BindAndJoinGroup(kestro::Sockets* sockets, int fd, const char* group,
                      uint16_t port, int index, const std::string& interface);

// The IPv4 socket address of |group| (dotted) and |port| (host order).
sockaddr_in GroupAddress(const char* group, uint16_t port);

// |address| in dotted form, for logs.
std::string AddressText(const in_addr& address);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_REFLECTOR_SOCKET_IO_H_
