#include "platform/kestro/ip_address.h"

#include <arpa/inet.h>

#include <tuple>

namespace kestro {

IPAddress::IPAddress(Family family) : family_(family), prefix_(0) {}

IPAddress::IPAddress(Family family, const ByteString& address)
    : family_(family), address_(address), prefix_(0) {}

IPAddress::IPAddress(Family family, const ByteString& address,
                     unsigned int prefix)
    : family_(family), address_(address), prefix_(prefix) {}

IPAddress::IPAddress(const std::string& text)
    : family_(kFamilyUnknown), prefix_(0) {
  SetAddressFromString(text);
}

size_t IPAddress::GetAddressLength(Family family) {
  switch (family) {
    case kFamilyIPv4:
      return 4;
    case kFamilyIPv6:
      return 16;
    default:
      return 0;
  }
}

unsigned int IPAddress::GetMaxPrefixLength(Family family) {
  return static_cast<unsigned int>(GetAddressLength(family) * 8);
}

unsigned int IPAddress::GetPrefixLengthFromMask(Family family,
                                                const std::string& mask) {
  IPAddress address(family);
  if (!address.SetAddressFromString(mask)) return 0;
  unsigned int prefix = 0;
  for (size_t i = 0; i < address.address_.GetLength(); ++i) {
    uint8_t byte = address.address_.GetConstData()[i];
    for (int bit = 7; bit >= 0; --bit) {
      if (!(byte & (1 << bit))) return prefix;
      ++prefix;
    }
  }
  return prefix;
}

ByteString IPAddress::GetAddressMaskFromPrefix(Family family,
                                               unsigned int prefix) {
  ByteString mask(GetAddressLength(family));
  unsigned char* data = mask.GetData();
  for (size_t i = 0; i < mask.GetLength() && prefix > 0; ++i) {
    unsigned int bits = prefix >= 8 ? 8 : prefix;
    data[i] = static_cast<unsigned char>(0xff << (8 - bits));
    prefix -= bits;
  }
  return mask;
}

std::string IPAddress::GetAddressFamilyName(Family family) {
  switch (family) {
    case kFamilyIPv4:
      return "IPv4";
    case kFamilyIPv6:
      return "IPv6";
    default:
      return "Unknown";
  }
}

bool IPAddress::SetAddressFromString(const std::string& text) {
  unsigned char buffer[16];
  if (family_ == kFamilyUnknown) {
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1) {
      family_ = kFamilyIPv4;
    } else if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
      family_ = kFamilyIPv6;
    } else {
      return false;
    }
  } else if (GetAddressLength(family_) == 0 ||
             inet_pton(family_, text.c_str(), buffer) != 1) {
    return false;
  }
  address_ = ByteString(buffer, GetAddressLength(family_));
  return true;
}

bool IPAddress::SetAddressAndPrefixFromString(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::string prefix_text = text.substr(slash + 1);
  if (prefix_text.empty() || prefix_text.size() > 3) return false;
  unsigned int prefix = 0;
  for (char c : prefix_text) {
    if (c < '0' || c > '9') return false;
    prefix = prefix * 10 + static_cast<unsigned int>(c - '0');
  }
  IPAddress parsed(family_);
  if (!parsed.SetAddressFromString(text.substr(0, slash))) return false;
  if (prefix > GetMaxPrefixLength(parsed.family_)) return false;
  family_ = parsed.family_;
  address_ = parsed.address_;
  prefix_ = prefix;
  return true;
}

void IPAddress::SetAddressToDefault() {
  address_ = ByteString(GetAddressLength(family_));
}

bool IPAddress::IntoString(std::string* out) const {
  if (!IsValid()) return false;
  char buffer[INET6_ADDRSTRLEN];
  if (!inet_ntop(family_, address_.GetConstData(), buffer, sizeof(buffer))) {
    return false;
  }
  *out = buffer;
  return true;
}

std::string IPAddress::ToString() const {
  std::string out("<unknown>");
  IntoString(&out);
  return out;
}

bool IPAddress::IsValid() const {
  return GetAddressLength(family_) != 0 &&
         address_.GetLength() == GetAddressLength(family_);
}

bool IPAddress::IsDefault() const { return IsValid() && address_.IsZero(); }

IPAddress IPAddress::GetNetworkPart() const {
  IPAddress result(family_, address_, prefix_);
  if (!IsValid()) return result;
  result.address_.BitwiseAnd(GetAddressMaskFromPrefix(family_, prefix_));
  return result;
}

IPAddress IPAddress::GetDefaultBroadcast() const {
  IPAddress result(GetNetworkPart());
  if (!IsValid()) return result;
  ByteString host_mask = GetAddressMaskFromPrefix(family_, prefix_);
  host_mask.BitwiseInvert();
  result.address_.BitwiseOr(host_mask);
  return result;
}

bool IPAddress::CanReachAddress(const IPAddress& other) const {
  if (!IsValid() || !other.IsValid() || family_ != other.family_) {
    return false;
  }
  IPAddress other_network(other.family_, other.address_, prefix_);
  return GetNetworkPart().address_ == other_network.GetNetworkPart().address_;
}

bool IPAddress::Equals(const IPAddress& other) const {
  return family_ == other.family_ && address_ == other.address_ &&
         prefix_ == other.prefix_;
}

bool IPAddress::HasSameAddressAs(const IPAddress& other) const {
  return family_ == other.family_ && address_ == other.address_;
}

bool IPAddress::operator<(const IPAddress& other) const {
  return std::tie(family_, address_, prefix_) <
         std::tie(other.family_, other.address_, other.prefix_);
}

}  // namespace kestro
