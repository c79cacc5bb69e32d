#include "platform/kestro/netlink_attribute.h"

#include <linux/netlink.h>
#include <string.h>

#include <sstream>

namespace kestro {

namespace {

constexpr size_t kHeaderLength = NLA_HDRLEN;

size_t Align(size_t length) { return NLA_ALIGN(length); }

}  // namespace

NetlinkAttribute::NetlinkAttribute(int id, const std::string& name, Type type)
    : id_(id), name_(name), type_(type) {
  if (type_ == kTypeNested) nested_ = std::make_shared<AttributeList>();
}

std::unique_ptr<NetlinkAttribute> NetlinkAttribute::CreateUndecoded(
    int id, const ByteString& payload) {
  auto attribute = std::make_unique<NetlinkAttribute>(
      id, "Attr-" + std::to_string(id), kTypeUndecoded);
  attribute->value_ = payload;
  attribute->has_a_value_ = true;
  return attribute;
}

bool NetlinkAttribute::SetScalar(Type type, const void* data, size_t length) {
  if (!CanHold(type)) return false;
  type_ = type;
  nested_.reset();
  value_ = ByteString(static_cast<const unsigned char*>(data), length);
  has_a_value_ = true;
  return true;
}

bool NetlinkAttribute::GetScalar(Type type, void* data, size_t length) const {
  if (!CanHold(type) || !has_a_value_ || value_.GetLength() != length) {
    return false;
  }
  memcpy(data, value_.GetConstData(), length);
  return true;
}

bool NetlinkAttribute::GetU8Value(uint8_t* value) const {
  return GetScalar(kTypeU8, value, sizeof(*value));
}
bool NetlinkAttribute::SetU8Value(uint8_t value) {
  return SetScalar(kTypeU8, &value, sizeof(value));
}
bool NetlinkAttribute::GetU16Value(uint16_t* value) const {
  return GetScalar(kTypeU16, value, sizeof(*value));
}
bool NetlinkAttribute::SetU16Value(uint16_t value) {
  return SetScalar(kTypeU16, &value, sizeof(value));
}
bool NetlinkAttribute::GetU32Value(uint32_t* value) const {
  return GetScalar(kTypeU32, value, sizeof(*value));
}
bool NetlinkAttribute::SetU32Value(uint32_t value) {
  return SetScalar(kTypeU32, &value, sizeof(value));
}
bool NetlinkAttribute::GetU64Value(uint64_t* value) const {
  return GetScalar(kTypeU64, value, sizeof(*value));
}
bool NetlinkAttribute::SetU64Value(uint64_t value) {
  return SetScalar(kTypeU64, &value, sizeof(value));
}

bool NetlinkAttribute::GetFlagValue(bool* value) const {
  if (!CanHold(kTypeFlag)) return false;
  if (type_ == kTypeUndecoded && !value_.IsEmpty()) return false;
  *value = has_a_value_;
  return true;
}

bool NetlinkAttribute::SetFlagValue(bool value) {
  if (!CanHold(kTypeFlag)) return false;
  type_ = kTypeFlag;
  value_.Clear();
  has_a_value_ = value;
  return true;
}

bool NetlinkAttribute::GetStringValue(std::string* value) const {
  if (!CanHold(kTypeString) || !has_a_value_) return false;
  const char* data = reinterpret_cast<const char*>(value_.GetConstData());
  size_t length = value_.GetLength();
  size_t end = 0;
  while (end < length && data[end] != '\0') ++end;
  value->assign(data ? data : "", end);
  return true;
}

bool NetlinkAttribute::SetStringValue(const std::string& value) {
  if (!CanHold(kTypeString)) return false;
  type_ = kTypeString;
  value_ = ByteString(value, true);
  has_a_value_ = true;
  return true;
}

bool NetlinkAttribute::GetRawValue(ByteString* value) const {
  if (!has_a_value_ && !(type_ == kTypeNested && !nested_->IsEmpty())) {
    return false;
  }
  *value = Payload();
  return true;
}

bool NetlinkAttribute::SetRawValue(const ByteString& value) {
  if (!CanHold(kTypeRaw)) return false;
  type_ = kTypeRaw;
  nested_.reset();
  value_ = value;
  has_a_value_ = true;
  return true;
}

bool NetlinkAttribute::GetNestedAttributeList(AttributeListRefPtr* value) {
  if (!CanHold(kTypeNested)) return false;
  if (!nested_) {
    auto list = std::make_shared<AttributeList>();
    if (!list->Decode(value_)) return false;
    nested_ = list;
  }
  *value = nested_;
  return true;
}

bool NetlinkAttribute::ConstGetNestedAttributeList(
    AttributeListConstRefPtr* value) const {
  AttributeListRefPtr list;
  if (!const_cast<NetlinkAttribute*>(this)->GetNestedAttributeList(&list)) {
    return false;
  }
  *value = list;
  return true;
}

bool NetlinkAttribute::SetNestedHasAValue() {
  if (type_ != kTypeNested) return false;
  has_a_value_ = true;
  return true;
}

ByteString NetlinkAttribute::Payload() const {
  if (nested_) return nested_->Encode();
  return value_;
}

ByteString NetlinkAttribute::Encode() const {
  bool send = has_a_value_ || (type_ == kTypeNested && !nested_->IsEmpty());
  if (!send) return ByteString();
  ByteString payload = Payload();
  struct nlattr header;
  header.nla_len = static_cast<uint16_t>(kHeaderLength + payload.GetLength());
  header.nla_type = static_cast<uint16_t>(id_);
  ByteString result(reinterpret_cast<unsigned char*>(&header), sizeof(header));
  result.Append(payload);
  result.Resize(Align(result.GetLength()));
  return result;
}

const char* NetlinkAttribute::TypeName(Type type) {
  switch (type) {
    case kTypeU8:
      return "u8";
    case kTypeU16:
      return "u16";
    case kTypeU32:
      return "u32";
    case kTypeU64:
      return "u64";
    case kTypeFlag:
      return "flag";
    case kTypeString:
      return "string";
    case kTypeNested:
      return "nested";
    case kTypeRaw:
      return "raw";
    case kTypeUndecoded:
      return "undecoded";
  }
  return "?";
}

std::string NetlinkAttribute::ToString() const {
  std::ostringstream out;
  out << name_ << " (" << TypeName(type_) << "): ";
  if (!has_a_value_ && !(type_ == kTypeNested && !nested_->IsEmpty())) {
    out << "<no value>";
    return out.str();
  }
  switch (type_) {
    case kTypeU8: {
      uint8_t v = 0;
      GetU8Value(&v);
      out << static_cast<unsigned>(v);
      break;
    }
    case kTypeU16: {
      uint16_t v = 0;
      GetU16Value(&v);
      out << v;
      break;
    }
    case kTypeU32: {
      uint32_t v = 0;
      GetU32Value(&v);
      out << v;
      break;
    }
    case kTypeU64: {
      uint64_t v = 0;
      GetU64Value(&v);
      out << v;
      break;
    }
    case kTypeFlag:
      out << "true";
      break;
    case kTypeString: {
      std::string v;
      GetStringValue(&v);
      out << '"' << v << '"';
      break;
    }
    case kTypeNested:
      out << "{" << nested_->ToString() << "}";
      break;
    case kTypeRaw:
    case kTypeUndecoded:
      out << Payload().HexEncode();
      break;
  }
  return out.str();
}

bool AttributeList::CreateAttribute(int id, const std::string& name,
                                    NetlinkAttribute::Type type) {
  if (attributes_.count(id)) return false;
  attributes_[id] = std::make_unique<NetlinkAttribute>(id, name, type);
  return true;
}

bool AttributeList::CreateU8Attribute(int id, const std::string& name) {
  return CreateAttribute(id, name, NetlinkAttribute::kTypeU8);
}
bool AttributeList::CreateU16Attribute(int id, const std::string& name) {
  return CreateAttribute(id, name, NetlinkAttribute::kTypeU16);
}
bool AttributeList::CreateU32Attribute(int id, const std::string& name) {
  return CreateAttribute(id, name, NetlinkAttribute::kTypeU32);
}
bool AttributeList::CreateU64Attribute(int id, const std::string& name) {
  return CreateAttribute(id, name, NetlinkAttribute::kTypeU64);
}
bool AttributeList::CreateFlagAttribute(int id, const std::string& name) {
  return CreateAttribute(id, name, NetlinkAttribute::kTypeFlag);
}
bool AttributeList::CreateStringAttribute(int id, const std::string& name) {
  return CreateAttribute(id, name, NetlinkAttribute::kTypeString);
}
bool AttributeList::CreateNestedAttribute(int id, const std::string& name) {
  return CreateAttribute(id, name, NetlinkAttribute::kTypeNested);
}
bool AttributeList::CreateRawAttribute(int id, const std::string& name) {
  return CreateAttribute(id, name, NetlinkAttribute::kTypeRaw);
}

template <typename Setter>
bool AttributeList::SetValue(int id, NetlinkAttribute::Type type,
                             Setter setter) {
  auto it = attributes_.find(id);
  if (it == attributes_.end()) {
    CreateAttribute(id, "Attr-" + std::to_string(id), type);
    it = attributes_.find(id);
  }
  return setter(it->second.get());
}

bool AttributeList::SetU8AttributeValue(int id, uint8_t value) {
  return SetValue(id, NetlinkAttribute::kTypeU8,
                  [&](NetlinkAttribute* a) { return a->SetU8Value(value); });
}
bool AttributeList::SetU16AttributeValue(int id, uint16_t value) {
  return SetValue(id, NetlinkAttribute::kTypeU16,
                  [&](NetlinkAttribute* a) { return a->SetU16Value(value); });
}
bool AttributeList::SetU32AttributeValue(int id, uint32_t value) {
  return SetValue(id, NetlinkAttribute::kTypeU32,
                  [&](NetlinkAttribute* a) { return a->SetU32Value(value); });
}
bool AttributeList::SetU64AttributeValue(int id, uint64_t value) {
  return SetValue(id, NetlinkAttribute::kTypeU64,
                  [&](NetlinkAttribute* a) { return a->SetU64Value(value); });
}
bool AttributeList::SetFlagAttributeValue(int id, bool value) {
  return SetValue(id, NetlinkAttribute::kTypeFlag,
                  [&](NetlinkAttribute* a) { return a->SetFlagValue(value); });
}
bool AttributeList::SetStringAttributeValue(int id, const std::string& value) {
  return SetValue(id, NetlinkAttribute::kTypeString, [&](NetlinkAttribute* a) {
    return a->SetStringValue(value);
  });
}
bool AttributeList::SetRawAttributeValue(int id, const ByteString& value) {
  return SetValue(id, NetlinkAttribute::kTypeRaw,
                  [&](NetlinkAttribute* a) { return a->SetRawValue(value); });
}
bool AttributeList::SetNestedAttributeHasAValue(int id) {
  NetlinkAttribute* attribute = GetAttribute(id);
  return attribute && attribute->SetNestedHasAValue();
}

NetlinkAttribute* AttributeList::GetAttribute(int id) const {
  auto it = attributes_.find(id);
  return it == attributes_.end() ? nullptr : it->second.get();
}

bool AttributeList::GetU8AttributeValue(int id, uint8_t* value) const {
  NetlinkAttribute* a = GetAttribute(id);
  return a && a->GetU8Value(value);
}
bool AttributeList::GetU16AttributeValue(int id, uint16_t* value) const {
  NetlinkAttribute* a = GetAttribute(id);
  return a && a->GetU16Value(value);
}
bool AttributeList::GetU32AttributeValue(int id, uint32_t* value) const {
  NetlinkAttribute* a = GetAttribute(id);
  return a && a->GetU32Value(value);
}
bool AttributeList::GetU64AttributeValue(int id, uint64_t* value) const {
  NetlinkAttribute* a = GetAttribute(id);
  return a && a->GetU64Value(value);
}
bool AttributeList::GetFlagAttributeValue(int id, bool* value) const {
  NetlinkAttribute* a = GetAttribute(id);
  return a && a->GetFlagValue(value);
}
bool AttributeList::IsFlagAttributeTrue(int id) const {
  bool value = false;
  return GetFlagAttributeValue(id, &value) && value;
}
bool AttributeList::GetStringAttributeValue(int id, std::string* value) const {
  NetlinkAttribute* a = GetAttribute(id);
  return a && a->GetStringValue(value);
}
bool AttributeList::GetRawAttributeValue(int id, ByteString* value) const {
  NetlinkAttribute* a = GetAttribute(id);
  return a && a->GetRawValue(value);
}
bool AttributeList::GetNestedAttributeList(int id, AttributeListRefPtr* value) {
  NetlinkAttribute* a = GetAttribute(id);
  return a && a->GetNestedAttributeList(value);
}
bool AttributeList::ConstGetNestedAttributeList(
    int id, AttributeListConstRefPtr* value) const {
  NetlinkAttribute* a = GetAttribute(id);
  return a && a->ConstGetNestedAttributeList(value);
}
bool AttributeList::GetAttributeAsString(int id, std::string* value) const {
  NetlinkAttribute* a = GetAttribute(id);
  if (!a) return false;
  *value = a->ToString();
  return true;
}

ByteString AttributeList::Encode() const {
  ByteString result;
  for (const auto& entry : attributes_) result.Append(entry.second->Encode());
  return result;
}

bool AttributeList::Decode(const ByteString& payload) {
  attributes_.clear();
  const unsigned char* data = payload.GetConstData();
  size_t remaining = payload.GetLength();
  size_t offset = 0;
  while (remaining >= kHeaderLength) {
    struct nlattr header;
    memcpy(&header, data + offset, sizeof(header));
    if (header.nla_len < kHeaderLength || header.nla_len > remaining) {
      attributes_.clear();
      return false;
    }
    int id = header.nla_type & NLA_TYPE_MASK;
    attributes_[id] = NetlinkAttribute::CreateUndecoded(
        id, ByteString(data + offset + kHeaderLength,
                       header.nla_len - kHeaderLength));
    size_t step = Align(header.nla_len);
    if (step >= remaining) break;
    offset += step;
    remaining -= step;
  }
  return true;
}

std::string AttributeList::ToString(int indent) const {
  std::string result;
  for (const auto& entry : attributes_) {
    result += std::string(indent, ' ') + entry.second->ToString() + "\n";
  }
  return result;
}

}  // namespace kestro
