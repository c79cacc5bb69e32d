#ifndef AP_COMMON_MAC_ADDRESS_H_
#define AP_COMMON_MAC_ADDRESS_H_

#include <stddef.h>

#include <string>

#include "platform/kestro/byte_string.h"

namespace quorvane {
namespace ap {

// The length of an Ethernet address in bytes.
constexpr size_t kMacAddressLength = 6;

// A six-byte Ethernet address in wire order. A default-constructed address,
// or one whose parse failed, is empty.
class MacAddress {
 public:
  MacAddress() = default;
  // For text known to be valid (constants, text this process produced);
  // an invalid text is a programming error. Outside input goes through
  // ParseFromString instead.
  explicit MacAddress(const std::string& mac_address);
  // For byte strings known to hold 6 bytes; ParseFromByteString checks.
  explicit MacAddress(const kestro::ByteString& mac_address);

  // Takes exactly 6 bytes; any other length gives false and leaves |out|
  // untouched.
  static bool ParseFromByteString(const kestro::ByteString& mac_address,
                                  MacAddress* out);
  // Accepts twelve hexadecimal digits with ':' and '-' anywhere among them.
  // On false |out| is left empty.
  static bool ParseFromString(const std::string& mac_address, MacAddress* out);

  // Twelve lower-case hexadecimal digits, e.g. "0a1b2c3d4e5f".
  std::string ToHexString() const;
  // Lower-case colon form, e.g. "0a:1b:2c:3d:4e:5f".
  std::string ToString() const;

  // Whether bit 0x02 of the first byte is set (the multicast bit is not
  // looked at). False for an empty address.
  bool IsLocallyAdministered() const;
  // Whether the address begins with exactly the bytes of |prefix| (an OUI,
  // typically); an empty prefix matches every address, a prefix longer
  // than the address none.
  bool HasPrefix(const kestro::ByteString& prefix) const;

  const kestro::ByteString& address() const { return address_; }

  bool operator==(const MacAddress& other) const {
    return address_ == other.address_;
  }
  bool operator!=(const MacAddress& other) const { return !(*this == other); }
  bool operator<(const MacAddress& other) const {
    return address_ < other.address_;
  }

 private:
  kestro::ByteString address_;
};

// Drops every ':' and '-' from |mac_address| and decodes the rest as
// hexadecimal. Returns whether that gives exactly 6 bytes; |out| (when given)
// receives those bytes or an empty string.
bool ConvertHexStringToByteString(const std::string& mac_address,
                                  kestro::ByteString* out);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_MAC_ADDRESS_H_
