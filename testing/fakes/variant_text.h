#ifndef TESTING_FAKES_VARIANT_TEXT_H_
#define TESTING_FAKES_VARIANT_TEXT_H_

#include <string>

#include "platform/stavro/any.h"
#include "platform/stavro/variant_dictionary.h"

namespace aptest {

// One line of text for a D-Bus variant as the fakes record it: JSON-like,
// keys in byte order, texts quoted; 32-bit integers bare, other numbers with
// their D-Bus type letter ("u64:7", "d:0.5"), so a record also shows the
// type a caller chose.
//   {"_a": true, "_b": 3, "_c": "x", "_d": ["y"], "_e": {"_f": u64:7}}
std::string VariantText(const stavro::Any& value);
std::string VariantText(const stavro::VariantDictionary& dictionary);

}  // namespace aptest

#endif  // TESTING_FAKES_VARIANT_TEXT_H_
