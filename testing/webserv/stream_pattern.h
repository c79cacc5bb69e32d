#ifndef TESTING_WEBSERV_STREAM_PATTERN_H_
#define TESTING_WEBSERV_STREAM_PATTERN_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace aptest {

// |size| bytes that do not repeat with any short period, so a dropped,
// doubled or misplaced block shows.
inline std::string StreamPattern(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = static_cast<char>(x);
  }
  return data;
}

}  // namespace aptest

#endif  // TESTING_WEBSERV_STREAM_PATTERN_H_
