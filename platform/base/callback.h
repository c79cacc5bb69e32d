// Callback types of the message loop and the helpers that bind them.
//
// Callbacks are plain std::function objects. A "once" callback is meant to
// be run at most once; nothing enforces it, the name documents the intent.
// Callbacks handed to other objects should be bound to a weak pointer with
// BindWeak, so that they do nothing once their owner is gone.

#ifndef PLATFORM_BASE_CALLBACK_H_
#define PLATFORM_BASE_CALLBACK_H_

#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/base/weak_ptr.h"

namespace base {

using OnceClosure = std::function<void()>;
using RepeatingClosure = std::function<void()>;
template <typename Sig>
using OnceCallback = std::function<Sig>;
template <typename Sig>
using RepeatingCallback = std::function<Sig>;

namespace internal {

// The std::function type left once the first `kBound` arguments of
// R(Args...) are bound.
template <size_t kBound, typename R, typename ArgsTuple, typename Seq>
struct UnboundFunction;
template <size_t kBound, typename R, typename ArgsTuple, size_t... I>
struct UnboundFunction<kBound, R, ArgsTuple, std::index_sequence<I...>> {
  using Type = std::function<R(std::tuple_element_t<kBound + I, ArgsTuple>...)>;
};

template <size_t kBound, typename R, typename... Args>
using UnboundFunctionT = typename UnboundFunction<
    kBound, R, std::tuple<Args...>,
    std::make_index_sequence<sizeof...(Args) - kBound>>::Type;

template <typename R>
R DefaultResult() {
  if constexpr (!std::is_void_v<R>) return R();
}

template <typename T, typename Method, typename R, typename... Bound>
struct WeakInvoker {
  WeakPtr<T> weak;
  Method method;
  std::tuple<Bound...> bound;

  template <typename... Rest>
  R operator()(Rest&&... rest) const {
    T* object = weak.get();
    if (!object) return DefaultResult<R>();
    return std::apply(
        [&](const Bound&... b) -> R {
          return (object->*method)(b..., std::forward<Rest>(rest)...);
        },
        bound);
  }
};

}  // namespace internal

// Binds `method` of the object behind `weak` and the leading arguments
// `bound`; the result takes the remaining arguments. Once the object is
// destroyed (or the factory invalidated) running it does nothing and returns
// a default-constructed value.
template <typename T, typename U, typename R, typename... Args,
          typename... Bound>
internal::UnboundFunctionT<sizeof...(Bound), R, Args...> BindWeak(
    const WeakPtr<T>& weak, R (U::*method)(Args...), Bound&&... bound) {
  static_assert(std::is_base_of_v<U, T>, "method of another class");
  static_assert(sizeof...(Bound) <= sizeof...(Args), "too many arguments");
  return internal::WeakInvoker<T, R (U::*)(Args...), R, std::decay_t<Bound>...>{
      weak, method, std::make_tuple(std::forward<Bound>(bound)...)};
}

template <typename T, typename U, typename R, typename... Args,
          typename... Bound>
internal::UnboundFunctionT<sizeof...(Bound), R, Args...> BindWeak(
    const WeakPtr<T>& weak, R (U::*method)(Args...) const, Bound&&... bound) {
  static_assert(std::is_base_of_v<U, T>, "method of another class");
  static_assert(sizeof...(Bound) <= sizeof...(Args), "too many arguments");
  return internal::WeakInvoker<T, R (U::*)(Args...) const, R,
                               std::decay_t<Bound>...>{
      weak, method, std::make_tuple(std::forward<Bound>(bound)...)};
}

// A callable that accepts any arguments and does nothing; converts to any
// callback returning void.
struct DoNothingCallable {
  template <typename... Args>
  void operator()(Args&&...) const {}
};
inline DoNothingCallable DoNothing() { return {}; }

}  // namespace base

#endif  // PLATFORM_BASE_CALLBACK_H_
