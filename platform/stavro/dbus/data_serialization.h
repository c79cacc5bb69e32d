// Typed conversion of values to and from D-Bus messages.
//
//   AppendValueToWriter(writer, value)    PopValueFromReader(reader, &value)
//   GetDBusSignature<T>()
//
// Supported types and their signatures:
//   bool b, uint8_t y, int16_t n, uint16_t q, int32_t i, uint32_t u,
//   int64_t x, uint64_t t, double d, std::string s, dbus::ObjectPath o,
//   dbus::FileDescriptor h, stavro::Any v (see data_serialization.cc for the
//   types a variant is read as; any other content reads as an OpaqueValue),
//   std::vector<T> aT, std::map<K, V> a{KV},
//   std::pair / std::tuple as structs (...), and protocol-buffer messages as
//   their serialized bytes ay. VariantDictionary is a{sv}.
//
// Reading checks the signature first: a value of another type is refused
// (false), never converted.

#ifndef PLATFORM_STAVRO_DBUS_DATA_SERIALIZATION_H_
#define PLATFORM_STAVRO_DBUS_DATA_SERIALIZATION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/dbus/file_descriptor.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/stavro/any.h"
#include "platform/stavro/variant_dictionary.h"

namespace stavro {
namespace dbus_utils {

// Specialized below for every supported type: GetSignature, Write, Read.
template <typename T, typename = void>
struct DBusType {
  static constexpr bool kSupported = false;
};

template <typename T>
constexpr bool IsTypeSupported() {
  return DBusType<std::decay_t<T>>::kSupported;
}

template <typename T>
std::string GetDBusSignature() {
  static_assert(IsTypeSupported<T>(), "Type not supported on D-Bus");
  return DBusType<std::decay_t<T>>::GetSignature();
}

template <typename... Types>
std::string GetDBusSignatures() {
  return (std::string() + ... + GetDBusSignature<Types>());
}

template <typename T>
void AppendValueToWriter(dbus::MessageWriter* writer, const T& value) {
  static_assert(IsTypeSupported<T>(), "Type not supported on D-Bus");
  DBusType<std::decay_t<T>>::Write(writer, value);
}

template <typename T>
bool PopValueFromReader(dbus::MessageReader* reader, T* value) {
  static_assert(IsTypeSupported<T>(), "Type not supported on D-Bus");
  return DBusType<std::decay_t<T>>::Read(reader, value);
}

// A value wrapped in a variant ("v") whose content type is T's.
template <typename T>
void AppendValueToWriterAsVariant(dbus::MessageWriter* writer, const T& value);
// Reads a variant whose content is exactly T; a plain T is accepted too.
template <typename T>
bool PopVariantValueFromReader(dbus::MessageReader* reader, T* value);

// Appends every value in order.
template <typename... Types>
void AppendValuesToWriter([[maybe_unused]] dbus::MessageWriter* writer,
                          const Types&... values) {
  (AppendValueToWriter(writer, values), ...);
}

namespace internal {

template <typename T, int kDBusType, char kSignature,
          void (dbus::MessageWriter::*kAppend)(T),
          bool (dbus::MessageReader::*kPop)(T*)>
struct BasicDBusType {
  static constexpr bool kSupported = true;
  static std::string GetSignature() { return std::string(1, kSignature); }
  static void Write(dbus::MessageWriter* writer, T value) {
    (writer->*kAppend)(value);
  }
  static bool Read(dbus::MessageReader* reader, T* value) {
    return (reader->*kPop)(value);
  }
};

template <typename T, typename = void>
struct IsProtobufMessage : std::false_type {};
template <typename T>
struct IsProtobufMessage<
    T, std::void_t<decltype(std::declval<const T&>().SerializeToString(
                       std::declval<std::string*>())),
                   decltype(std::declval<T&>().ParseFromArray(
                       std::declval<const void*>(), 0))>> : std::true_type {};

}  // namespace internal

template <>
struct DBusType<bool>
    : internal::BasicDBusType<bool, DBUS_TYPE_BOOLEAN, 'b',
                              &dbus::MessageWriter::AppendBool,
                              &dbus::MessageReader::PopBool> {};
template <>
struct DBusType<uint8_t>
    : internal::BasicDBusType<uint8_t, DBUS_TYPE_BYTE, 'y',
                              &dbus::MessageWriter::AppendByte,
                              &dbus::MessageReader::PopByte> {};
template <>
struct DBusType<int16_t>
    : internal::BasicDBusType<int16_t, DBUS_TYPE_INT16, 'n',
                              &dbus::MessageWriter::AppendInt16,
                              &dbus::MessageReader::PopInt16> {};
template <>
struct DBusType<uint16_t>
    : internal::BasicDBusType<uint16_t, DBUS_TYPE_UINT16, 'q',
                              &dbus::MessageWriter::AppendUint16,
                              &dbus::MessageReader::PopUint16> {};
template <>
struct DBusType<int32_t>
    : internal::BasicDBusType<int32_t, DBUS_TYPE_INT32, 'i',
                              &dbus::MessageWriter::AppendInt32,
                              &dbus::MessageReader::PopInt32> {};
template <>
struct DBusType<uint32_t>
    : internal::BasicDBusType<uint32_t, DBUS_TYPE_UINT32, 'u',
                              &dbus::MessageWriter::AppendUint32,
                              &dbus::MessageReader::PopUint32> {};
template <>
struct DBusType<int64_t>
    : internal::BasicDBusType<int64_t, DBUS_TYPE_INT64, 'x',
                              &dbus::MessageWriter::AppendInt64,
                              &dbus::MessageReader::PopInt64> {};
template <>
struct DBusType<uint64_t>
    : internal::BasicDBusType<uint64_t, DBUS_TYPE_UINT64, 't',
                              &dbus::MessageWriter::AppendUint64,
                              &dbus::MessageReader::PopUint64> {};
template <>
struct DBusType<double>
    : internal::BasicDBusType<double, DBUS_TYPE_DOUBLE, 'd',
                              &dbus::MessageWriter::AppendDouble,
                              &dbus::MessageReader::PopDouble> {};

template <>
struct DBusType<std::string> {
  static constexpr bool kSupported = true;
  static std::string GetSignature() { return "s"; }
  static void Write(dbus::MessageWriter* writer, const std::string& value) {
    writer->AppendString(value);
  }
  static bool Read(dbus::MessageReader* reader, std::string* value) {
    return reader->PopString(value);
  }
};

template <>
struct DBusType<dbus::ObjectPath> {
  static constexpr bool kSupported = true;
  static std::string GetSignature() { return "o"; }
  static void Write(dbus::MessageWriter* writer,
                    const dbus::ObjectPath& value) {
    writer->AppendObjectPath(value);
  }
  static bool Read(dbus::MessageReader* reader, dbus::ObjectPath* value) {
    return reader->PopObjectPath(value);
  }
};

// The sender keeps its descriptor; the message carries a duplicate, and the
// receiver owns what it reads.
template <>
struct DBusType<dbus::FileDescriptor> {
  static constexpr bool kSupported = true;
  static std::string GetSignature() { return "h"; }
  static void Write(dbus::MessageWriter* writer,
                    const dbus::FileDescriptor& value) {
    writer->AppendFileDescriptor(value.get());
  }
  static bool Read(dbus::MessageReader* reader, dbus::FileDescriptor* value) {
    return reader->PopFileDescriptor(value);
  }
};

// The content of a variant whose type none of the C++ types above stands
// for (a structure, a dictionary with other key or value types, an array of
// structures, a descriptor, ...). A variant from a peer always reads, so a
// caller can name the type it does not take; the value keeps its D-Bus type
// and is written back unchanged. Copies share the content.
class OpaqueValue {
 public:
  OpaqueValue() = default;

