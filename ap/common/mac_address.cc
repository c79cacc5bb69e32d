#include "ap/common/mac_address.h"

#include <algorithm>
#include <cctype>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

bool ConvertHexStringToByteString(const std::string& mac_address,
                                  kestro::ByteString* out) {
  std::string digits;
  digits.reserve(mac_address.size());
  for (char c : mac_address) {
    if (c != ':' && c != '-') digits.push_back(c);
  }
  kestro::ByteString bytes = kestro::ByteString::CreateFromHexString(digits);
  if (bytes.GetLength() != kMacAddressLength) bytes.Clear();
  const bool valid = !bytes.IsEmpty();
  if (out) *out = bytes;
  return valid;
}

MacAddress::MacAddress(const std::string& mac_address) {
  CHECK(ConvertHexStringToByteString(mac_address, &address_))
      << "Invalid MAC address: " << mac_address;
}

MacAddress::MacAddress(const kestro::ByteString& mac_address) {
  CHECK(ParseFromByteString(mac_address, this))
      << "Invalid MAC address: " << mac_address.HexEncode();
}

// static
bool MacAddress::ParseFromByteString(const kestro::ByteString& mac_address,
                                     MacAddress* out) {
  if (mac_address.GetLength() != kMacAddressLength) return false;
  out->address_ = mac_address;
  return true;
}

// static
bool MacAddress::ParseFromString(const std::string& mac_address,
                                 MacAddress* out) {
  return ConvertHexStringToByteString(mac_address, &out->address_);
}

bool MacAddress::IsLocallyAdministered() const {
  return !address_.IsEmpty() && (address_.GetConstData()[0] & 0x02) != 0;
}

bool MacAddress::HasPrefix(const kestro::ByteString& prefix) const {
  return prefix.GetLength() <= address_.GetLength() &&
         std::equal(prefix.GetConstData(),
                    prefix.GetConstData() + prefix.GetLength(),
                    address_.GetConstData());
}

std::string MacAddress::ToHexString() const {
  CHECK(!address_.IsEmpty());
  std::string hex = address_.HexEncode();
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return hex;
}

std::string MacAddress::ToString() const {
  const std::string hex = ToHexString();
  std::string text;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) text.push_back(':');
    text.append(hex, i, 2);
  }
  return text;
}

}  // namespace ap
}  // namespace quorvane
