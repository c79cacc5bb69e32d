// Reading JSON that comes from outside the daemon: HTTP bodies, answers of
// the cloud, of mesh peers and of LAN devices, JSON text over D-Bus.
// Serialising, comparing or walking a value recurses once per level, so a
// value nested a few hundred thousand levels deep would overflow the stack
// long after it parsed; such text is refused as it is read.

#ifndef PLATFORM_STAVRO_JSON_READER_H_
#define PLATFORM_STAVRO_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace stavro {

// Deeper than every message the programs exchange, far below what the
// stack holds.
inline constexpr int kMaxJsonDepth = 64;

// No limit on the number of values.
inline constexpr size_t kUnlimitedJsonValues = SIZE_MAX;

// Parses |text| without exceptions. Text that does not parse, holds arrays
// and objects nested deeper than |max_depth|, or more than |max_values|
// values (each array, object, string, number, boolean and null counts; a
// tree takes several times the text's size, most for many small values),
// gives a discarded value (is_discarded()), as
// nlohmann::json::parse(text, nullptr, false) does for a syntax error.
nlohmann::json ParseJson(std::string_view text, int max_depth = kMaxJsonDepth,
                         size_t max_values = kUnlimitedJsonValues);
nlohmann::json ParseJson(const std::vector<uint8_t>& bytes,
                         int max_depth = kMaxJsonDepth,
                         size_t max_values = kUnlimitedJsonValues);

}  // namespace stavro

#endif  // PLATFORM_STAVRO_JSON_READER_H_
