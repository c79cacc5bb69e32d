#include "ap-daemons/reflector/bridge_socket.h"

#include <utility>

#include "platform/base/logging.h"
#include "platform/kestro/sockets.h"

namespace quorvane {
namespace ap {

BridgeSocket::BridgeSocket(std::string relay, std::string bridge,
                           kestro::Sockets* sockets, Opener open,
                           ReadableWatcher::Callback on_readable)
    : relay_(std::move(relay)),
      bridge_(std::move(bridge)),
      sockets_(sockets),
      open_(std::move(open)),
      on_readable_(std::move(on_readable)) {}

BridgeSocket::~BridgeSocket() { Close(); }

bool BridgeSocket::Open() {
  Close();
  fd_ = open_(&index_);
  if (fd_ < 0) return false;
  if (on_readable_) {
    watcher_ = std::make_unique<ReadableWatcher>(fd_, on_readable_);
  }
  return true;
}

void BridgeSocket::OnIndex(int index) {
  if (fd_ >= 0 && index == index_) return;
  if (index == 0) {
    LOG(INFO) << "Closing the " << relay_ << " socket of " << bridge_
              << ", which is gone";
    Close();
    return;
  }
  LOG(INFO) << "Opening the " << relay_ << " socket of " << bridge_ << " again";
  if (!Open()) {
    LOG_LIMITED(WARNING) << "Unable to open the " << relay_ << " socket of "
                         << bridge_ << " again";
  }
}

void BridgeSocket::Close() {
  watcher_.reset();
  if (fd_ >= 0) sockets_->Close(fd_);
  fd_ = -1;
}

}  // namespace ap
}  // namespace quorvane
