#include "ap-daemons/monitor/socket_plugin.h"

#include "platform/base/logging.h"
#include "platform/kestro/sockets.h"

namespace quorvane {
namespace ap {

SocketPlugin::SocketPlugin(const kestro::Sockets* sockets)
    : sockets_(sockets) {}

SocketPlugin::~SocketPlugin() {
  Stop();
  if (socket_ >= 0) sockets_->Close(socket_);
}

void SocketPlugin::Start() {
  if (socket_ == -1) socket_ = CreateSocket();
  Stop();
  if (socket_ < 0) {
    // CreateSocket said why; there is nothing to watch.
    LOG(ERROR) << "Failed to watch socket.";
    return;
  }
  // The watch ends with Stop, which every owner runs before destruction
  // (and the destructor runs again), so it may call this plugin directly.
  socket_watcher_ = base::MessageLoop::current()->WatchFileDescriptor(
      socket_, /*persistent=*/true, base::MessageLoop::kRead,
      [this]() { OnFileCanReadWithoutBlocking(socket_); });
  if (socket_watcher_ == base::MessageLoop::kNullWatchId) {
    LOG(ERROR) << "Failed to watch socket.";
  }
}

void SocketPlugin::Stop() {
  if (socket_watcher_ == base::MessageLoop::kNullWatchId) return;
  if (base::MessageLoop* loop = base::MessageLoop::current()) {
    loop->CancelWatch(socket_watcher_);
  }
  socket_watcher_ = base::MessageLoop::kNullWatchId;
}

void SocketPlugin::OnFileCanWriteWithoutBlocking(int /*fd*/) {}

}  // namespace ap
}  // namespace quorvane
