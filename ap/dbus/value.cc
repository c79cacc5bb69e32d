#include "ap/dbus/value.h"

#include <dbus/dbus.h>

#include <sstream>

namespace quorvane {
namespace ap {
namespace bus {

#define AP_BUS_SCALAR(Name, K, Type, field) \
  Value Value::Name(Type v) {               \
    Value value;                            \
    value.kind_ = Kind::K;                  \
    value.scalar_.field = v;                \
    return value;                           \
  }
AP_BUS_SCALAR(Byte, kByte, uint8_t, u)
AP_BUS_SCALAR(Bool, kBool, bool, b)
AP_BUS_SCALAR(Int16, kInt16, int16_t, i)
AP_BUS_SCALAR(Uint16, kUint16, uint16_t, u)
AP_BUS_SCALAR(Int32, kInt32, int32_t, i)
AP_BUS_SCALAR(Uint32, kUint32, uint32_t, u)
AP_BUS_SCALAR(Int64, kInt64, int64_t, i)
AP_BUS_SCALAR(Uint64, kUint64, uint64_t, u)
AP_BUS_SCALAR(Double, kDouble, double, d)
#undef AP_BUS_SCALAR

#define AP_BUS_TEXT(Name, K)         \
  Value Value::Name(std::string v) { \
    Value value;                     \
    value.kind_ = Kind::K;           \
    value.text_ = std::move(v);      \
    return value;                    \
  }
AP_BUS_TEXT(String, kString)
AP_BUS_TEXT(ObjectPath, kObjectPath)
AP_BUS_TEXT(Signature, kSignature)
AP_BUS_TEXT(Bytes, kBytes)
#undef AP_BUS_TEXT

Value Value::Array(std::string element_signature, std::vector<Value> items) {
  Value value;
  value.kind_ = Kind::kArray;
  value.signature_ = std::move(element_signature);
  value.items_ = std::move(items);
  return value;
}

Value Value::Dict(std::string key_signature, std::string value_signature,
                  std::vector<std::pair<Value, Value>> entries) {
  Value value;
  value.kind_ = Kind::kDict;
  value.signature_ = key_signature + value_signature;
  value.items_.reserve(entries.size() * 2);
  for (auto& [k, v] : entries) {
    value.items_.push_back(std::move(k));
    value.items_.push_back(std::move(v));
  }
  return value;
}

Value Value::Struct(std::vector<Value> fields) {
  Value value;
  value.kind_ = Kind::kStruct;
  value.items_ = std::move(fields);
  return value;
}

Value Value::Variant(Value inner) {
  Value value;
  value.kind_ = Kind::kVariant;
  value.items_.push_back(std::move(inner));
  return value;
}

int64_t Value::int_value() const {
  switch (kind_) {
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return static_cast<int64_t>(scalar_.u);
    case Kind::kBool:
      return scalar_.b;
    case Kind::kDouble:
      return static_cast<int64_t>(scalar_.d);
    default:
      return scalar_.i;
  }
}

uint64_t Value::uint_value() const {
  return static_cast<uint64_t>(int_value());
}

const Value* Value::DictFind(const std::string& key) const {
  if (kind_ != Kind::kDict) return nullptr;
  for (size_t i = 0; i < dict_size(); ++i) {
    if (dict_key(i).is_string() && dict_key(i).text() == key)
      return &dict_value(i);
  }
  return nullptr;
}

std::string Value::Signature() const {
  switch (kind_) {
    case Kind::kInvalid:
      return "";
    case Kind::kByte:
      return "y";
    case Kind::kBool:
      return "b";
    case Kind::kInt16:
      return "n";
    case Kind::kUint16:
      return "q";
    case Kind::kInt32:
      return "i";
    case Kind::kUint32:
      return "u";
    case Kind::kInt64:
      return "x";
    case Kind::kUint64:
      return "t";
    case Kind::kDouble:
      return "d";
    case Kind::kString:
      return "s";
    case Kind::kObjectPath:
      return "o";
    case Kind::kSignature:
      return "g";
    case Kind::kBytes:
      return "ay";
    case Kind::kArray:
      return "a" + signature_;
    case Kind::kDict:
      return "a{" + signature_ + "}";
    case Kind::kStruct: {
      std::string s = "(";
      for (const Value& f : items_) s += f.Signature();
      return s + ")";
    }
    case Kind::kVariant:
      return "v";
  }
  return "";
}

namespace {

// Readable type names of signatures, for messages.
std::string NameOfSignature(const std::string& sig, size_t* pos) {
  if (*pos >= sig.size()) return "?";
  char c = sig[(*pos)++];
  switch (c) {
    case 'y':
      return "uint8";
    case 'b':
      return "bool";
    case 'n':
      return "int16";
    case 'q':
      return "uint16";
    case 'i':
      return "int32";
    case 'u':
      return "uint32";
    case 'x':
      return "int64";
    case 't':
      return "uint64";
    case 'd':
      return "float64";
    case 's':
      return "string";
    case 'o':
      return "objectpath";
    case 'g':
      return "signature";
    case 'h':
      return "unixfd";
    case 'v':
      return "variant";
    case 'a':
      if (*pos < sig.size() && sig[*pos] == '{') {
        ++*pos;
        std::string k = NameOfSignature(sig, pos);
        std::string v = NameOfSignature(sig, pos);
        ++*pos;  // '}'
        return "map[" + k + "]" + v;
      }
      return "[]" + NameOfSignature(sig, pos);
    case '(': {
      std::string s = "struct {";
      bool first = true;
      while (*pos < sig.size() && sig[*pos] != ')') {
        s += (first ? " " : "; ") + NameOfSignature(sig, pos);
        first = false;
      }
      ++*pos;
      return s + " }";
    }
  }
  return "?";
}

}  // namespace

std::string Value::TypeName() const {
  if (kind_ == Kind::kInvalid) return "nil";
  std::string sig = Signature();
  size_t pos = 0;
  return NameOfSignature(sig, &pos);
}

std::string Value::ToString() const {
  std::ostringstream os;
  switch (kind_) {
    case Kind::kInvalid:
      return "<nil>";
    case Kind::kBool:
      return scalar_.b ? "true" : "false";
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return std::to_string(scalar_.u);
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return std::to_string(scalar_.i);
    case Kind::kDouble:
      os << scalar_.d;
      return os.str();
    case Kind::kString:
    case Kind::kObjectPath:
    case Kind::kSignature:
      return text_;
    case Kind::kBytes: {
      os << '[';
      for (size_t i = 0; i < text_.size(); ++i)
        os << (i ? " " : "")
           << static_cast<unsigned>(static_cast<unsigned char>(text_[i]));
      os << ']';
      return os.str();
    }
    case Kind::kArray:
    case Kind::kStruct:
      return bus::ToString(items_);
    case Kind::kDict: {
      os << "map[";
      for (size_t i = 0; i < dict_size(); ++i)
        os << (i ? " " : "") << dict_key(i).ToString() << ':'
           << dict_value(i).ToString();
      os << ']';
      return os.str();
    }
    case Kind::kVariant:
      return variant_value().ToString();
  }
  return "";
}

std::string ToString(const std::vector<Value>& values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s += ' ';
    s += values[i].ToString();
  }
  return s + "]";
}

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_ || text_ != other.text_ ||
      signature_ != other.signature_ || items_ != other.items_)
    return false;
  switch (kind_) {
    case Kind::kBool:
      return scalar_.b == other.scalar_.b;
    case Kind::kDouble:
      return scalar_.d == other.scalar_.d;
    default:
      return scalar_.u == other.scalar_.u;
  }
}

