#include "testing/fakes/variant_text.h"

#include <cstdint>
#include <map>
#include <vector>

namespace aptest {

namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

template <typename T>
std::string List(const std::vector<T>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += VariantText(stavro::Any(values[i]));
  }
  return out + "]";
}

}  // namespace

std::string VariantText(const stavro::VariantDictionary& dictionary) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : dictionary) {
    if (!first) out += ", ";
    first = false;
    out += Quoted(key) + ": " + VariantText(value);
  }
  return out + "}";
}

std::string VariantText(const stavro::Any& value) {
  if (value.IsEmpty()) return "null";
  if (auto* v = value.GetPtr<bool>()) return *v ? "true" : "false";
  if (auto* v = value.GetPtr<int32_t>()) return std::to_string(*v);
  if (auto* v = value.GetPtr<uint8_t>()) return "y:" + std::to_string(*v);
  if (auto* v = value.GetPtr<int16_t>()) return "n:" + std::to_string(*v);
  if (auto* v = value.GetPtr<uint16_t>()) return "q:" + std::to_string(*v);
  if (auto* v = value.GetPtr<uint32_t>()) return "u:" + std::to_string(*v);
  if (auto* v = value.GetPtr<int64_t>()) return "i64:" + std::to_string(*v);
  if (auto* v = value.GetPtr<uint64_t>()) return "u64:" + std::to_string(*v);
  if (auto* v = value.GetPtr<double>()) return "d:" + std::to_string(*v);
  if (auto* v = value.GetPtr<std::string>()) return Quoted(*v);
  if (auto* v = value.GetPtr<std::vector<std::string>>()) return List(*v);
  if (auto* v = value.GetPtr<std::vector<stavro::Any>>()) return List(*v);
  if (auto* v = value.GetPtr<stavro::VariantDictionary>()) {
    return VariantText(*v);
  }
  if (auto* v = value.GetPtr<std::vector<stavro::VariantDictionary>>()) {
    return List(*v);
  }
  if (auto* v = value.GetPtr<std::map<std::string, std::string>>()) {
    stavro::VariantDictionary dictionary;
    for (const auto& [key, text] : *v) dictionary[key] = text;
    return VariantText(dictionary);
  }
  return "<" + std::string(value.GetType().name()) + ">";
}

}  // namespace aptest
