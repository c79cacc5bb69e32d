// Adapters from typed method handlers to the raw handlers of
// dbus::ExportedObject: the call's arguments are read into the handler's
// parameter types (a call whose arguments don't match gets InvalidArgs) and
// the handler's results are written into the reply.
//
// In handlers with an error object, a parameter that is a pointer to a
// non-const type is a result: it is not read from the call, the handler
// fills it, and it is written to the reply in order.

#ifndef PLATFORM_STAVRO_DBUS_DBUS_METHOD_INVOKER_H_
#define PLATFORM_STAVRO_DBUS_DBUS_METHOD_INVOKER_H_

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/dbus/exported_object.h"
#include "platform/dbus/message.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/dbus/dbus_method_response.h"
#include "platform/stavro/error.h"

namespace stavro {
namespace dbus_utils {

using RawMethodHandler = dbus::ExportedObject::MethodCallCallback;

namespace internal {

template <typename T>
struct ParamInfo {
  using Stored = std::decay_t<T>;
  static constexpr bool kIsResult = false;
};
template <typename T>
struct ParamInfo<T*> {
  using Stored = T;
  static constexpr bool kIsResult = !std::is_const_v<T>;
};

template <typename... Ps>
struct Params {
  using Tuple = std::tuple<typename ParamInfo<Ps>::Stored...>;
  using Indices = std::index_sequence_for<Ps...>;

  // Reads every argument (results excepted); the call must hold exactly
  // those.
  static bool ReadArguments(dbus::MessageReader* reader, Tuple* values) {
    return ReadArgumentsImpl(reader, values, Indices()) &&
           !reader->HasMoreData();
  }
  static void WriteResults(dbus::MessageWriter* writer, const Tuple& values) {
    WriteResultsImpl(writer, values, Indices());
  }
  template <typename F>
  static auto Invoke(F&& function, Tuple* values) {
    return InvokeImpl(std::forward<F>(function), values, Indices());
  }