  // Copies the next complete value of |reader|; false when there is none.
  bool Read(dbus::MessageReader* reader);
  // Appends the value as it was read; fatal for an empty one (a programming
  // error).
  void Write(dbus::MessageWriter* writer) const;

  // The value's D-Bus signature, such as "(si)"; empty until read.
  const std::string& signature() const { return signature_; }

  // Same signature and the same marshalled content; a value holding
  // descriptors equals only its own copies.
  bool operator==(const OpaqueValue& other) const;

 private:
  std::string signature_;
  // A message whose only argument is the value; never changed once read.
  std::shared_ptr<dbus::Response> content_;
};

template <>
struct DBusType<Any> {
  static constexpr bool kSupported = true;
  static std::string GetSignature() { return "v"; }
  // Fatal for a type a variant can't carry (a programming error).
  static void Write(dbus::MessageWriter* writer, const Any& value);
  // A variant that wraps another variant is read as the innermost value; a
  // content of no listed type is read as an OpaqueValue.
  static bool Read(dbus::MessageReader* reader, Any* value);
};

// The D-Bus signature of the value |value| holds, for messages: "u" for a
// uint32_t, "(si)" for an OpaqueValue read from a structure; the C++ type
// name for a type a variant can't carry.
std::string GetVariantSignature(const Any& value);

template <>
struct DBusType<std::vector<uint8_t>> {
  static constexpr bool kSupported = true;
  static std::string GetSignature() { return "ay"; }
  static void Write(dbus::MessageWriter* writer,
                    const std::vector<uint8_t>& value) {
    writer->AppendArrayOfBytes(value);
  }
  static bool Read(dbus::MessageReader* reader, std::vector<uint8_t>* value) {
    return reader->PopArrayOfBytesAsVector(value);
  }
};

// std::vector<bool> packs its bits, so its elements are read one by one.
template <>
struct DBusType<std::vector<bool>> {
  static constexpr bool kSupported = true;
  static std::string GetSignature() { return "ab"; }
  static void Write(dbus::MessageWriter* writer,
                    const std::vector<bool>& value) {
    dbus::MessageWriter array(nullptr);
    writer->OpenArray("b", &array);
    for (bool element : value) array.AppendBool(element);
    writer->CloseContainer(&array);
  }
  static bool Read(dbus::MessageReader* reader, std::vector<bool>* value) {
    if (reader->GetDataSignature() != GetSignature()) return false;
    dbus::MessageReader array(nullptr);
    if (!reader->PopArray(&array)) return false;
    std::vector<bool> result;
    while (array.HasMoreData()) {
      bool element = false;
      if (!array.PopBool(&element)) return false;
      result.push_back(element);
    }
    *value = std::move(result);
    return true;
  }
};

template <typename T>
struct DBusType<std::vector<T>, std::enable_if_t<DBusType<T>::kSupported &&
                                                 !std::is_same_v<T, uint8_t> &&
                                                 !std::is_same_v<T, bool>>> {
  static constexpr bool kSupported = true;
  static std::string GetSignature() { return "a" + GetDBusSignature<T>(); }
  static void Write(dbus::MessageWriter* writer, const std::vector<T>& value) {
    dbus::MessageWriter array(nullptr);
    writer->OpenArray(GetDBusSignature<T>(), &array);
    for (const T& element : value) AppendValueToWriter(&array, element);
    writer->CloseContainer(&array);
  }
  static bool Read(dbus::MessageReader* reader, std::vector<T>* value) {
    if (reader->GetDataSignature() != GetSignature()) return false;
    dbus::MessageReader array(nullptr);
    if (!reader->PopArray(&array)) return false;
    std::vector<T> result;
    while (array.HasMoreData()) {
      result.emplace_back();
      if (!PopValueFromReader(&array, &result.back())) return false;
    }
    *value = std::move(result);
    return true;
  }
};

template <typename K, typename V>
struct DBusType<std::map<K, V>, std::enable_if_t<DBusType<K>::kSupported &&
                                                 DBusType<V>::kSupported>> {
  static constexpr bool kSupported = true;
  static std::string GetSignature() {
    return "a{" + GetDBusSignature<K>() + GetDBusSignature<V>() + "}";
  }
  static void Write(dbus::MessageWriter* writer, const std::map<K, V>& value) {
    dbus::MessageWriter array(nullptr);
    writer->OpenArray("{" + GetDBusSignature<K>() + GetDBusSignature<V>() + "}",
                      &array);
    for (const auto& entry : value) {
      dbus::MessageWriter dict_entry(nullptr);
      array.OpenDictEntry(&dict_entry);
      AppendValueToWriter(&dict_entry, entry.first);
      AppendValueToWriter(&dict_entry, entry.second);
      array.CloseContainer(&dict_entry);
    }
    writer->CloseContainer(&array);
  }
  static bool Read(dbus::MessageReader* reader, std::map<K, V>* value) {
    if (reader->GetDataSignature() != GetSignature()) return false;
    dbus::MessageReader array(nullptr);
    if (!reader->PopArray(&array)) return false;
    std::map<K, V> result;
    while (array.HasMoreData()) {
      dbus::MessageReader dict_entry(nullptr);
      K key;
      V entry_value;
      if (!array.PopDictEntry(&dict_entry) ||
          !PopValueFromReader(&dict_entry, &key) ||
          !PopValueFromReader(&dict_entry, &entry_value)) {
        return false;
      }
      result[std::move(key)] = std::move(entry_value);
    }
    *value = std::move(result);
    return true;
  }
};

template <typename... Types>
struct DBusType<std::tuple<Types...>,
                std::enable_if_t<(DBusType<Types>::kSupported && ...)>> {
  static constexpr bool kSupported = true;
  static std::string GetSignature() {
    return "(" + GetDBusSignatures<Types...>() + ")";
  }
  static void Write(dbus::MessageWriter* writer,
                    const std::tuple<Types...>& value) {
    dbus::MessageWriter fields(nullptr);
    writer->OpenStruct(&fields);
    std::apply(
        [&fields](const Types&... members) {
          (AppendValueToWriter(&fields, members), ...);
        },
        value);
    writer->CloseContainer(&fields);
  }
  static bool Read(dbus::MessageReader* reader, std::tuple<Types...>* value) {
    if (reader->GetDataSignature() != GetSignature()) return false;
    dbus::MessageReader fields(nullptr);
    if (!reader->PopStruct(&fields)) return false;
    return std::apply(
        [&fields](Types&... members) {
          return (PopValueFromReader(&fields, &members) && ...);
        },
        *value);
  }
};

template <typename A, typename B>
struct DBusType<std::pair<A, B>, std::enable_if_t<DBusType<A>::kSupported &&
                                                  DBusType<B>::kSupported>> {
  static constexpr bool kSupported = true;
  static std::string GetSignature() {
    return "(" + GetDBusSignatures<A, B>() + ")";
  }
  static void Write(dbus::MessageWriter* writer, const std::pair<A, B>& value) {
    dbus::MessageWriter fields(nullptr);
    writer->OpenStruct(&fields);
    AppendValueToWriter(&fields, value.first);
    AppendValueToWriter(&fields, value.second);
    writer->CloseContainer(&fields);
  }
  static bool Read(dbus::MessageReader* reader, std::pair<A, B>* value) {
    if (reader->GetDataSignature() != GetSignature()) return false;
    dbus::MessageReader fields(nullptr);
    return reader->PopStruct(&fields) &&
           PopValueFromReader(&fields, &value->first) &&
           PopValueFromReader(&fields, &value->second);
  }
};

// Protocol-buffer messages travel as their serialized bytes.
template <typename T>
struct DBusType<T, std::enable_if_t<internal::IsProtobufMessage<T>::value>> {
  static constexpr bool kSupported = true;
  static std::string GetSignature() { return "ay"; }
  static void Write(dbus::MessageWriter* writer, const T& value) {
    std::string bytes;
    value.SerializeToString(&bytes);
    writer->AppendArrayOfBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size());
  }
  static bool Read(dbus::MessageReader* reader, T* value) {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    return reader->PopArrayOfBytes(&bytes, &length) &&
           value->ParseFromArray(bytes, static_cast<int>(length));
  }
};

template <typename T>
void AppendValueToWriterAsVariant(dbus::MessageWriter* writer, const T& value) {
  if constexpr (std::is_same_v<std::decay_t<T>, Any>) {
    AppendValueToWriter(writer, value);
  } else {
    dbus::MessageWriter variant(nullptr);
    writer->OpenVariant(GetDBusSignature<T>(), &variant);
    AppendValueToWriter(&variant, value);
    writer->CloseContainer(&variant);
  }
}

template <typename T>
bool PopVariantValueFromReader(dbus::MessageReader* reader, T* value) {
  if constexpr (std::is_same_v<std::decay_t<T>, Any>) {
    return PopValueFromReader(reader, value);
  } else {
    if (reader->GetDataType() != dbus::Message::VARIANT) {
      return PopValueFromReader(reader, value);
    }
    dbus::MessageReader variant(nullptr);
    return reader->PopVariant(&variant) && PopValueFromReader(&variant, value);
  }
}

}  // namespace dbus_utils
}  // namespace stavro

#endif  // PLATFORM_STAVRO_DBUS_DATA_SERIALIZATION_H_
