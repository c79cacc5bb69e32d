#include "platform/kestro/rtnl_listener.h"

#include "platform/kestro/rtnl_handler.h"

namespace kestro {

RTNLListener::RTNLListener(int listen_flags, const Callback& callback,
                           RTNLHandler* handler)
    : listen_flags_(listen_flags),
      callback_(callback),
      handler_(handler ? handler : RTNLHandler::GetInstance()) {
  handler_->AddListener(this);
}

RTNLListener::~RTNLListener() { handler_->RemoveListener(this); }

void RTNLListener::NotifyEvent(int type, const RTNLMessage& message) const {
  if ((type & listen_flags_) && callback_) callback_(message);
}

}  // namespace kestro
