// A callback that can be cancelled after it has been handed out: every copy
// of callback() does nothing once Cancel() or Reset() was called or the
// CancelableCallback is destroyed.

#ifndef PLATFORM_BASE_CANCELABLE_CALLBACK_H_
#define PLATFORM_BASE_CANCELABLE_CALLBACK_H_

#include <functional>
#include <utility>

#include "platform/base/weak_ptr.h"

namespace base {

template <typename Sig>
class CancelableCallback;

template <typename R, typename... Args>
class CancelableCallback<R(Args...)> {
 public:
  using Callback = std::function<R(Args...)>;

  CancelableCallback() = default;
  explicit CancelableCallback(Callback callback) { Reset(std::move(callback)); }
  CancelableCallback(const CancelableCallback&) = delete;
  CancelableCallback& operator=(const CancelableCallback&) = delete;

  // Cancels the callbacks handed out so far and wraps `callback` instead.
  void Reset(Callback callback) {
    Cancel();
    callback_ = std::move(callback);
  }
  void Cancel() {
    weak_factory_.InvalidateWeakPtrs();
    callback_ = nullptr;
  }
  bool IsCancelled() const { return !callback_; }

  // A callback that runs the wrapped one while it is neither cancelled nor
  // replaced; null if nothing is wrapped.
  Callback callback() {
    if (!callback_) return nullptr;
    WeakPtr<CancelableCallback> weak = weak_factory_.GetWeakPtr();
    return [weak](Args... args) -> R {
      CancelableCallback* self = weak.get();
      if (!self) {
        if constexpr (std::is_void_v<R>)
          return;
        else
          return R();
      }
      // A copy: the callback may cancel or reset its wrapper.
      Callback run = self->callback_;
      return run(std::forward<Args>(args)...);
    };
  }

 private:
  Callback callback_;
  WeakPtrFactory<CancelableCallback> weak_factory_{this};
};

using CancelableClosure = CancelableCallback<void()>;

}  // namespace base

#endif  // PLATFORM_BASE_CANCELABLE_CALLBACK_H_