Value Value::Read(DBusMessageIter* iter) {
  int type = dbus_message_iter_get_arg_type(iter);
  switch (type) {
    case DBUS_TYPE_BYTE: {
      uint8_t v;
      dbus_message_iter_get_basic(iter, &v);
      return Byte(v);
    }
    case DBUS_TYPE_BOOLEAN: {
      dbus_bool_t v;
      dbus_message_iter_get_basic(iter, &v);
      return Bool(v);
    }
    case DBUS_TYPE_INT16: {
      int16_t v;
      dbus_message_iter_get_basic(iter, &v);
      return Int16(v);
    }
    case DBUS_TYPE_UINT16: {
      uint16_t v;
      dbus_message_iter_get_basic(iter, &v);
      return Uint16(v);
    }
    case DBUS_TYPE_INT32: {
      int32_t v;
      dbus_message_iter_get_basic(iter, &v);
      return Int32(v);
    }
    case DBUS_TYPE_UINT32: {
      uint32_t v;
      dbus_message_iter_get_basic(iter, &v);
      return Uint32(v);
    }
    case DBUS_TYPE_INT64: {
      dbus_int64_t v;
      dbus_message_iter_get_basic(iter, &v);
      return Int64(v);
    }
    case DBUS_TYPE_UINT64: {
      dbus_uint64_t v;
      dbus_message_iter_get_basic(iter, &v);
      return Uint64(v);
    }
    case DBUS_TYPE_DOUBLE: {
      double v;
      dbus_message_iter_get_basic(iter, &v);
      return Double(v);
    }
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: {
      const char* v = nullptr;
      dbus_message_iter_get_basic(iter, &v);
      std::string text = v ? v : "";
      if (type == DBUS_TYPE_STRING) return String(std::move(text));
      if (type == DBUS_TYPE_OBJECT_PATH) return ObjectPath(std::move(text));
      return Signature(std::move(text));
    }
    case DBUS_TYPE_VARIANT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(iter, &sub);
      return Variant(Read(&sub));
    }
    case DBUS_TYPE_STRUCT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(iter, &sub);
      return Struct(ReadAll(&sub));
    }
    case DBUS_TYPE_ARRAY: {
      char* raw = dbus_message_iter_get_signature(iter);
      std::string sig = raw ? raw : "";
      dbus_free(raw);
      DBusMessageIter sub;
      dbus_message_iter_recurse(iter, &sub);
      int element = dbus_message_iter_get_element_type(iter);
      if (element == DBUS_TYPE_BYTE) {
        const uint8_t* bytes = nullptr;
        int n = 0;
        dbus_message_iter_get_fixed_array(&sub, &bytes, &n);
        return Bytes(std::string(reinterpret_cast<const char*>(bytes),
                                 static_cast<size_t>(n)));
      }
      if (element == DBUS_TYPE_DICT_ENTRY) {
        Value dict;
        dict.kind_ = Kind::kDict;
        dict.signature_ = sig.size() >= 4 ? sig.substr(2, sig.size() - 3) : "";
        while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY) {
          DBusMessageIter entry;
          dbus_message_iter_recurse(&sub, &entry);
          dict.items_.push_back(Read(&entry));
          dbus_message_iter_next(&entry);
          dict.items_.push_back(Read(&entry));
          dbus_message_iter_next(&sub);
        }
        return dict;
      }
      return Array(sig.substr(1), ReadAll(&sub));
    }
    case DBUS_TYPE_UNIX_FD:
    default:
      return Value();
  }
}

