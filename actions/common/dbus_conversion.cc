#include "actions/common/dbus_conversion.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/base/logging.h"
#include "platform/stavro/dbus/data_serialization.h"

namespace quorvane {
namespace actions {

namespace {

using nlohmann::json;

// The numbers by which messages name a JSON value's type.
enum ValueType {
  kNull = 0,
  kBoolean = 1,
  kInteger = 2,
  kDouble = 3,
  kString = 4,
  kBinary = 5,
  kDictionary = 6,
  kList = 7,
};

ValueType TypeOf(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return kBoolean;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return kInteger;
    case json::value_t::number_float:
      return kDouble;
    case json::value_t::string:
      return kString;
    case json::value_t::binary:
      return kBinary;
    case json::value_t::object:
      return kDictionary;
    case json::value_t::array:
      return kList;
    default:
      return kNull;
  }
}

// Integers wider than 32 bits (from a bridge's answer, say) saturate rather
// than wrap.
int32_t SaturatedInt32(const json& value) {
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    return number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(number);
  }
  int64_t number = value.get<int64_t>();
  if (number > std::numeric_limits<int32_t>::max()) {
    return std::numeric_limits<int32_t>::max();
  }
  if (number < std::numeric_limits<int32_t>::min()) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(number);
}

template <typename T>
json ListOf(const std::vector<T>& values) {
  json list = json::array();
  for (const T& element : values) list.push_back(element);
  return list;
}

json ListOf(const std::vector<bool>& values) {
  json list = json::array();
  for (bool element : values) list.push_back(element);
  return list;
}

template <typename T, typename Convert>
std::vector<T> ConvertList(const json& list, Convert convert) {
  std::vector<T> result;
  result.reserve(list.size());
  for (const json& element : list) result.push_back(convert(element));
  return result;
}

}  // namespace

void SetValueAtPath(json* dictionary, const std::string& path, json value) {
  json* current = dictionary;
  if (!current->is_object()) *current = json::object();
  size_t start = 0;
  for (size_t dot = path.find('.'); dot != std::string::npos;
       dot = path.find('.', start)) {
    json& next = (*current)[path.substr(start, dot - start)];
    if (!next.is_object()) next = json::object();
    current = &next;
    start = dot + 1;
  }
  (*current)[path.substr(start)] = std::move(value);
}

std::optional<json> DictionaryFromVariantDictionary(
    const stavro::VariantDictionary& dictionary, stavro::ErrorPtr* error) {
  json result = json::object();
  for (const auto& [key, variant] : dictionary) {
    std::optional<json> value = CreateValue(variant, error);
    if (!value) return std::nullopt;
    SetValueAtPath(&result, key, std::move(*value));
  }
  return result;
}

std::optional<json> CreateValue(const stavro::Any& value,
                                stavro::ErrorPtr* error) {
  if (const auto* v = value.GetPtr<bool>()) return json(*v);
  if (const auto* v = value.GetPtr<std::vector<bool>>()) return ListOf(*v);
  if (const auto* v = value.GetPtr<int32_t>()) return json(*v);
  if (const auto* v = value.GetPtr<std::vector<int32_t>>()) return ListOf(*v);
  if (const auto* v = value.GetPtr<double>()) return json(*v);
  if (const auto* v = value.GetPtr<std::vector<double>>()) return ListOf(*v);
  if (const auto* v = value.GetPtr<std::string>()) return json(*v);
  if (const auto* v = value.GetPtr<std::vector<std::string>>()) {
    return ListOf(*v);
  }
  if (const auto* v = value.GetPtr<stavro::VariantDictionary>()) {
    return DictionaryFromVariantDictionary(*v, error);
  }
  if (const auto* v = value.GetPtr<std::vector<stavro::VariantDictionary>>()) {
    json list = json::array();
    for (const auto& element : *v) {
      std::optional<json> converted =
          DictionaryFromVariantDictionary(element, error);
      if (!converted) return std::nullopt;
      list.push_back(std::move(*converted));
    }
    return list;
  }
  if (const auto* v = value.GetPtr<stavro::Any>())
    return CreateValue(*v, error);
  if (const auto* v = value.GetPtr<std::vector<stavro::Any>>()) {
    json list = json::array();
    for (const auto& element : *v) {
      std::optional<json> converted = CreateValue(element, error);
      if (!converted) return std::nullopt;
      list.push_back(std::move(*converted));
    }
    return list;
  }
  stavro::Error::AddToPrintf(
      error, kConversionErrorDomain, kUnknownTypeError,
      "Type '%s' is not supported.",
      stavro::dbus_utils::GetVariantSignature(value).c_str());
  return std::nullopt;
}

stavro::VariantDictionary VariantDictionaryFromDictionary(
    const json& dictionary) {
  stavro::VariantDictionary result;
  if (!dictionary.is_object()) return result;
  for (const auto& [key, value] : dictionary.items()) {
    result.emplace(key, CreateAny(value));
  }
  return result;
}

stavro::Any CreateAny(const json& value) {
  switch (TypeOf(value)) {
    case kBoolean:
      return value.get<bool>();
    case kInteger:
      return SaturatedInt32(value);
    case kDouble:
      return value.get<double>();
    case kString:
      return value.get<std::string>();
    case kDictionary:
      return VariantDictionaryFromDictionary(value);
    case kList:
      break;
    default:
      LOG(FATAL) << "Unexpected JSON value type: " << TypeOf(value);
  }
  if (value.empty()) return std::vector<stavro::Any>();
  ValueType element_type = TypeOf(value.front());
  for (const json& element : value) {
    ValueType type = TypeOf(element);
    CHECK(type == element_type)
        << "Unsupported different type elements: " << element_type << " and "
        << type;
  }
  switch (element_type) {
    case kBoolean: {
      std::vector<bool> list;
      for (const json& element : value) list.push_back(element.get<bool>());
      return list;
    }
    case kInteger:
      return ConvertList<int32_t>(value, SaturatedInt32);
    case kDouble:
      return ConvertList<double>(
          value, [](const json& element) { return element.get<double>(); });
    case kString:
      return ConvertList<std::string>(value, [](const json& element) {
        return element.get<std::string>();
      });
    case kDictionary:
      return ConvertList<stavro::VariantDictionary>(
          value, VariantDictionaryFromDictionary);
    case kList:
      return ConvertList<stavro::Any>(value, CreateAny);
    default:
      LOG(FATAL) << "Unsupported JSON value type for list element: "
                 << element_type;
  }
  return stavro::Any();  // not reached
}

}  // namespace actions
}  // namespace quorvane
