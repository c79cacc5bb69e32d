// The form in which D-Bus "a{sv}" arrives: an ordered map from a text key to
// a variant value.

#ifndef PLATFORM_STAVRO_VARIANT_DICTIONARY_H_
#define PLATFORM_STAVRO_VARIANT_DICTIONARY_H_

#include <map>
#include <string>

#include "platform/stavro/any.h"

namespace stavro {

using VariantDictionary = std::map<std::string, Any>;

// The value under |key| when it holds exactly T; the default T for an absent
// key and for a value of another type.
template <typename T>
T GetVariantValueOrDefault(const VariantDictionary& dictionary,
                           const std::string& key) {
  auto it = dictionary.find(key);
  if (it == dictionary.end()) return T();
  return it->second.TryGet<T>();
}

}  // namespace stavro

#endif  // PLATFORM_STAVRO_VARIANT_DICTIONARY_H_
