// A reflector's socket on one bridge, tied to the bridge's index. A bridge
// deleted and made again (a guest network turned off and on) comes back
// under a new index, and a socket tied to the old one hears nothing more
// and sends nowhere: it is closed, and one is opened on the new index.

#ifndef AP_DAEMONS_REFLECTOR_BRIDGE_SOCKET_H_
#define AP_DAEMONS_REFLECTOR_BRIDGE_SOCKET_H_

#include <functional>
#include <memory>
#include <string>

#include "ap-daemons/reflector/readable_watcher.h"

namespace kestro {
class Sockets;
}  // namespace kestro

namespace quorvane {
namespace ap {

class BridgeSocket {
 public:
  // Opens a socket on the bridge: its descriptor, or -1 on failure, with
  // the bridge's index it is tied to in |index|.
  using Opener = std::function<int(int* index)>;

  // |relay| names the socket's relay in logs ("mDNS"). |sockets| is not
  // owned. Each socket opened is watched with |on_readable| unless that is
  // null (a socket that only sends).
  BridgeSocket(std::string relay, std::string bridge, kestro::Sockets* sockets,
               Opener open, ReadableWatcher::Callback on_readable = nullptr);
  BridgeSocket(const BridgeSocket&) = delete;
  BridgeSocket& operator=(const BridgeSocket&) = delete;
  ~BridgeSocket();

  // Opens the socket, closing the one it had; false when it cannot.
  bool Open();
  // The bridge now has |index| (0: it is gone).
  void OnIndex(int index);

  const std::string& bridge() const { return bridge_; }
  // -1 while closed.
  int fd() const { return fd_; }

 private:
  void Close();

  const std::string relay_;
  const std::string bridge_;
  kestro::Sockets* sockets_;
  const Opener open_;
  const ReadableWatcher::Callback on_readable_;
  int fd_ = -1;
  int index_ = 0;
  std::unique_ptr<ReadableWatcher> watcher_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_REFLECTOR_BRIDGE_SOCKET_H_
