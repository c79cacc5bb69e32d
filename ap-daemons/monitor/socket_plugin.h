// A plugin that owns one socket and is called whenever it is readable.
// The socket is made on the first Start and kept until the plugin is
// destroyed; Stop only ends the watch.

#ifndef AP_DAEMONS_MONITOR_SOCKET_PLUGIN_H_
#define AP_DAEMONS_MONITOR_SOCKET_PLUGIN_H_

#include "ap-daemons/monitor/plugin.h"
#include "platform/base/message_loop.h"

namespace kestro {
class Sockets;
}  // namespace kestro

namespace quorvane {
namespace ap {

class SocketPlugin : public Plugin {
 public:
  // |sockets| (the daemon's) closes the socket and must outlive the plugin.
  explicit SocketPlugin(const kestro::Sockets* sockets);
  ~SocketPlugin() override;

  // Makes the socket when there is none yet and watches it for reading.
  // When the watch can't be set up (no socket), logs "Failed to watch
  // socket." and stays silent until the next Start, which tries again.
  void Start() override;
  void Stop() override;

  // Never asked for by this base.
  virtual void OnFileCanWriteWithoutBlocking(int fd);
  virtual void OnFileCanReadWithoutBlocking(int fd) = 0;

 protected:
  // Opens and configures the socket; its descriptor, or -1.
  virtual int CreateSocket() = 0;

  int socket() const { return socket_; }

 private:
  int socket_ = -1;
  const kestro::Sockets* sockets_;
  base::MessageLoop::WatchId socket_watcher_ = base::MessageLoop::kNullWatchId;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_SOCKET_PLUGIN_H_
