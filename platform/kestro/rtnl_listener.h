#ifndef PLATFORM_KESTRO_RTNL_LISTENER_H_
#define PLATFORM_KESTRO_RTNL_LISTENER_H_

#include <functional>

#include "platform/kestro/rtnl_message.h"

namespace kestro {

class RTNLHandler;

// Receives the rtnetlink messages of the kinds in |listen_flags|
// (RTNLHandler::kRequest*) for as long as it exists.
class RTNLListener {
 public:
  using Callback = std::function<void(const RTNLMessage&)>;

  // Registers with |handler|, the process-wide handler by default.
  RTNLListener(int listen_flags, const Callback& callback,
               RTNLHandler* handler = nullptr);
  RTNLListener(const RTNLListener&) = delete;
  RTNLListener& operator=(const RTNLListener&) = delete;
  ~RTNLListener();

  // Runs the callback when |type| (a kRequest* flag) is one of its kinds.
  void NotifyEvent(int type, const RTNLMessage& message) const;
  int listen_flags() const { return listen_flags_; }

 private:
  int listen_flags_;
  Callback callback_;
  RTNLHandler* handler_;
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_RTNL_LISTENER_H_
