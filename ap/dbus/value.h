// Values of D-Bus message bodies for the threaded daemons' client: every
// type of the wire format, read from and written to libdbus messages.

#ifndef AP_DBUS_VALUE_H_
#define AP_DBUS_VALUE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct DBusMessageIter;

namespace quorvane {
namespace ap {
namespace bus {

class Value {
 public:
  enum class Kind : uint8_t {
    kInvalid,
    kByte,
    kBool,
    kInt16,
    kUint16,
    kInt32,
    kUint32,
    kInt64,
    kUint64,
    kDouble,
    kString,
    kObjectPath,
    kSignature,
    kBytes,  // An array of bytes, kept as one text.
    kArray,
    kDict,  // An array of dictionary entries.
    kStruct,
    kVariant,
  };

  Value() = default;

  static Value Byte(uint8_t v);
  static Value Bool(bool v);
  static Value Int16(int16_t v);
  static Value Uint16(uint16_t v);
  static Value Int32(int32_t v);
  static Value Uint32(uint32_t v);
  static Value Int64(int64_t v);
  static Value Uint64(uint64_t v);
  static Value Double(double v);
  static Value String(std::string v);
  static Value ObjectPath(std::string v);
  static Value Signature(std::string v);
  static Value Bytes(std::string v);
  // |element_signature|: the type of every element ("s", "(ii)", ...), also
  // needed when the array is empty.
  static Value Array(std::string element_signature, std::vector<Value> items);
  static Value Dict(std::string key_signature, std::string value_signature,
                    std::vector<std::pair<Value, Value>> entries);
  static Value Struct(std::vector<Value> fields);
  static Value Variant(Value inner);

  Kind kind() const { return kind_; }
  bool is_valid() const { return kind_ != Kind::kInvalid; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_bytes() const { return kind_ == Kind::kBytes; }
  bool is_dict() const { return kind_ == Kind::kDict; }
  bool is_variant() const { return kind_ == Kind::kVariant; }

  bool bool_value() const { return scalar_.b; }
  // Any signed integer kind (and bytes) widened.
  int64_t int_value() const;
  uint64_t uint_value() const;
  double double_value() const { return scalar_.d; }
  // Texts: string, object path, signature, bytes.
  const std::string& text() const { return text_; }
  // Array elements, struct fields; a dictionary's keys and values in turn;
  // a variant's one inner value.
  const std::vector<Value>& items() const { return items_; }
  const Value& variant_value() const { return items_.at(0); }

  size_t dict_size() const { return items_.size() / 2; }
  const Value& dict_key(size_t i) const { return items_[2 * i]; }
  const Value& dict_value(size_t i) const { return items_[2 * i + 1]; }
  // The value of the entry whose key is the text |key|; null when absent.
  const Value* DictFind(const std::string& key) const;

  // The D-Bus signature of this value ("a{sv}", ...).
  std::string Signature() const;
  // A readable name of the type, for messages: "string", "[]uint8",
  // "map[string]variant", ...
  std::string TypeName() const;
  // The value in its default text form: 7, text, [a b], map[k:v].
  std::string ToString() const;

  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

  // Reads the value at |iter| (which is not advanced).
  static Value Read(DBusMessageIter* iter);
  // Reads every value from |iter| to the end.
  static std::vector<Value> ReadAll(DBusMessageIter* iter);
  // Appends to a message being built. False when out of memory or the value
  // is invalid.
  bool Append(DBusMessageIter* iter) const;

 private:
  Kind kind_ = Kind::kInvalid;
  union {
    uint64_t u;
    int64_t i;
    double d;
    bool b;
  } scalar_{0};
  std::string text_;
  // Element signature (arrays); key then value signature (dictionaries).
  std::string signature_;
  std::vector<Value> items_;
};

// Joins values in their default text form: "[a b c]".
std::string ToString(const std::vector<Value>& values);

}  // namespace bus
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DBUS_VALUE_H_
