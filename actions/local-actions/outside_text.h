// Text that arrives from outside devices goes into error messages and logs
// only cut short: an answer can be large, and a chatty device must not
// flood the log or the caller.

#ifndef ACTIONS_LOCAL_ACTIONS_OUTSIDE_TEXT_H_
#define ACTIONS_LOCAL_ACTIONS_OUTSIDE_TEXT_H_

#include <cstddef>
#include <string>

namespace quorvane {
namespace actions {

constexpr size_t kMaxOutsideTextLength = 256;

inline std::string CutOutsideText(const std::string& text) {
  return text.size() <= kMaxOutsideTextLength
             ? text
             : text.substr(0, kMaxOutsideTextLength);
}

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_OUTSIDE_TEXT_H_
