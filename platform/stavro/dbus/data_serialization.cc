#include "platform/stavro/dbus/data_serialization.h"

#include "platform/base/logging.h"

namespace stavro {
namespace dbus_utils {

namespace {

// The types a variant can carry; reading a variant picks the one whose
// signature matches.
template <typename... Types>
struct TypeList {};

using VariantTypes = TypeList<
    bool, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t,
    double, std::string, dbus::ObjectPath, std::vector<bool>,
    std::vector<uint8_t>, std::vector<int16_t>, std::vector<uint16_t>,
    std::vector<int32_t>, std::vector<uint32_t>, std::vector<int64_t>,
    std::vector<uint64_t>, std::vector<double>, std::vector<std::string>,
    std::vector<dbus::ObjectPath>, std::vector<Any>, VariantDictionary,
    std::map<std::string, std::string>, std::vector<VariantDictionary>,
    std::vector<std::map<std::string, std::string>>,
    std::map<std::string, VariantDictionary>,
    std::map<dbus::ObjectPath, std::map<std::string, VariantDictionary>>>;

template <typename... Types>
bool WriteAny(dbus::MessageWriter* writer, const Any& value,
              TypeList<Types...>) {
  return (
      (value.IsTypeCompatible<Types>()
           ? (AppendValueToWriterAsVariant(writer, value.Get<Types>()), true)
           : false) ||
      ...);
}

template <typename... Types>
std::string SignatureOfAny(const Any& value, TypeList<Types...>) {
  std::string signature;
  static_cast<void>(((value.IsTypeCompatible<Types>()
                          ? (signature = GetDBusSignature<Types>(), true)
                          : false) ||
                     ...));
  return signature;
}

template <typename... Types>
bool ReadAny(dbus::MessageReader* reader, const std::string& signature,
             Any* value, TypeList<Types...>) {
  auto read_one = [&](auto tag) {
    using T = typename decltype(tag)::type;
    if (signature != GetDBusSignature<T>()) return false;
    T content{};
    if (!PopValueFromReader(reader, &content)) return false;
    *value = std::move(content);
    return true;
  };
  return (read_one(std::common_type<Types>()) || ...);
}

}  // namespace

void DBusType<Any>::Write(dbus::MessageWriter* writer, const Any& value) {
  CHECK(WriteAny(writer, value, VariantTypes()))
      << "A D-Bus variant can't carry a value of this type";
}

bool DBusType<Any>::Read(dbus::MessageReader* reader, Any* value) {
  if (reader->GetDataType() != dbus::Message::VARIANT) return false;
  dbus::MessageReader variant(nullptr);
  if (!reader->PopVariant(&variant)) return false;
  std::string signature = variant.GetDataSignature();
  if (signature == "v") return Read(&variant, value);
  return ReadAny(&variant, signature, value, VariantTypes());
}

std::string GetVariantSignature(const Any& value) {
  std::string signature = SignatureOfAny(value, VariantTypes());
  return signature.empty() ? stavro::internal::TypeName(value.GetType())
                           : signature;
}

}  // namespace dbus_utils
}  // namespace stavro