 private:
  template <size_t... I>
  static bool ReadArgumentsImpl([[maybe_unused]] dbus::MessageReader* reader,
                                [[maybe_unused]] Tuple* values,
                                std::index_sequence<I...>) {
    return (ReadOne<Ps>(reader, &std::get<I>(*values)) && ...);
  }
  template <typename P, typename S>
  static bool ReadOne(dbus::MessageReader* reader, S* value) {
    if constexpr (ParamInfo<P>::kIsResult) {
      return true;
    } else {
      return PopValueFromReader(reader, value);
    }
  }
  template <size_t... I>
  static void WriteResultsImpl([[maybe_unused]] dbus::MessageWriter* writer,
                               [[maybe_unused]] const Tuple& values,
                               std::index_sequence<I...>) {
    (WriteOne<Ps>(writer, std::get<I>(values)), ...);
  }
  template <typename P, typename S>
  static void WriteOne(dbus::MessageWriter* writer, const S& value) {
    if constexpr (ParamInfo<P>::kIsResult) AppendValueToWriter(writer, value);
  }
  template <typename F, size_t... I>
  static auto InvokeImpl(F&& function, [[maybe_unused]] Tuple* values,
                         std::index_sequence<I...>) {
    return function(Pass<Ps>(std::get<I>(*values))...);
  }
  template <typename P, typename S>
  static decltype(auto) Pass(S& value) {
    if constexpr (ParamInfo<P>::kIsResult) {
      return &value;
    } else {
      return static_cast<S&&>(value);
    }
  }
};

// The D-Bus types of a handler's arguments and results, for introspection.
struct MethodTypes {
  std::vector<std::string> in;
  std::vector<std::string> out;
};

template <typename... Ps>
void AddParamTypes([[maybe_unused]] MethodTypes* types) {
  ((types->*(ParamInfo<Ps>::kIsResult ? &MethodTypes::out
                                       : &MethodTypes::in))
       .push_back(GetDBusSignature<typename ParamInfo<Ps>::Stored>()),
   ...);
}

inline std::unique_ptr<dbus::Response> InvalidArgs(
    dbus::MethodCall* method_call) {
  return CreateDBusErrorResponse(
      method_call, kDBusErrorInvalidArgs,
      "Invalid arguments for " + method_call->GetMember() + " (signature '" +
          method_call->GetSignature() + "')");
}

inline std::unique_ptr<dbus::Response> ErrorReply(dbus::MethodCall* method_call,
                                                  const Error* error) {
  if (error) return GetDBusError(method_call, error);
  return CreateDBusErrorResponse(method_call, kDBusErrorFailed,
                                 "The method failed without an error");
}

}  // namespace internal

// R(Args...): no errors; a non-void result is the one reply argument.
template <typename R, typename... Args>
RawMethodHandler MakeSimpleMethodHandler(std::function<R(Args...)> handler) {
  return [handler](dbus::MethodCall* method_call,
                   dbus::ExportedObject::ResponseSender sender) {
    using P = internal::Params<Args...>;
    static_assert(!(internal::ParamInfo<Args>::kIsResult || ...),
                  "Simple handlers return their result");
    dbus::MessageReader reader(method_call);
    typename P::Tuple values;
    if (!P::ReadArguments(&reader, &values)) {
      sender(internal::InvalidArgs(method_call));
      return;
    }
    auto response = dbus::Response::FromMethodCall(method_call);
    if constexpr (std::is_void_v<R>) {
      P::Invoke(handler, &values);
    } else {
      R result = P::Invoke(handler, &values);
      dbus::MessageWriter writer(response.get());
      AppendValueToWriter(&writer, result);
    }
    sender(std::move(response));
  };
}

// bool(ErrorPtr*, Args...): false replies with the error.
template <typename... Args>
RawMethodHandler MakeSimpleMethodHandlerWithError(
    std::function<bool(ErrorPtr*, Args...)> handler) {
  return [handler](dbus::MethodCall* method_call,
                   dbus::ExportedObject::ResponseSender sender) {
    using P = internal::Params<Args...>;
    dbus::MessageReader reader(method_call);
    typename P::Tuple values;
    if (!P::ReadArguments(&reader, &values)) {
      sender(internal::InvalidArgs(method_call));
      return;
    }
    ErrorPtr error;
    bool success = P::Invoke(
        [&](auto&&... args) {
          return handler(&error, std::forward<decltype(args)>(args)...);
        },
        &values);
    if (!success) {
      sender(internal::ErrorReply(method_call, error.get()));
      return;
    }
    auto response = dbus::Response::FromMethodCall(method_call);
    dbus::MessageWriter writer(response.get());
    P::WriteResults(&writer, values);
    sender(std::move(response));
  };
}

// bool(ErrorPtr*, dbus::Message*, Args...): the same with the call itself
// (for its sender).
template <typename... Args>
RawMethodHandler MakeSimpleMethodHandlerWithErrorAndMessage(
    std::function<bool(ErrorPtr*, dbus::Message*, Args...)> handler) {
  return [handler](dbus::MethodCall* method_call,
                   dbus::ExportedObject::ResponseSender sender) {
    MakeSimpleMethodHandlerWithError(std::function<bool(ErrorPtr*, Args...)>(
        [&handler, method_call](ErrorPtr* error, Args... args) {
          return handler(error, method_call, std::forward<Args>(args)...);
        }))(method_call, std::move(sender));
  };
}

// void(std::unique_ptr<DBusMethodResponse<Results...>>, Args...): answers
// through the response, now or later.
template <typename... Results, typename... Args>
RawMethodHandler MakeMethodHandler(
    std::function<void(std::unique_ptr<DBusMethodResponse<Results...>>,
                       Args...)>
        handler) {
  return [handler](dbus::MethodCall* method_call,
                   dbus::ExportedObject::ResponseSender sender) {
    using P = internal::Params<Args...>;
    static_assert(!(internal::ParamInfo<Args>::kIsResult || ...),
                  "Asynchronous handlers answer through the response");
    dbus::MessageReader reader(method_call);
    typename P::Tuple values;
    if (!P::ReadArguments(&reader, &values)) {
      sender(internal::InvalidArgs(method_call));
      return;
    }
    auto response = std::make_unique<DBusMethodResponse<Results...>>(
        method_call, std::move(sender));
    P::Invoke(
        [&](auto&&... args) {
          handler(std::move(response), std::forward<decltype(args)>(args)...);
        },
        &values);
  };
}

// The same with the call itself after the response.
template <typename... Results, typename... Args>
RawMethodHandler MakeMethodHandlerWithMessage(
    std::function<void(std::unique_ptr<DBusMethodResponse<Results...>>,
                       dbus::Message*, Args...)>
        handler) {
  return [handler](dbus::MethodCall* method_call,
                   dbus::ExportedObject::ResponseSender sender) {
    MakeMethodHandler(
        std::function<void(std::unique_ptr<DBusMethodResponse<Results...>>,
                           Args...)>(
            [&handler, method_call](
                std::unique_ptr<DBusMethodResponse<Results...>> response,
                Args... args) {
              handler(std::move(response), method_call,
                      std::forward<Args>(args)...);
            }))(method_call, std::move(sender));
  };
}

// The argument and result types of each kind of handler above.
template <typename R, typename... Args>
internal::MethodTypes GetMethodTypes(const std::function<R(Args...)>&) {
  internal::MethodTypes types;
  internal::AddParamTypes<Args...>(&types);
  if constexpr (!std::is_void_v<R>) {
    types.out.push_back(GetDBusSignature<R>());
  }
  return types;
}
template <typename... Args>
internal::MethodTypes GetMethodTypes(
    const std::function<bool(ErrorPtr*, Args...)>&) {
  internal::MethodTypes types;
  internal::AddParamTypes<Args...>(&types);
  return types;
}
template <typename... Args>
internal::MethodTypes GetMethodTypes(
    const std::function<bool(ErrorPtr*, dbus::Message*, Args...)>&) {
  internal::MethodTypes types;
  internal::AddParamTypes<Args...>(&types);
  return types;
}
template <typename... Results, typename... Args>
internal::MethodTypes GetMethodTypes(
    const std::function<void(std::unique_ptr<DBusMethodResponse<Results...>>,
                             Args...)>&) {
  internal::MethodTypes types;
  internal::AddParamTypes<Args...>(&types);
  (types.out.push_back(GetDBusSignature<Results>()), ...);
  return types;
}
template <typename... Results, typename... Args>
internal::MethodTypes GetMethodTypes(
    const std::function<void(std::unique_ptr<DBusMethodResponse<Results...>>,
                             dbus::Message*, Args...)>&) {
  internal::MethodTypes types;
  internal::AddParamTypes<Args...>(&types);
  (types.out.push_back(GetDBusSignature<Results>()), ...);
  return types;
}

}  // namespace dbus_utils
}  // namespace stavro

#endif  // PLATFORM_STAVRO_DBUS_DBUS_METHOD_INVOKER_H_