std::vector<Value> Value::ReadAll(DBusMessageIter* iter) {
  std::vector<Value> values;
  while (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_INVALID) {
    values.push_back(Read(iter));
    dbus_message_iter_next(iter);
  }
  return values;
}

bool Value::Append(DBusMessageIter* iter) const {
  auto basic = [iter](int type, const void* v) {
    return dbus_message_iter_append_basic(iter, type, v) != 0;
  };
  switch (kind_) {
    case Kind::kInvalid:
      return false;
    case Kind::kByte: {
      uint8_t v = static_cast<uint8_t>(scalar_.u);
      return basic(DBUS_TYPE_BYTE, &v);
    }
    case Kind::kBool: {
      dbus_bool_t v = scalar_.b;
      return basic(DBUS_TYPE_BOOLEAN, &v);
    }
    case Kind::kInt16: {
      int16_t v = static_cast<int16_t>(scalar_.i);
      return basic(DBUS_TYPE_INT16, &v);
    }
    case Kind::kUint16: {
      uint16_t v = static_cast<uint16_t>(scalar_.u);
      return basic(DBUS_TYPE_UINT16, &v);
    }
    case Kind::kInt32: {
      int32_t v = static_cast<int32_t>(scalar_.i);
      return basic(DBUS_TYPE_INT32, &v);
    }
    case Kind::kUint32: {
      uint32_t v = static_cast<uint32_t>(scalar_.u);
      return basic(DBUS_TYPE_UINT32, &v);
    }
    case Kind::kInt64: {
      dbus_int64_t v = scalar_.i;
      return basic(DBUS_TYPE_INT64, &v);
    }
    case Kind::kUint64: {
      dbus_uint64_t v = scalar_.u;
      return basic(DBUS_TYPE_UINT64, &v);
    }
    case Kind::kDouble:
      return basic(DBUS_TYPE_DOUBLE, &scalar_.d);
    case Kind::kString:
    case Kind::kObjectPath:
    case Kind::kSignature: {
      const char* v = text_.c_str();
      int type = kind_ == Kind::kString       ? DBUS_TYPE_STRING
                 : kind_ == Kind::kObjectPath ? DBUS_TYPE_OBJECT_PATH
                                              : DBUS_TYPE_SIGNATURE;
      return basic(type, &v);
    }
    case Kind::kBytes: {
      DBusMessageIter sub;
      if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "y", &sub))
        return false;
      const char* data = text_.data();
      bool ok = dbus_message_iter_append_fixed_array(
          &sub, DBUS_TYPE_BYTE, &data, static_cast<int>(text_.size()));
      return dbus_message_iter_close_container(iter, &sub) && ok;
    }
    case Kind::kArray:
    case Kind::kDict: {
      std::string inner =
          kind_ == Kind::kArray ? signature_ : "{" + signature_ + "}";
      DBusMessageIter sub;
      if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY,
                                            inner.c_str(), &sub))
        return false;
      bool ok = true;
      if (kind_ == Kind::kArray) {
        for (const Value& v : items_) ok = ok && v.Append(&sub);
      } else {
        for (size_t i = 0; ok && i < dict_size(); ++i) {
          DBusMessageIter entry;
          ok = dbus_message_iter_open_container(&sub, DBUS_TYPE_DICT_ENTRY,
                                                nullptr, &entry);
          if (!ok) break;
          ok = dict_key(i).Append(&entry) && dict_value(i).Append(&entry);
          ok = dbus_message_iter_close_container(&sub, &entry) && ok;
        }
      }
      return dbus_message_iter_close_container(iter, &sub) && ok;
    }
    case Kind::kStruct: {
      DBusMessageIter sub;
      if (!dbus_message_iter_open_container(iter, DBUS_TYPE_STRUCT, nullptr,
                                            &sub))
        return false;
      bool ok = true;
      for (const Value& v : items_) ok = ok && v.Append(&sub);
      return dbus_message_iter_close_container(iter, &sub) && ok;
    }
    case Kind::kVariant: {
      std::string sig = variant_value().Signature();
      DBusMessageIter sub;
      if (!dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT,
                                            sig.c_str(), &sub))
        return false;
      bool ok = variant_value().Append(&sub);
      return dbus_message_iter_close_container(iter, &sub) && ok;
    }
  }
  return false;
}

}  // namespace bus
}  // namespace ap
}  // namespace quorvane
