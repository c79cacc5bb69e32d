#include "ap-daemons/controller/derived_mac_address.h"

#include "platform/base/logging.h"
#include "platform/kestro/byte_string.h"

namespace quorvane {
namespace ap {

void DeriveMacAddress(const MacAddress& base, int offset, MacAddress* out) {
  kestro::ByteString byte_string = base.address();
  CHECK_EQ(byte_string.GetLength(), 6u);
  unsigned char* bytes = byte_string.GetData();
  // Locally administered: never collides with a vendor-assigned address.
  bytes[0] |= 0x02;
  CHECK_EQ(offset, offset & 0x03);
  bytes[5] = static_cast<unsigned char>((bytes[5] & 0xfc) | offset);
  *out = MacAddress(byte_string);
}

}  // namespace ap
}  // namespace quorvane
