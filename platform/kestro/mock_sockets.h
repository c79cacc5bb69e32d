#ifndef PLATFORM_KESTRO_MOCK_SOCKETS_H_
#define PLATFORM_KESTRO_MOCK_SOCKETS_H_

#include <gmock/gmock.h>

#include <string>

#include "platform/kestro/sockets.h"

namespace kestro {

class MockSockets : public Sockets {
 public:
  MOCK_METHOD(int, Accept, (int, struct sockaddr*, socklen_t*),
              (const, override));
  MOCK_METHOD(int, AttachFilter, (int, struct sock_fprog*), (const, override));
  MOCK_METHOD(int, Bind, (int, const struct sockaddr*, socklen_t),
              (const, override));
  MOCK_METHOD(int, BindToDevice, (int, const std::string&), (const, override));
  MOCK_METHOD(int, ReuseAddress, (int), (const, override));
  MOCK_METHOD(int, AddMulticastMembership, (int, in_addr_t), (const, override));
  MOCK_METHOD(int, Close, (int), (const, override));
  MOCK_METHOD(int, Connect, (int, const struct sockaddr*, socklen_t),
              (const, override));
  MOCK_METHOD(int, Error, (), (const, override));
  MOCK_METHOD(std::string, ErrorString, (), (const, override));
  MOCK_METHOD(int, GetSockName, (int, struct sockaddr*, socklen_t*),
              (const, override));
  MOCK_METHOD(int, GetSocketError, (int), (const, override));
  MOCK_METHOD(int, Ioctl, (int, unsigned long, void*), (const, override));
  MOCK_METHOD(int, Listen, (int, int), (const, override));
  MOCK_METHOD(ssize_t, RecvFrom,
              (int, void*, size_t, int, struct sockaddr*, socklen_t*),
              (const, override));
  MOCK_METHOD(ssize_t, Send, (int, const void*, size_t, int),
              (const, override));
  MOCK_METHOD(ssize_t, SendTo,
              (int, const void*, size_t, int, const struct sockaddr*,
               socklen_t),
              (const, override));
  MOCK_METHOD(int, SetNonBlocking, (int), (const, override));
  MOCK_METHOD(int, SetReceiveBuffer, (int, int), (const, override));
  MOCK_METHOD(int, SetSockOpt, (int, int, int, const void*, socklen_t),
              (const, override));
  MOCK_METHOD(int, ShutDown, (int, int), (const, override));
  MOCK_METHOD(int, Socket, (int, int, int), (const, override));
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_MOCK_SOCKETS_H_
