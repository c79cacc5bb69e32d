#include "ap/vix/strings.h"

#include <algorithm>
#include <cstdio>

namespace quorvane {
namespace ap {
namespace vix {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof(buf), "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);  // Printable, or part of UTF-8.
        }
    }
  }
  out += '"';
  return out;
}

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
