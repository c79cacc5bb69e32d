#ifndef PLATFORM_KESTRO_IP_ADDRESS_H_
#define PLATFORM_KESTRO_IP_ADDRESS_H_

#include <sys/socket.h>

#include <string>

#include "platform/kestro/byte_string.h"

namespace kestro {

// An IPv4 or IPv6 address with a prefix length.
class IPAddress {
 public:
  using Family = unsigned char;
  static constexpr Family kFamilyUnknown = AF_UNSPEC;
  static constexpr Family kFamilyIPv4 = AF_INET;
  static constexpr Family kFamilyIPv6 = AF_INET6;

  explicit IPAddress(Family family = kFamilyUnknown);
  IPAddress(Family family, const ByteString& address);
  IPAddress(Family family, const ByteString& address, unsigned int prefix);
  // Parses a bare address of either family; the result is invalid (family
  // unknown) when the text is neither.
  explicit IPAddress(const std::string& text);

  // Bytes of an address of |family|: 4, 16, or 0 for an unknown family.
  static size_t GetAddressLength(Family family);
  static unsigned int GetMaxPrefixLength(Family family);
  // Leading one bits of a netmask; a mask with a hole after its leading ones
  // counts only those ones.
  static unsigned int GetPrefixLengthFromMask(Family family,
                                              const std::string& mask);
  static ByteString GetAddressMaskFromPrefix(Family family,
                                             unsigned int prefix);
  static std::string GetAddressFamilyName(Family family);

  // Parse |text| as an address of this object's family (or of either family
  // when the family is unknown, which then takes the parsed one).
  bool SetAddressFromString(const std::string& text);
  // "address/prefix"; the prefix must not exceed the family's maximum.
  bool SetAddressAndPrefixFromString(const std::string& text);
  void SetAddressToDefault();

  // Dotted or colon text of the address without prefix; false when invalid.
  bool IntoString(std::string* out) const;
  std::string ToString() const;

  // A known family and an address of its length.
  bool IsValid() const;
  // All-zero address.
  bool IsDefault() const;

  // The address with the host bits cleared under |prefix_|.
  IPAddress GetNetworkPart() const;
  IPAddress GetDefaultBroadcast() const;
  // Whether |other| lies in this address's subnet (same family, same network
  // under this address's prefix).
  bool CanReachAddress(const IPAddress& other) const;

  bool Equals(const IPAddress& other) const;
  bool HasSameAddressAs(const IPAddress& other) const;
  bool operator==(const IPAddress& other) const { return Equals(other); }
  bool operator!=(const IPAddress& other) const { return !Equals(other); }
  bool operator<(const IPAddress& other) const;

  Family family() const { return family_; }
  const ByteString& address() const { return address_; }
  unsigned int prefix() const { return prefix_; }
  void set_prefix(unsigned int prefix) { prefix_ = prefix; }

 private:
  Family family_;
  ByteString address_;
  unsigned int prefix_;
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_IP_ADDRESS_H_
