// The one way the DNS package reports an error: the text goes to the
// caller's error, and the call returns false.

#ifndef AP_DNS_FAIL_H_
#define AP_DNS_FAIL_H_

#include <string>
#include <utility>

namespace quorvane {
namespace ap {
namespace dns {

inline bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

}  // namespace dns
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DNS_FAIL_H_
