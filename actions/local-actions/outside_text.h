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

// At most |max_length| bytes of |text|, cut before a character, not inside
// one: the text goes on over D-Bus, which takes well-formed UTF-8 only.
inline std::string CutOutsideText(const std::string& text,
                                  size_t max_length = kMaxOutsideTextLength) {
  if (text.size() <= max_length) return text;
  size_t end = max_length;
  // Back over the continuation bytes (10xxxxxx) of a character cut short.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_OUTSIDE_TEXT_H_
