#include "platform/kestro/io_handler.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "platform/base/callback.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/weak_ptr.h"

namespace kestro {

namespace {

constexpr size_t kReadSize = 64 * 1024;

class WatchingHandler : public IOHandler {
 public:
  WatchingHandler(int fd, base::MessageLoop::Mode mode)
      : fd_(fd), mode_(mode) {}
  ~WatchingHandler() override { Stop(); }

  void Start() override {
    if (watch_ != base::MessageLoop::kNullWatchId) return;
    loop_ = base::MessageLoop::current();
    CHECK(loop_) << "IOHandler needs a message loop";
    watch_ = loop_->WatchFileDescriptor(
        fd_, true, mode_,
        base::BindWeak(weak_factory_.GetWeakPtr(), &WatchingHandler::OnReady));
  }

  void Stop() override {
    if (watch_ == base::MessageLoop::kNullWatchId) return;
    if (loop_ == base::MessageLoop::current()) loop_->CancelWatch(watch_);
    watch_ = base::MessageLoop::kNullWatchId;
  }

 protected:
  virtual void OnReady() = 0;
  int fd_;

 private:
  base::MessageLoop::Mode mode_;
  base::MessageLoop* loop_ = nullptr;
  base::MessageLoop::WatchId watch_ = base::MessageLoop::kNullWatchId;
  base::WeakPtrFactory<WatchingHandler> weak_factory_{this};
};

class InputHandler : public WatchingHandler {
 public:
  InputHandler(int fd, const InputCallback& input, const ErrorCallback& error)
      : WatchingHandler(fd, base::MessageLoop::kRead),
        input_(input),
        error_(error) {}

 private:
  void OnReady() override {
    std::vector<unsigned char> buffer(kReadSize);
    ssize_t length = read(fd_, buffer.data(), buffer.size());
    if (length < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      std::string text = strerror(errno);
      if (error_) error_(text);
      return;
    }
    InputData data;
    data.buf = buffer.data();
    data.len = static_cast<size_t>(length);
    if (input_) input_(&data);
  }

  InputCallback input_;
  ErrorCallback error_;
};

class ReadyHandler : public WatchingHandler {
 public:
  ReadyHandler(int fd, base::MessageLoop::Mode mode, const ReadyCallback& ready)
      : WatchingHandler(fd, mode), ready_(ready) {}

 private:
  void OnReady() override {
    if (ready_) ready_(fd_);
  }

  ReadyCallback ready_;
};

}  // namespace

std::unique_ptr<IOHandler> IOHandlerFactory::CreateIOInputHandler(
    int fd, const IOHandler::InputCallback& input_callback,
    const IOHandler::ErrorCallback& error_callback) {
  auto handler =
      std::make_unique<InputHandler>(fd, input_callback, error_callback);
  handler->Start();
  return handler;
}

std::unique_ptr<IOHandler> IOHandlerFactory::CreateIOReadyHandler(
    int fd, IOHandler::ReadyMode mode,
    const IOHandler::ReadyCallback& ready_callback) {
  auto handler = std::make_unique<ReadyHandler>(fd,
                                                mode == IOHandler::kModeInput
                                                    ? base::MessageLoop::kRead
                                                    : base::MessageLoop::kWrite,
                                                ready_callback);
  handler->Start();
  return handler;
}

IOHandlerFactoryContainer::IOHandlerFactoryContainer()
    : factory_(std::make_unique<IOHandlerFactory>()) {}

IOHandlerFactoryContainer* IOHandlerFactoryContainer::GetInstance() {
  static IOHandlerFactoryContainer* instance = new IOHandlerFactoryContainer();
  return instance;
}

}  // namespace kestro
