// Sockets as the DNS transports share them between tasks, and the waits
// that bound every socket operation by a deadline.

#ifndef AP_DNS_SOCKET_H_
#define AP_DNS_SOCKET_H_

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {
namespace ap {
namespace dns {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The error of an operation whose deadline passed.
extern const char kErrorTimeout[];  // "i/o timeout"
// The error of an operation on a socket that was closed under it.
extern const char kErrorClosed[];  // "use of closed network connection"
// The peer closed the stream cleanly before a message began.
extern const char kErrorEndOfInput[];  // "EOF"

// An IPv4 or IPv6 socket address; empty (length 0) when there is none.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  bool empty() const { return length == 0; }
  const sockaddr* get() const {
    return reinterpret_cast<const sockaddr*>(&storage);
  }
  // "192.168.86.1:53", "[fe80::1]:53".
  std::string ToString() const;
  // The address without the port.
  std::string Ip() const;
};

// Parses "address:port" ("[v6]:port" for IPv6). The address must be
// numeric: the forwarder cannot ask DNS where DNS is. An empty address is
// every local address when `passive`, else an error.
bool ParseSocketAddress(std::string_view text, bool passive,
                        SocketAddress* address, std::string* error);

// A socket shared by the tasks using it. Close() wakes every task waiting on
// it and makes later operations fail with kErrorClosed; the descriptor
// itself is released with the last holder, so no task can ever act on a
// number the kernel has handed to another socket.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool closed() const { return closed_.load(); }
  void Close();

  // Waits until the socket is ready for `events` (POLLIN, POLLOUT), the
  // deadline passes (kErrorTimeout) or it is closed (kErrorClosed).
  bool Wait(short events, const Deadline& deadline, std::string* error);

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

using Connection = std::shared_ptr<Socket>;

// A non-blocking socket of `type` (SOCK_DGRAM, SOCK_STREAM) for the family
// of `address`.
Connection NewSocket(const SocketAddress& address, int type,
                     std::string* error);

// A socket of `type` bound to `address` ("ip:port", or ":port" for every
// local address). With `reuse_port`, more sockets of this process's user
// may bind the same address and the kernel spreads datagrams over them.
Connection BindSocket(const std::string& address, int type, std::string* error,
                      bool reuse_port = false);

// A socket of `type` connected to `address` ("ip:port"), waiting for a
// stream connection until the deadline; none on failure.
Connection DialSocket(const std::string& address, int type,
                      const Deadline& deadline, std::string* error);

// The address the socket is bound to; empty for none.
SocketAddress LocalAddress(const Connection& socket);

// The text of errno value `error_number`, as errors carry it.
std::string ErrnoText(int error_number);

}  // namespace dns
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DNS_SOCKET_H_
