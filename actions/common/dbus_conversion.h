// Conversion between the D-Bus form of commands, results and state (a{sv}
// variant dictionaries) and the JSON dictionaries the action programs work
// on.
//
// Variant to JSON accepts b, i, d, s and their arrays, a{sv}, aa{sv} and av
// (recursively); any other type (bytes, unsigned or 64-bit integers, object
// paths, ...) makes the whole conversion fail. Dotted keys of a variant
// dictionary expand into nested dictionaries.
//
// JSON to variant is total for the values the programs build themselves:
// integers become i (saturated to 32 bits), lists become the typed array of
// their element type (av when empty or of lists). A null, a binary value or
// a list of mixed types is a programming error and stops the process.

#ifndef ACTIONS_COMMON_DBUS_CONVERSION_H_
#define ACTIONS_COMMON_DBUS_CONVERSION_H_

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "platform/stavro/any.h"
#include "platform/stavro/error.h"
#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace actions {

// Error domain and code of a variant type that has no JSON form.
inline constexpr char kConversionErrorDomain[] = "tessaly";
inline constexpr char kUnknownTypeError[] = "unknown_type";

// A JSON object made from |dictionary|, or nothing (with the reason added to
// |error| when it is not null) when one value cannot be converted.
std::optional<nlohmann::json> DictionaryFromVariantDictionary(
    const stavro::VariantDictionary& dictionary,
    stavro::ErrorPtr* error = nullptr);

// The JSON form of one variant, or nothing.
std::optional<nlohmann::json> CreateValue(const stavro::Any& value,
                                          stavro::ErrorPtr* error = nullptr);

// The variant dictionary of the top-level members of the JSON object
// |dictionary|, keys taken literally.
stavro::VariantDictionary VariantDictionaryFromDictionary(
    const nlohmann::json& dictionary);

// The variant form of one JSON value.
stavro::Any CreateAny(const nlohmann::json& value);

// Stores |value| in the JSON object |dictionary| under |path|, where each
// "." starts a nested object; a non-object met on the way is replaced.
void SetValueAtPath(nlohmann::json* dictionary, const std::string& path,
                    nlohmann::json value);

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_COMMON_DBUS_CONVERSION_H_
