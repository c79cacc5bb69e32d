#include "platform/kestro/byte_string.h"

#include <arpa/inet.h>
#include <string.h>

namespace kestro {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ByteString::ByteString(const std::string& text, bool copy_terminator)
    : data_(text.begin(), text.end()) {
  if (copy_terminator) data_.push_back(0);
}

ByteString ByteString::CreateFromCPUUInt32(uint32_t value) {
  return ByteString(reinterpret_cast<const unsigned char*>(&value),
                    sizeof(value));
}

ByteString ByteString::CreateFromNetUInt32(uint32_t value) {
  return CreateFromCPUUInt32(htonl(value));
}

ByteString ByteString::CreateFromHexString(const std::string& hex) {
  if (hex.size() % 2 != 0) return ByteString();
  ByteString result;
  result.data_.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexValue(hex[i]);
    int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return ByteString();
    result.data_.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return result;
}

ByteString ByteString::GetSubstring(size_t offset, size_t length) const {
  if (offset > data_.size() || length > data_.size() - offset) {
    return ByteString();
  }
  return ByteString(data_.data() + offset, length);
}

bool ByteString::ConvertToCPUUInt32(uint32_t* value) const {
  if (data_.size() != sizeof(uint32_t)) return false;
  memcpy(value, data_.data(), sizeof(uint32_t));
  return true;
}

bool ByteString::ConvertToNetUInt32(uint32_t* value) const {
  uint32_t raw;
  if (!ConvertToCPUUInt32(&raw)) return false;
  *value = ntohl(raw);
  return true;
}

bool ByteString::IsZero() const {
  for (uint8_t b : data_) {
    if (b != 0) return false;
  }
  return true;
}

bool ByteString::BitwiseAnd(const ByteString& other) {
  if (other.data_.size() != data_.size()) return false;
  for (size_t i = 0; i < data_.size(); ++i) data_[i] &= other.data_[i];
  return true;
}

bool ByteString::BitwiseOr(const ByteString& other) {
  if (other.data_.size() != data_.size()) return false;
  for (size_t i = 0; i < data_.size(); ++i) data_[i] |= other.data_[i];
  return true;
}

void ByteString::BitwiseInvert() {
  for (auto& b : data_) b = static_cast<uint8_t>(~b);
}

void ByteString::Append(const ByteString& other) {
  data_.insert(data_.end(), other.data_.begin(), other.data_.end());
}

void ByteString::Append(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  data_.insert(data_.end(), bytes, bytes + length);
}

void ByteString::RemovePrefix(size_t offset) {
  if (offset >= data_.size()) {
    data_.clear();
  } else {
    data_.erase(data_.begin(), data_.begin() + offset);
  }
}

std::string ByteString::HexEncode() const {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(data_.size() * 2);
  for (uint8_t b : data_) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace kestro
