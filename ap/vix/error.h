// Errors as values for the threaded daemons: a function that can fail
// returns an Error, empty on success, and the caller wraps it with the words
// of its own step before handing it on:
//
//   if (Error err = Connect()) return Error("adding signal filter: " + err);
//   auto [queue, err] = Watch(...);  // a value and an error

#ifndef AP_VIX_ERROR_H_
#define AP_VIX_ERROR_H_

#include <ostream>
#include <string>
#include <utility>

namespace quorvane {
namespace ap {
namespace vix {

class Error {
 public:
  // No error.
  Error() = default;
  explicit Error(std::string message)
      : failed_(true), message_(std::move(message)) {}

  // True when this is an error.
  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

  bool operator==(const Error& other) const {
    return failed_ == other.failed_ && message_ == other.message_;
  }
  bool operator!=(const Error& other) const { return !(*this == other); }

 private:
  bool failed_ = false;
  std::string message_;
};

// "prefix" + the error's message.
inline std::string operator+(const std::string& prefix, const Error& error) {
  return prefix + error.message();
}

// Prints the message (an empty error prints "no error").
inline std::ostream& operator<<(std::ostream& os, const Error& error) {
  return os << (error ? error.message() : std::string("no error"));
}

}  // namespace vix
}  // namespace ap
}  // namespace quorvane

#endif  // AP_VIX_ERROR_H_
