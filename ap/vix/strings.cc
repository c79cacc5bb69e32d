#include "ap/vix/strings.h"

#include <algorithm>

#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {
namespace vix {

std::string Quote(std::string_view text) { return base::Quoted(text); }

std::vector<std::string> UniqueStrings(
    const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> result;
  for (const auto& list : lists) {
    for (const std::string& entry : list) {
      // Lists are a few entries long; a linear search beats hashing them.
      if (std::find(result.begin(), result.end(), entry) == result.end())
        result.push_back(entry);
    }
  }
  return result;
}

}  // namespace vix
}  // namespace ap
}  // namespace quorvane
