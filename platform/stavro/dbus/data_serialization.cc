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

// Reads the listed type whose signature is |signature|; a content of no
// listed type is kept as an OpaqueValue.
template <typename... Types>
bool ReadAny(dbus::MessageReader* reader, const std::string& signature,
             Any* value, TypeList<Types...>) {
  bool read = false;
  auto read_one = [&](auto tag) {
    using T = typename decltype(tag)::type;
    if (signature != GetDBusSignature<T>()) return false;
    T content{};
    read = PopValueFromReader(reader, &content);
    if (read) *value = std::move(content);
    return true;
  };
  if ((read_one(std::common_type<Types>()) || ...)) return read;
  OpaqueValue opaque;
  if (!opaque.Read(reader)) return false;
  *value = std::move(opaque);
  return true;
}

std::string Marshal(dbus::Message* message) {
  char* data = nullptr;
  int length = 0;
  if (!dbus_message_marshal(message->raw_message(), &data, &length)) return {};
  std::string bytes(data, length);
  dbus_free(data);
  return bytes;
}

}  // namespace

bool OpaqueValue::Read(dbus::MessageReader* reader) {
  std::string signature = reader->GetDataSignature();
  if (signature.empty()) return false;
  std::shared_ptr<dbus::Response> content = dbus::Response::CreateEmpty();
  dbus::MessageWriter writer(content.get());
  if (!writer.AppendCopyOf(reader)) return false;
  signature_ = std::move(signature);
  content_ = std::move(content);
  return true;
}

void OpaqueValue::Write(dbus::MessageWriter* writer) const {
  CHECK(content_) << "An empty OpaqueValue can't be written";
  dbus::MessageReader reader(content_.get());
  writer->AppendCopyOf(&reader);
}

bool OpaqueValue::operator==(const OpaqueValue& other) const {
  if (content_ == other.content_) return true;
  if (!content_ || !other.content_ || signature_ != other.signature_) {
    return false;
  }
  // Descriptors are not part of the marshalled bytes.
  if (signature_.find('h') != std::string::npos) return false;
  return Marshal(content_.get()) == Marshal(other.content_.get());
}

void DBusType<Any>::Write(dbus::MessageWriter* writer, const Any& value) {
  if (const OpaqueValue* opaque = value.GetPtr<OpaqueValue>()) {
    dbus::MessageWriter variant(nullptr);
    writer->OpenVariant(opaque->signature(), &variant);
    opaque->Write(&variant);
    writer->CloseContainer(&variant);
    return;
  }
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
  if (const OpaqueValue* opaque = value.GetPtr<OpaqueValue>()) {
    return opaque->signature();
  }
  std::string signature = SignatureOfAny(value, VariantTypes());
  return signature.empty() ? stavro::internal::TypeName(value.GetType())
                           : signature;
}

}  // namespace dbus_utils
}  // namespace stavro
