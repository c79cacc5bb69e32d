#ifndef PLATFORM_KESTRO_BYTE_STRING_H_
#define PLATFORM_KESTRO_BYTE_STRING_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace kestro {

// An owned, resizable run of bytes: packet payloads, addresses, netlink
// attribute values.
class ByteString {
 public:
  ByteString() = default;
  explicit ByteString(size_t length) : data_(length, 0) {}
  ByteString(const unsigned char* data, size_t length)
      : data_(data, data + length) {}
  ByteString(const char* data, size_t length)
      : data_(reinterpret_cast<const unsigned char*>(data),
              reinterpret_cast<const unsigned char*>(data) + length) {}
  // The bytes of |text|, followed by its terminating zero byte when
  // |copy_terminator| is set.
  ByteString(const std::string& text, bool copy_terminator);
  explicit ByteString(const std::vector<uint8_t>& data) : data_(data) {}

  static ByteString CreateFromCPUUInt32(uint32_t value);
  static ByteString CreateFromNetUInt32(uint32_t value);
  // Decodes pairs of hexadecimal digits (either case). A text of odd length
  // or holding anything but hexadecimal digits gives an empty byte string.
  static ByteString CreateFromHexString(const std::string& hex);

  unsigned char* GetData() { return data_.empty() ? nullptr : data_.data(); }
  const unsigned char* GetConstData() const {
    return data_.empty() ? nullptr : data_.data();
  }
  size_t GetLength() const { return data_.size(); }
  const std::vector<uint8_t>& bytes() const { return data_; }

  // The |length| bytes from |offset|; empty when the range runs past the end.
  ByteString GetSubstring(size_t offset, size_t length) const;

  // Read a 4-byte value in host or network byte order; false unless the
  // string holds exactly 4 bytes.
  bool ConvertToCPUUInt32(uint32_t* value) const;
  bool ConvertToNetUInt32(uint32_t* value) const;

  bool IsEmpty() const { return data_.empty(); }
  // True when every byte is zero (also for an empty string).
  bool IsZero() const;

  // Bitwise operations with a string of the same length; false otherwise.
  bool BitwiseAnd(const ByteString& other);
  bool BitwiseOr(const ByteString& other);
  void BitwiseInvert();

  bool Equals(const ByteString& other) const { return data_ == other.data_; }
  void Append(const ByteString& other);
  void Append(const void* data, size_t length);
  void Clear() { data_.clear(); }
  void Resize(size_t size) { data_.resize(size, 0); }
  void RemovePrefix(size_t offset);

  // Upper-case hexadecimal digits, two per byte, no separators.
  std::string HexEncode() const;

  bool operator==(const ByteString& other) const { return Equals(other); }
  bool operator!=(const ByteString& other) const { return !Equals(other); }
  // Orders by bytes, lexicographically (a prefix sorts first).
  bool operator<(const ByteString& other) const { return data_ < other.data_; }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_BYTE_STRING_H_
