#ifndef PLATFORM_KESTRO_NETLINK_SOCKET_H_
#define PLATFORM_KESTRO_NETLINK_SOCKET_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "platform/kestro/byte_string.h"

namespace kestro {

// Where NetlinkManager's messages go: the kernel's generic netlink socket,
// or a stand-in kernel (tests, the emulated node) behind a descriptor that
// carries the same bytes.
class NetlinkSocket {
 public:
  // When set, the manager talks to the stand-in kernel listening on this
  // Unix seqpacket socket instead of the real kernel.
  static constexpr char kFakeKernelEnvironment[] = "AP_FAKE_NETLINK_SOCKET";
  // Message type of a group subscription on a stand-in kernel's socket
  // (payload: the u32 group id). Netlink reserves the types below 16; the
  // real kernel never receives this one.
  static constexpr uint16_t kSubscribeMessageType = 0x0e;

  virtual ~NetlinkSocket() = default;

  // Readable when messages wait.
  virtual int file_descriptor() const = 0;
  virtual bool SendMessage(const ByteString& message) = 0;
  // Reads one datagram, which may hold several messages; false when none
  // waits or on an error.
  virtual bool RecvMessage(ByteString* message) = 0;
  virtual bool SubscribeToEvents(uint32_t group_id) = 0;
  // True once a read found the peer gone: the socket stays readable for
  // ever and never yields a message again.
  virtual bool peer_closed() const { return peer_closed_; }

  // Never 0: the kernel's notifications carry sequence number 0.
  uint32_t GetSequenceNumber();

 protected:
  bool peer_closed_ = false;

 private:
  uint32_t sequence_number_ = 0;
};

// A NETLINK_GENERIC socket; null (with a log line) on failure.
std::unique_ptr<NetlinkSocket> CreateGenericNetlinkSocket();
// A socket connected to a stand-in kernel at |path|; null on failure.
std::unique_ptr<NetlinkSocket> ConnectFakeNetlinkSocket(
    const std::string& path);
// A socket over an already connected seqpacket descriptor, which it owns.
std::unique_ptr<NetlinkSocket> CreateSeqpacketNetlinkSocket(int fd);

}  // namespace kestro

#endif  // PLATFORM_KESTRO_NETLINK_SOCKET_H_
