#include "ap-daemons/steerling/service.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace quorvane {
namespace ap {

bool ParseFlagInteger64(const std::string& text, int64_t* value) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long parsed = strtoll(start, &end, 10);
  if (end == start || errno == ERANGE) return false;
  *value = parsed;
  return true;
}

bool ParseFlagInteger(const std::string& text, int32_t* value) {
  int64_t parsed = 0;
  if (!ParseFlagInteger64(text, &parsed) ||
      parsed < std::numeric_limits<int32_t>::min() ||
      parsed > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *value = static_cast<int32_t>(parsed);
  return true;
}

}  // namespace ap
}  // namespace quorvane
