#ifndef PLATFORM_KESTRO_IO_HANDLER_H_
#define PLATFORM_KESTRO_IO_HANDLER_H_

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>

namespace kestro {

// The bytes of one read.
struct InputData {
  unsigned char* buf = nullptr;
  size_t len = 0;
};

// Calls back while a descriptor is ready, on the current message loop,
// from Start() (called by the factory) until Stop() or destruction.
class IOHandler {
 public:
  enum ReadyMode { kModeInput, kModeOutput };
  using InputCallback = std::function<void(InputData* data)>;
  using ErrorCallback = std::function<void(const std::string& error)>;
  using ReadyCallback = std::function<void(int fd)>;

  virtual ~IOHandler() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class IOHandlerFactory {
 public:
  virtual ~IOHandlerFactory() = default;
  // Reads |fd| whenever it is readable (one datagram, or what a stream
  // has, per read) and gives the bytes to |input_callback|; a failed read
  // goes to |error_callback| with the system's error text.
  virtual std::unique_ptr<IOHandler> CreateIOInputHandler(
      int fd, const IOHandler::InputCallback& input_callback,
      const IOHandler::ErrorCallback& error_callback);
  // Tells |ready_callback| whenever |fd| is readable or writable.
  virtual std::unique_ptr<IOHandler> CreateIOReadyHandler(
      int fd, IOHandler::ReadyMode mode,
      const IOHandler::ReadyCallback& ready_callback);
};

// Holds the process-wide factory, which tests may replace.
class IOHandlerFactoryContainer {
 public:
  static IOHandlerFactoryContainer* GetInstance();
  IOHandlerFactory* GetIOHandlerFactory() { return factory_.get(); }
  void SetIOHandlerFactory(std::unique_ptr<IOHandlerFactory> factory) {
    factory_ = std::move(factory);
  }

 private:
  IOHandlerFactoryContainer();
  std::unique_ptr<IOHandlerFactory> factory_;
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_IO_HANDLER_H_
