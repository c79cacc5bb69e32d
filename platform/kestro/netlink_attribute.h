#ifndef PLATFORM_KESTRO_NETLINK_ATTRIBUTE_H_
#define PLATFORM_KESTRO_NETLINK_ATTRIBUTE_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "platform/kestro/byte_string.h"

namespace kestro {

class AttributeList;
using AttributeListRefPtr = std::shared_ptr<AttributeList>;
using AttributeListConstRefPtr = std::shared_ptr<const AttributeList>;

// One netlink attribute (struct nlattr): an id, a type and a value.
//
// Attributes made by this process carry the type they were created with.
// Attributes decoded from the wire carry no type (kTypeUndecoded): their
// payload is interpreted when a typed getter asks for it, so that a reply
// can be read without a table of every attribute the kernel may send.
class NetlinkAttribute {
 public:
  enum Type {
    kTypeU8,
    kTypeU16,
    kTypeU32,
    kTypeU64,
    kTypeFlag,
    kTypeString,
    kTypeNested,
    kTypeRaw,
    kTypeUndecoded,
  };

  NetlinkAttribute(int id, const std::string& name, Type type);
  // An attribute read from the wire, holding |payload| (header removed).
  static std::unique_ptr<NetlinkAttribute> CreateUndecoded(
      int id, const ByteString& payload);

  int id() const { return id_; }
  const std::string& name() const { return name_; }
  Type datatype() const { return type_; }
  bool has_a_value() const { return has_a_value_; }

  bool GetU8Value(uint8_t* value) const;
  bool SetU8Value(uint8_t value);
  bool GetU16Value(uint16_t* value) const;
  bool SetU16Value(uint16_t value);
  bool GetU32Value(uint32_t* value) const;
  bool SetU32Value(uint32_t value);
  bool GetU64Value(uint64_t* value) const;
  bool SetU64Value(uint64_t value);
  bool GetFlagValue(bool* value) const;
  bool SetFlagValue(bool value);
  bool GetStringValue(std::string* value) const;
  bool SetStringValue(const std::string& value);
  // The payload as it goes on the wire (for nested attributes: the encoded
  // inner list).
  bool GetRawValue(ByteString* value) const;
  bool SetRawValue(const ByteString& value);
  bool GetNestedAttributeList(AttributeListRefPtr* value);
  bool ConstGetNestedAttributeList(AttributeListConstRefPtr* value) const;
  bool SetNestedHasAValue();

  // The whole attribute with header and padding; empty when it has no value
  // to send (an unset attribute or a false flag).
  ByteString Encode() const;
  // Short text of the value, for logs.
  std::string ToString() const;

 private:
  static const char* TypeName(Type type);
  bool CanHold(Type type) const {
    return type_ == type || type_ == kTypeUndecoded;
  }
  bool SetScalar(Type type, const void* data, size_t length);
  bool GetScalar(Type type, void* data, size_t length) const;
  ByteString Payload() const;

  int id_;
  std::string name_;
  Type type_;
  bool has_a_value_ = false;
  ByteString value_;
  // The inner list of a nested attribute; for an undecoded attribute made
  // on first request from |value_|.
  mutable AttributeListRefPtr nested_;
};

// The attributes of a message, or of one nested attribute, by id.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  // Create an attribute without a value; false when the id is taken.
  bool CreateU8Attribute(int id, const std::string& name);
  bool CreateU16Attribute(int id, const std::string& name);
  bool CreateU32Attribute(int id, const std::string& name);
  bool CreateU64Attribute(int id, const std::string& name);
  bool CreateFlagAttribute(int id, const std::string& name);
  bool CreateStringAttribute(int id, const std::string& name);
  bool CreateNestedAttribute(int id, const std::string& name);
  bool CreateRawAttribute(int id, const std::string& name);

  // Setters create the attribute when the id is free; they fail when the id
  // holds an attribute of another type.
  bool SetU8AttributeValue(int id, uint8_t value);
  bool SetU16AttributeValue(int id, uint16_t value);
  bool SetU32AttributeValue(int id, uint32_t value);
  bool SetU64AttributeValue(int id, uint64_t value);
  bool SetFlagAttributeValue(int id, bool value);
  bool SetStringAttributeValue(int id, const std::string& value);
  bool SetRawAttributeValue(int id, const ByteString& value);
  // Marks a nested attribute as sent even when its list is empty.
  bool SetNestedAttributeHasAValue(int id);

  // Getters fail when the attribute is missing, has no value, or its
  // payload does not fit the asked type.
  bool GetU8AttributeValue(int id, uint8_t* value) const;
  bool GetU16AttributeValue(int id, uint16_t* value) const;
  bool GetU32AttributeValue(int id, uint32_t* value) const;
  bool GetU64AttributeValue(int id, uint64_t* value) const;
  bool GetFlagAttributeValue(int id, bool* value) const;
  // A missing flag is a false flag.
  bool IsFlagAttributeTrue(int id) const;
  bool GetStringAttributeValue(int id, std::string* value) const;
  bool GetRawAttributeValue(int id, ByteString* value) const;
  bool GetNestedAttributeList(int id, AttributeListRefPtr* value);
  bool ConstGetNestedAttributeList(int id,
                                   AttributeListConstRefPtr* value) const;
  // Text of any attribute's value, for logs.
  bool GetAttributeAsString(int id, std::string* value) const;

  bool HasAttribute(int id) const { return attributes_.count(id) != 0; }
  NetlinkAttribute* GetAttribute(int id) const;
  bool IsEmpty() const { return attributes_.empty(); }

  // Every attribute with a value, in ascending id order.
  ByteString Encode() const;
  // Replaces the list with the attributes in |payload| (a run of nlattr).
  // Ids lose the nested and byte-order flag bits; a later attribute of an
  // id replaces an earlier one. False, leaving the list empty, when an
  // attribute's length runs past the end.
  bool Decode(const ByteString& payload);

  std::string ToString(int indent = 0) const;

 private:
  friend class AttributeIdIterator;
  template <typename Setter>
  bool SetValue(int id, NetlinkAttribute::Type type, Setter setter);
  bool CreateAttribute(int id, const std::string& name,
                       NetlinkAttribute::Type type);

  std::map<int, std::unique_ptr<NetlinkAttribute>> attributes_;
};

// Walks the ids of a list in ascending order.
class AttributeIdIterator {
 public:
  explicit AttributeIdIterator(const AttributeList& list)
      : map_(list.attributes_), iter_(map_.begin()) {}
  void Advance() { ++iter_; }
  bool AtEnd() const { return iter_ == map_.end(); }
  int GetId() const { return iter_->first; }

 private:
  const std::map<int, std::unique_ptr<NetlinkAttribute>>& map_;
  std::map<int, std::unique_ptr<NetlinkAttribute>>::const_iterator iter_;
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_NETLINK_ATTRIBUTE_H_
