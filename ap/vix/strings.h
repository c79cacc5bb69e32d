// Small text helpers shared by the threaded daemons.

#ifndef AP_VIX_STRINGS_H_
#define AP_VIX_STRINGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace quorvane {
namespace ap {
namespace vix {

// |text| in double quotes, with quotes, backslashes and control bytes
// escaped (\n, \t, \x01, ...), for names in messages: name "a\"b".
std::string Quote(std::string_view text);

// The concatenation of |lists| in order without repeats: an entry is kept
// only when no equal text came before it. {a, b} + {b, c, a} -> {a, b, c}.
std::vector<std::string> UniqueStrings(
    const std::vector<std::vector<std::string>>& lists);

}  // namespace vix
}  // namespace ap
}  // namespace quorvane

#endif  // AP_VIX_STRINGS_H_
