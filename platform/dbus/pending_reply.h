#ifndef PLATFORM_DBUS_PENDING_REPLY_H_
#define PLATFORM_DBUS_PENDING_REPLY_H_

#include <dbus/dbus.h>

#include <memory>
#include <string>

#include "platform/dbus/message.h"
#include "platform/dbus/scoped_dbus_error.h"

namespace dbus {

class Bus;
class ObjectProxy;

// A method call that is sent and not yet answered: the caller works on
// while the peer does, then Wait()s for the reply as SendWithReplyAndBlock
// would. A reply never waited for is dropped with the object.
class PendingReply {
 public:
  PendingReply() = default;
  PendingReply(PendingReply&& other) noexcept;
  PendingReply& operator=(PendingReply&& other) noexcept;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply();

  // Blocks until the reply arrives or the call's timeout passes (counted,
  // as libdbus does, from the start of the wait). Null on any failure,
  // which |error| names; once only.
  std::unique_ptr<Response> Wait(ScopedDBusError* error);
  // As Wait, and a failure is logged as a blocking call's is, naming the
  // call and its target.
  std::unique_ptr<Response> WaitAndLogFailure(ScopedDBusError* error);

 private:
  friend class Bus;
  friend class ObjectProxy;
  // Both keep a reference of |call| for the failure log.
  PendingReply(DBusPendingCall* pending, DBusMessage* call);
  // A call that never left.
  PendingReply(DBusMessage* call, const char* error_name,
               const char* error_message);

  // Gives up a call not waited for.
  void Drop();

  DBusPendingCall* pending_ = nullptr;
  DBusMessage* call_ = nullptr;
  // Why the call never left, when it did not.
  std::string error_name_ = DBUS_ERROR_FAILED;
  std::string error_message_ = "Not sent";
};

}  // namespace dbus

#endif  // PLATFORM_DBUS_PENDING_REPLY_H_
