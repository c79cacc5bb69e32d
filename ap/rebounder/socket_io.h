// Datagram input and output of the reflector's sockets.

#ifndef AP_REBOUNDER_SOCKET_IO_H_
#define AP_REBOUNDER_SOCKET_IO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kestro/ip_address.h"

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
  // capacity and on success the datagram's length; |sender| receives the
  // sender's IPv4 address. A datagram that fills the whole buffer may have
  // been cut short and is dropped.
  virtual bool RecvFrom(int fd, std::vector<uint8_t>* buffer,
                        kestro::IPAddress* sender);
  // Sends |data| as one datagram to |address| and |port| (host order).
  virtual bool SendTo(int fd, const std::vector<uint8_t>& data,
                      const kestro::IPAddress& address, uint16_t port);

 private:
  kestro::Sockets* sockets_;
};

// Binds |fd| to |group|:|port| and joins |group| on the interface of
// |index|; logs and returns false on failure. |interface| names it in logs.
bool BindAndJoinGroup(kestro::Sockets* sockets, int fd, const char* group,
                      uint16_t port, int index, const std::string& interface);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_REBOUNDER_SOCKET_IO_H_
