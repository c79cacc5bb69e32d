// Weak references for single-threaded code: an object hands out WeakPtrs
// through a WeakPtrFactory (declared as its last member) and every WeakPtr
// reads null once the object is gone or the factory invalidated them.

#ifndef PLATFORM_BASE_WEAK_PTR_H_
#define PLATFORM_BASE_WEAK_PTR_H_

#include <memory>
#include <type_traits>

namespace base {

template <typename T>
class WeakPtrFactory;

namespace internal {

// Shared between a factory and the pointers it handed out.
struct WeakReferenceFlag {
  bool valid = true;
};

}  // namespace internal

template <typename T>
class WeakPtr {
 public:
  WeakPtr() = default;
  WeakPtr(std::nullptr_t) {}  // NOLINT(runtime/explicit)

  // Converts from a pointer to a derived class.
  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  WeakPtr(const WeakPtr<U>& other)  // NOLINT(runtime/explicit)
      : flag_(other.flag_), ptr_(other.ptr_) {}

  T* get() const { return flag_ && flag_->valid ? ptr_ : nullptr; }
  explicit operator bool() const { return get() != nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }

  // Drops the reference; the pointer reads null afterwards.
  void reset() {
    flag_.reset();
    ptr_ = nullptr;
  }

  // True when the object may still be alive: has been handed out and not
  // invalidated yet.
  bool MaybeValid() const { return flag_ && flag_->valid; }

 private:
  template <typename U>
  friend class WeakPtr;
  friend class WeakPtrFactory<T>;

  WeakPtr(std::shared_ptr<const internal::WeakReferenceFlag> flag, T* ptr)
      : flag_(std::move(flag)), ptr_(ptr) {}

  std::shared_ptr<const internal::WeakReferenceFlag> flag_;
  T* ptr_ = nullptr;
};

template <typename T, typename U>
bool operator==(const WeakPtr<T>& a, const WeakPtr<U>& b) {
  return a.get() == b.get();
}
template <typename T>
bool operator==(const WeakPtr<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}
template <typename T>
bool operator!=(const WeakPtr<T>& a, std::nullptr_t) {
  return a.get() != nullptr;
}

template <typename T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* owner) : owner_(owner) {}
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;
  ~WeakPtrFactory() { InvalidateWeakPtrs(); }

  WeakPtr<T> GetWeakPtr() {
    if (!flag_) flag_ = std::make_shared<internal::WeakReferenceFlag>();
    return WeakPtr<T>(flag_, owner_);
  }

  // Every pointer handed out so far reads null from now on; new ones can
  // still be made.
  void InvalidateWeakPtrs() {
    if (!flag_) return;
    flag_->valid = false;
    flag_.reset();
  }

  bool HasWeakPtrs() const { return flag_ && flag_.use_count() > 1; }

 private:
  T* const owner_;
  std::shared_ptr<internal::WeakReferenceFlag> flag_;
};

}  // namespace base

#endif  // PLATFORM_BASE_WEAK_PTR_H_
