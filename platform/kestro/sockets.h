#ifndef PLATFORM_KESTRO_SOCKETS_H_
#define PLATFORM_KESTRO_SOCKETS_H_

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace kestro {

// Thin wrapper of the socket system calls, so that users can be tested
// against a mock. Every call returns what the system call returns; the
// error text of the last failed call is ErrorString().
class Sockets {
 public:
  static constexpr int kInvalidSocket = -1;

  Sockets() = default;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  virtual ~Sockets() = default;

  virtual int Accept(int sockfd, struct sockaddr* addr,
                     socklen_t* addrlen) const;
  virtual int AttachFilter(int sockfd, struct sock_fprog* program) const;
  virtual int Bind(int sockfd, const struct sockaddr* addr,
                   socklen_t addrlen) const;
  virtual int BindToDevice(int sockfd, const std::string& device) const;
  virtual int ReuseAddress(int sockfd) const;
  virtual int AddMulticastMembership(int sockfd, in_addr_t addr) const;
  virtual int Close(int fd) const;
  virtual int Connect(int sockfd, const struct sockaddr* addr,
                      socklen_t addrlen) const;
  virtual int Error() const;
  virtual std::string ErrorString() const;
  virtual int GetSockName(int sockfd, struct sockaddr* addr,
                          socklen_t* addrlen) const;
  virtual int GetSocketError(int sockfd) const;
  virtual int Ioctl(int d, unsigned long request, void* argp) const;
  virtual int Listen(int sockfd, int backlog) const;
  virtual ssize_t RecvFrom(int sockfd, void* buf, size_t len, int flags,
                           struct sockaddr* src_addr, socklen_t* addrlen) const;
  virtual ssize_t Send(int sockfd, const void* buf, size_t len,
                       int flags) const;
  virtual ssize_t SendTo(int sockfd, const void* buf, size_t len, int flags,
                         const struct sockaddr* dest_addr,
                         socklen_t addrlen) const;
  virtual int SetNonBlocking(int sockfd) const;
  virtual int SetReceiveBuffer(int sockfd, int size) const;
  // setsockopt(2), for options without a call of their own.
  virtual int SetSockOpt(int sockfd, int level, int name, const void* value,
                         socklen_t length) const;
  virtual int ShutDown(int sockfd, int how) const;
  virtual int Socket(int domain, int type, int protocol) const;
};

// Closes a descriptor through |sockets| when it goes out of scope, unless
// it was released first.
class ScopedSocketCloser {
 public:
  ScopedSocketCloser(Sockets* sockets, int fd) : sockets_(sockets), fd_(fd) {}
  ScopedSocketCloser(const ScopedSocketCloser&) = delete;
  ScopedSocketCloser& operator=(const ScopedSocketCloser&) = delete;
  ~ScopedSocketCloser();

  // Hands the descriptor back without closing it.
  int Release();

 private:
  Sockets* sockets_;
  int fd_;
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_SOCKETS_H_
